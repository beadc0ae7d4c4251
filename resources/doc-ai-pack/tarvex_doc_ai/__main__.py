"""Runs one document command: python3 -S -m tarvex_doc_ai COMMAND ARGUMENT.

The runner starts us with -S, so Debian's packages are added to the path here. Every command
prints its answer on standard output and exits 0; a failure is text on standard error and a
non-zero exit.
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.append("/usr/lib/python3/dist-packages")


def health(_argument):
    return 0


def pdf_text(path):
    from pdfminer.high_level import extract_pages
    from pdfminer.layout import LTTextContainer

    pages = []
    for number, layout in enumerate(extract_pages(path), start=1):
        text = "".join(element.get_text() for element in layout if isinstance(element, LTTextContainer))
        pages.append({"page": number, "text": text})
    print(json.dumps({"text": "\n".join(page["text"] for page in pages), "pages": pages}, ensure_ascii=False))
    return 0


def xlsx_read(path):
    from .sheets import read_sheets

    # Written as it is read: the rows' padding is never held whole.
    out = sys.stdout
    out.write('{"sheets": [')
    for number, sheet in enumerate(read_sheets(path, "xlsx")):
        out.write((", " if number else "") + '{"name": ' + json.dumps(sheet.name, ensure_ascii=False) + ', "rows": [')
        empty = json.dumps([""] * sheet.width)
        for index, row in enumerate(sheet.each_row()):
            out.write((", " if index else "") + (empty if row is None else json.dumps(row, ensure_ascii=False)))
        out.write("]}")
    out.write("]}\n")
    return 0


def markitdown(path):
    lowered = path.lower()
    extension = lowered.rsplit(".", 1)[-1] if "." in lowered.rsplit("/", 1)[-1] else ""
    if extension == "pdf":
        from pdfminer.high_level import extract_text

        sys.stdout.write(extract_text(path))
        return 0
    if extension in ("xlsx", "xls"):
        from .sheets import markdown_cell, read_sheets

        out = sys.stdout
        for sheet in read_sheets(path, extension):
            out.write("## " + sheet.name + "\n\n")
            empty = "|" + "  |" * sheet.width + "\n"
            for number, row in enumerate(sheet.each_row()):
                out.write(empty if row is None else "| " + " | ".join(markdown_cell(cell) for cell in row) + " |\n")
                if number == 0:
                    out.write("|" + " --- |" * sheet.width + "\n")
            out.write("\n")
        return 0
    if extension == "xml":
        with open(path, encoding="utf-8", errors="replace") as document:
            sys.stdout.write(document.read())
        return 0
    if extension in ("docx", "html", "htm"):
        command = ["/usr/bin/pandoc", "--from", "docx" if extension == "docx" else "html", "--to", "gfm"]
        if extension == "docx":
            # Word's title, subtitle, authors, date and abstract are paragraphs of the document.
            command += ["--lua-filter", os.path.join(os.path.dirname(os.path.abspath(__file__)), "document_head.lua")]
        with tempfile.TemporaryDirectory() as scratch:
            source = path
            if extension == "docx":
                from .word import mended_document

                source = mended_document(path, scratch)
            converted = subprocess.run(command + [source], capture_output=True)
        sys.stderr.buffer.write(converted.stderr)
        sys.stdout.buffer.write(converted.stdout)
        return converted.returncode
    # No reader of this format (pptx among them) is on this platform.
    sys.stderr.write("markitdown: no converter for ." + extension + "\n")
    return 1


COMMANDS = {"health": health, "pdf-text": pdf_text, "xlsx-read": xlsx_read, "markitdown": markitdown}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in COMMANDS:
        sys.stderr.write("usage: tarvex_doc_ai {" + ",".join(COMMANDS) + "} ARGUMENT\n")
        sys.exit(2)
    try:
        sys.exit(COMMANDS[sys.argv[1]](sys.argv[2]))
    except Exception as failure:  # the runner shows standard error as the failure's text
        sys.stderr.write(sys.argv[1] + ": " + str(failure) + "\n")
        sys.exit(1)
