"""The least a reader of a one-sheet .xlsx does: the sheet's XML parsed once, each row's cells that
hold a text or a value written as a Markdown row. The reference beside the doc-ai pack's reading
of the same book, with the spreadsheet library the pack reads books with loaded as the pack loads
it, so that the two differ by the reading alone."""

import sys
import zipfile
from xml.etree.ElementTree import iterparse

sys.path.append("/usr/lib/python3/dist-packages")
import openpyxl  # noqa: E402,F401

MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"

with zipfile.ZipFile(sys.argv[1]) as book, book.open("xl/worksheets/sheet1.xml") as sheet:
    out = sys.stdout
    for _, element in iterparse(sheet):
        if element.tag == MAIN + "row":
            texts = ["".join(t.text or "" for t in cell.iter(MAIN + "t")) or cell.findtext(MAIN + "v") or ""
                     for cell in element]
            texts = [text for text in texts if text]
            if texts:
                out.write("| " + " | ".join(texts) + " |\n")
            element.clear()
