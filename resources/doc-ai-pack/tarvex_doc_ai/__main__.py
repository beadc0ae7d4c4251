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
    from .pdf import pdf_pages

    # The text is written once: each page says where its part of the text starts and how long it
    # is (in characters), so a dense document is not sent twice over.
    texts = []
    pages = []
    start = 0
    for number, boxes in enumerate(pdf_pages(path), start=1):
        text = "".join(boxes)
        pages.append({"page": number, "start": start, "length": len(text)})
        texts.append(text)
        start += len(text) + 1
    print(json.dumps({"text": "\n".join(texts), "pages": pages}, ensure_ascii=False))
    return 0


def _extension(path):
    name = path.lower().rsplit("/", 1)[-1]
    return name.rsplit(".", 1)[-1] if "." in name else ""


def xlsx_read(path):
    from .sheets import Unreadable, read_sheets, write_json

    # Each sheet is written as it is read, .xls books as the conversion reads them; the sheets that
    # could not be read are named after them.
    out = sys.stdout
    with tempfile.TemporaryDirectory() as scratch:
        sheets = read_sheets(path, "xls" if _extension(path) == "xls" else "xlsx", scratch)
        out.write('{"sheets": [')
        unreadable, written = [], 0
        for sheet in sheets:
            if isinstance(sheet, Unreadable):
                unreadable.append(sheet.name)
                continue
            out.write(", " if written else "")
            write_json(sheet, out)
            written += 1
        out.write("]")
        if unreadable:
            out.write(', "unreadableSheets": ' + json.dumps(unreadable, ensure_ascii=False))
        out.write("}\n")
    return 0


def markitdown(path):
    extension = _extension(path)
    if extension == "pdf":
        from .pdf import pdf_pages

        # A blank line after each text box and a form feed after each page.
        sys.stdout.write("".join("".join(box + "\n" for box in boxes) + "\f" for boxes in pdf_pages(path)))
        return 0
    if extension in ("xlsx", "xls"):
        from .sheets import read_sheets, write_markdown

        with tempfile.TemporaryDirectory() as scratch:
            for sheet in read_sheets(path, extension, scratch):
                write_markdown(sheet, sys.stdout)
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
        # Some readers fail with an empty message (a bare assertion): the failure still says
        # what failed.
        message = str(failure).strip() or "the document could not be read (%s)" % type(failure).__name__
        sys.stderr.write(sys.argv[1] + ": " + message + "\n")
        sys.exit(1)
