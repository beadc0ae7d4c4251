"""The least a reader of an .xls book does: the book opened with the spreadsheet library the
doc-ai pack reads it with, each row's cells that hold a value written as a Markdown row. The
reference beside the pack's reading of the same book."""

import sys

sys.path.append("/usr/lib/python3/dist-packages")
import xlrd  # noqa: E402

book = xlrd.open_workbook(sys.argv[1], ragged_rows=True, on_demand=True, logfile=sys.stderr)
out = sys.stdout
for index in range(book.nsheets):
    sheet = book.sheet_by_index(index)
    out.write("## " + sheet.name + "\n\n")
    for row in range(sheet.nrows):
        texts = [str(value) for value in sheet.row_values(row) if value != ""]
        if texts:
            out.write("| " + " | ".join(texts) + " |\n")
    book.unload_sheet(index)
