"""Spreadsheets (.xlsx and .xls) as the texts a spreadsheet program shows in their cells.

Both formats go through one cell rule, so the same cell reads the same whichever format holds
it. A sheet is kept as the cells that hold a value: rows and columns with nothing in them past
the last value are never stored, and a run of empty rows between values is only counted.
"""

import re

# An .xlsx text escapes a character as _xHHHH_ (a carriage return is _x000D_, and _x005F_ is
# the underscore that keeps a literal "_x0041_" as it is).
_ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")
_SURROGATES = re.compile("[\ud800-\udfff]")


def _unescape(text):
    if "_x" not in text:
        return text
    text = _ESCAPE.sub(lambda found: chr(int(found.group(1), 16)), text)
    if _SURROGATES.search(text):
        # A character beyond the first plane escaped as two halves is joined; a lone half is
        # no character.
        text = text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")
    return text


def number_text(value):
    """A number as the shortest text that reads back the same: a whole one without a fraction."""
    value = float(value)
    if value == 0:
        return "0"
    text = repr(value)
    return text[:-2] if text.endswith(".0") else text


def date_text(serial, epoch):
    """A date, time or both from its serial number in the book's date system."""
    from openpyxl.utils.datetime import from_excel

    try:
        return str(from_excel(serial, epoch))
    except (OverflowError, ValueError):
        # Outside the dates a calendar holds: the number is what there is.
        return number_text(serial)


def cell_text(kind, value, epoch):
    """The one rule for every format: `kind` is "number", "date" (a serial number in the book's
    date system) or "bool"; any other value (a text, an error's name, the formula of a cell whose
    file holds no computed value, a moment the file wrote out) shows as it is."""
    if value is None:
        return ""
    if kind == "number":
        return number_text(value)
    if kind == "date":
        return date_text(value, epoch)
    if kind == "bool":
        return "TRUE" if value else "FALSE"
    return str(value)


class Sheet:
    """The cells of one sheet that hold a value, by row and column (both from 1)."""

    def __init__(self, name):
        self.name = name
        self.rows = {}
        self.width = 0
        self.height = 0

    def put(self, row, column, text):
        if not text:
            return
        self.rows.setdefault(row, {})[column] = text
        self.width = max(self.width, column)
        self.height = max(self.height, row)

    def each_row(self):
        """Every row from the sheet's first to its last holding a value, each as wide as the
        sheet, or None for a row that holds nothing: the padding is made while the rows are
        written, and never stored."""
        for number in range(1, self.height + 1):
            cells = self.rows.get(number)
            yield None if cells is None else [cells.get(column, "") for column in range(1, self.width + 1)]


def xlsx_sheets(path):
    import openpyxl
    from openpyxl.worksheet._reader import FORMULA_TAG, WorkSheetParser

    class Cells(WorkSheetParser):
        # Reads each cell's computed value and, where the file holds none (books written by
        # libraries), its formula, in one pass.
        def parse_cell(self, element):
            cell = super().parse_cell(element)
            formula = element.find(FORMULA_TAG)
            if formula is None:
                return cell
            if cell["value"] is None:
                cell["value"], cell["data_type"] = self.parse_formula(element), "f"
            elif formula.get("t") == "shared" and formula.text is not None:
                # The first cell of a shared formula is kept for the later ones that may lack
                # a value.
                self.parse_formula(element)
            return cell

    workbook = openpyxl.load_workbook(path, read_only=True, data_only=True)
    try:
        epoch = workbook.epoch
        dates = workbook._date_formats
        for worksheet in workbook.worksheets:
            sheet = Sheet(worksheet.title)
            source = worksheet._get_source()
            try:
                # The parser reads the rows the file holds, whatever size the sheet states, and
                # leaves numbers as numbers: which of them are dates is told below.
                parser = Cells(source, worksheet._shared_strings, data_only=True, epoch=epoch)
                for row, cells in parser.parse():
                    for cell in cells:
                        value, kind = cell["value"], cell["data_type"]
                        if value is None:
                            continue
                        if kind == "n":
                            kind = "date" if cell["style_id"] in dates else "number"
                        elif kind == "b":
                            kind = "bool"
                        elif kind == "s":
                            value = _unescape(value)
                        sheet.put(row, cell["column"], cell_text(kind, value, epoch))
            finally:
                source.close()
            yield sheet
    finally:
        workbook.close()


def xls_sheets(path):
    import sys

    import xlrd
    from openpyxl.utils.datetime import CALENDAR_MAC_1904, CALENDAR_WINDOWS_1900

    # Ragged rows: a row is as long as its last cell, not the sheet's widest. The library's notes
    # go to standard error, never into the answer.
    book = xlrd.open_workbook(path, ragged_rows=True, on_demand=True, logfile=sys.stderr)
    try:
        epoch = CALENDAR_MAC_1904 if book.datemode == 1 else CALENDAR_WINDOWS_1900
        kinds = {xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: "number", xlrd.XL_CELL_DATE: "date",
                 xlrd.XL_CELL_BOOLEAN: "bool"}
        for index in range(book.nsheets):
            source = book.sheet_by_index(index)
            sheet = Sheet(source.name)
            for row in range(source.nrows):
                for column, (ctype, value) in enumerate(zip(source.row_types(row), source.row_values(row))):
                    if ctype == xlrd.XL_CELL_ERROR:
                        # The cell holds its error's code.
                        text = xlrd.error_text_from_code.get(value, "#N/A")
                    elif ctype in kinds:
                        text = cell_text(kinds[ctype], value, epoch)
                    else:
                        continue
                    sheet.put(row + 1, column + 1, text)
            if book.on_demand:  # the oldest formats are read whole
                book.unload_sheet(index)
            yield sheet
    finally:
        book.release_resources()


def read_sheets(path, extension):
    return xls_sheets(path) if extension == "xls" else xlsx_sheets(path)


_BREAK = re.compile(r"\r\n|\r|\n")


def markdown_cell(text):
    """A cell's text inside its table cell: "|" escaped and every line break a <br>."""
    return _BREAK.sub("<br>", text.replace("|", "\\|"))
