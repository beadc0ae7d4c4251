"""Runs one document command: python3 -S -m tarvex_doc_ai COMMAND ARGUMENT.

The runner starts us with -S, so Debian's packages are added to the path here. Every command
prints its answer on standard output and exits 0; a failure is text on standard error and a
non-zero exit.
"""

import json
import os
import subprocess
import sys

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
    sheets = [{"name": title, "rows": rows} for title, rows in sheet_rows(path, "xlsx")]
    print(json.dumps({"sheets": sheets}, ensure_ascii=False))
    return 0


def markitdown(path):
    lowered = path.lower()
    extension = lowered.rsplit(".", 1)[-1] if "." in lowered.rsplit("/", 1)[-1] else ""
    if extension == "pdf":
        from pdfminer.high_level import extract_text

        sys.stdout.write(extract_text(path))
        return 0
    if extension in ("xlsx", "xls"):
        for title, rows in sheet_rows(path, extension):
            sys.stdout.write("## " + title + "\n\n")
            for number, row in enumerate(rows):
                sys.stdout.write("| " + " | ".join(cell.replace("|", "\\|") for cell in row) + " |\n")
                if number == 0:
                    sys.stdout.write("|" + " --- |" * len(row) + "\n")
            sys.stdout.write("\n")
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
        converted = subprocess.run(command + [path], capture_output=True)
        sys.stderr.buffer.write(converted.stderr)
        sys.stdout.buffer.write(converted.stdout)
        return converted.returncode
    # No reader of this format (pptx among them) is on this platform.
    sys.stderr.write("markitdown: no converter for ." + extension + "\n")
    return 1


def sheet_rows(path, extension):
    """Each sheet's title and its rows as texts, the first row the table's head.

    Every cell the sheet holds is read: the size a sheet states of itself (an .xlsx's dimension,
    often stale in files other programs write) is no bound. Each row is as wide as the sheet's
    widest, the cells it lacks empty.
    """
    if extension == "xls":
        import xlrd

        book = xlrd.open_workbook(path)
        for sheet in book.sheets():
            yield sheet.name, [[str(cell.value) for cell in sheet.row(index)] for index in range(sheet.nrows)]
        return
    import openpyxl

    workbook = openpyxl.load_workbook(path, read_only=True, data_only=True)
    for sheet in workbook.worksheets:
        # A read-only sheet stops at its stated dimension unless that is forgotten.
        sheet.reset_dimensions()
        rows = [["" if cell is None else str(cell) for cell in row] for row in sheet.iter_rows(values_only=True)]
        width = max((len(row) for row in rows), default=0)
        yield sheet.title, [row + [""] * (width - len(row)) for row in rows]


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
