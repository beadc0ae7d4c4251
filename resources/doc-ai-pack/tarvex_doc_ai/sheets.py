"""Spreadsheets (.xlsx and .xls) as the texts a spreadsheet program shows in their cells.

Both formats go through one table of number formats and one cell rule, so the same cell reads the
same whichever format holds it. A sheet costs the cells that hold a value, never its grid: its
rows are spooled to a scratch file as they are read, keeping only which columns hold a value, and
written from there. A run of empty rows or of empty columns between values is written once,
saying which rows or columns it stands for, and nothing past the last value is written.
"""

import datetime
import json
import pickle
import re
import tempfile
import warnings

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


# What a number shows by its format: as a number, as a date or time of day, or as elapsed time
# (a tuple of the units shown, largest first, the first of them unbounded).
NUMBER, DATE = "number", "date"
HOURS_MINUTES_SECONDS = ("h", "m", "s")


def _kinds(kind, *ranges):
    return {number: kind for first, last in ranges for number in range(first, last + 1)}


# The built-in formats a file names by id alone, in every locale: 14-22 and 45-47 everywhere,
# 27-36 and 50-58 the East Asian dates and times ("2021年1月1日"), 71-81 the Thai ones. 46 is
# "[h]:mm:ss" and Thai 79 is the same in its own letters. Every other id shows a number.
BUILTIN_FORMATS = {**_kinds(DATE, (14, 22), (27, 36), (45, 47), (50, 58), (71, 81)),
                   46: HOURS_MINUTES_SECONDS, 79: HOURS_MINUTES_SECONDS}

# Quoted literals, escaped characters and bracketed locales or colours say nothing of the kind;
# a bracketed [h], [m] or [s] is elapsed time.
_LITERALS = re.compile(r'"[^"]*"|\\.|\[(?![hms]+\])[^\[\]]*\]', re.I)
_DATE_PART = re.compile(r"[dmhys]", re.I)
_ELAPSED = re.compile(r"\[(h+|m+|s+)\](:m+)?(:s+)?", re.I)


def format_kind(format_id, code):
    """What a number formatted by `code` (or, without one, by the built-in format `format_id`)
    shows. Only the first section of a code, the one for positive numbers, is looked at."""
    if code is None:
        return BUILTIN_FORMATS.get(format_id, NUMBER)
    section = _LITERALS.sub("", code.split(";", 1)[0])
    elapsed = _ELAPSED.search(section)
    if elapsed:
        units = [elapsed.group(1)[0].lower()]
        if elapsed.group(2):
            units.append("m")
        if elapsed.group(3):
            units.append("s")
        return tuple(units)
    return DATE if _DATE_PART.search(section) else NUMBER


def number_text(value):
    """A number as a spreadsheet shows it in a general cell: at most 15 significant digits, a whole
    one without a fraction."""
    value = float(value)
    if value == 0:
        return "0"
    return "%.15g" % value


EPOCH_1900 = datetime.datetime(1899, 12, 30)
EPOCH_1904 = datetime.datetime(1904, 1, 1)
_SECONDS = {"h": 3600, "m": 60, "s": 1}


def date_text(serial, epoch):
    """A date, time or both from its serial number in the book's date system (its day 0)."""
    try:
        day, fraction = divmod(serial, 1)
        within = datetime.timedelta(milliseconds=round(fraction * 86400000))
        if 0 <= serial < 1 and within.days == 0:
            minutes, seconds = divmod(within.seconds, 60)
            return str(datetime.time(minutes // 60, minutes % 60, seconds, within.microseconds))
        if 0 < serial < 60 and epoch == EPOCH_1900:
            # The 1900 system counts a 29 February 1900 that no calendar has.
            day += 1
        return str(epoch + datetime.timedelta(days=day) + within)
    except (OverflowError, ValueError):
        # Outside the dates a calendar holds: the number is what there is.
        return number_text(serial)


def elapsed_text(serial, units):
    """Elapsed time, as "[h]:mm:ss" shows 1.5 days: "36:00:00"."""
    smallest = _SECONDS[units[-1]]
    total = round(abs(serial) * 86400 / smallest) * smallest
    parts = []
    for number, unit in enumerate(units):
        amount, total = divmod(total, _SECONDS[unit])
        parts.append(str(amount) if number == 0 else "%02d" % amount)
    return ("-" if serial < 0 and any(part.strip("0") for part in parts) else "") + ":".join(parts)


def cell_text(kind, value, epoch):
    """The one rule for every format: `kind` is "text", "bool", or what the cell's number format
    shows (see format_kind); any other value (a text, an error's name, the formula of a cell
    whose file holds no computed value, a moment the file wrote out) shows as it is."""
    if value is None:
        return ""
    if kind == NUMBER:
        return number_text(value)
    if kind == DATE:
        return date_text(value, epoch)
    if isinstance(kind, tuple):
        return elapsed_text(value, kind)
    if kind == "bool":
        return "TRUE" if value else "FALSE"
    return str(value)


def column_name(number):
    name = ""
    while number:
        number, rest = divmod(number - 1, 26)
        name = chr(ord("A") + rest) + name
    return name


class Sheet:
    """One sheet's rows that hold a value, spooled as they are read. `columns` names what each
    place of a row stands for: a column that holds a value, a lone empty column between two, or a
    run of empty ones ("B:XFC")."""

    _BATCH = 256  # rows per spooled record: few reads, and little held at once

    def __init__(self, name, rows):
        """`rows` gives (row number, [(column number, text), ...]) for each row holding a value."""
        self.name = name
        self._spool = tempfile.TemporaryFile()
        used, batch = set(), []
        for row in rows:
            used.update(column for column, _ in row[1])
            batch.append(row)
            if len(batch) == self._BATCH:
                pickle.dump(batch, self._spool, pickle.HIGHEST_PROTOCOL)
                batch = []
        if batch:
            pickle.dump(batch, self._spool, pickle.HIGHEST_PROTOCOL)
        self.spans, self._place, column = [], {}, 1
        for used_column in sorted(used):
            if used_column > column:
                self.spans.append((column, used_column - 1))
            self._place[used_column] = len(self.spans)
            self.spans.append((used_column, used_column))
            column = used_column + 1
        self.columns = [column_name(first) + ("" if first == last else ":" + column_name(last))
                        for first, last in self.spans]

    def each_row(self):
        """(row number, texts by place) for every row holding a value, in the file's order."""
        self._spool.seek(0)
        width, place = len(self.spans), self._place
        while True:
            try:
                batch = pickle.load(self._spool)
            except EOFError:
                return
            for number, cells in batch:
                texts = [""] * width
                for column, text in cells:
                    texts[place[column]] = text
                yield number, texts

    def close(self):
        self._spool.close()


def write_markdown(sheet, out):
    """The sheet as a Markdown table whose first line is its first row. A run of two or more
    empty rows is one line saying which rows it stands for; a lone empty row stays a row. A run of
    two or more empty columns is one column, named in the table's first line."""
    out.write("## " + sheet.name + "\n\n")
    width = len(sheet.spans)
    first = [True]

    def line(texts):
        if first[0]:
            for place, (low, high) in enumerate(sheet.spans):
                if low != high:
                    note = "(columns " + sheet.columns[place] + " empty)"
                    texts[place] = texts[place] + "; " + note if texts[place] else note
        out.write("| " + " | ".join(markdown_cell(text) for text in texts) + " |\n")
        if first[0]:
            out.write("|" + " --- |" * width + "\n")
            first[0] = False

    previous = 0
    for number, texts in sheet.each_row():
        if number - previous == 2:
            line([""] * width)
        elif number - previous > 2:
            line(["(rows %d:%d empty)" % (previous + 1, number - 1)] + [""] * (width - 1))
        line(texts)
        previous = max(previous, number)
    out.write("\n")


def write_json(sheet, out):
    """The sheet as {"name", "columns", "rows": [{"row": number, "cells": [...]}, ...]}: only rows
    holding a value, each naming its number, its cells by the places of "columns"."""
    out.write('{"name": ' + json.dumps(sheet.name, ensure_ascii=False) + ', "columns": ' +
              json.dumps(sheet.columns) + ', "rows": [')
    for index, (number, texts) in enumerate(sheet.each_row()):
        out.write((", " if index else "") + '{"row": %d, "cells": ' % number +
                  json.dumps(texts, ensure_ascii=False) + "}")
    out.write("]}")


class UnreadableWorkbook(Exception):
    pass


def xlsx_sheets(path):
    from openpyxl.reader.excel import ExcelReader
    from openpyxl.styles.numbers import BUILTIN_FORMATS_MAX_SIZE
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

        def parse_row(self, row):
            # A styled row's dimensions are of no use here, and a sheet styled to its last row
            # would keep a million of them.
            parsed = super().parse_row(row)
            self.row_dimensions.clear()
            return parsed

    # The book is opened and its sheets checked here, before a word of the answer is written. The
    # library's warnings on what it passes over are no part of the answer: a sheet it could not
    # read is named below.
    reader = ExcelReader(path, read_only=True, data_only=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reader.read()
    workbook = reader.wb
    listed = [sheet.name for sheet in reader.parser.sheets]
    missing = [name for name in listed if name not in workbook.sheetnames]
    if not listed or missing:
        workbook.close()
        raise UnreadableWorkbook("the workbook lists no sheet" if not listed else
                                 "the workbook's sheets could not be read: " + ", ".join(missing))
    epoch = EPOCH_1904 if workbook.epoch == EPOCH_1904 else EPOCH_1900
    # Custom codes are numbered from 164 once the library has read the styles; a lower id is a
    # built-in format.
    custom = workbook._number_formats
    kinds = [format_kind(style.numFmtId, None) if style.numFmtId < BUILTIN_FORMATS_MAX_SIZE
             else format_kind(None, custom[style.numFmtId - BUILTIN_FORMATS_MAX_SIZE])
             for style in workbook._cell_styles]

    def rows(source):
        # The parser reads the rows the file holds, whatever size the sheet states, and leaves
        # numbers as numbers: what each shows is told by its style's format.
        parser = Cells(source, reader.shared_strings, data_only=True, epoch=workbook.epoch)
        for number, cells in parser.parse():
            texts = []
            for cell in cells:
                value, kind = cell["value"], cell["data_type"]
                if value is None:
                    continue
                if kind == "n":
                    style = cell["style_id"] or 0
                    kind = kinds[style] if style < len(kinds) else NUMBER
                elif kind == "b":
                    kind = "bool"
                elif kind == "s":
                    value = _unescape(value)
                text = cell_text(kind, value, epoch)
                if text:
                    texts.append((cell["column"], text))
            if texts:
                yield number, texts

    def each_sheet():
        try:
            for worksheet in workbook.worksheets:
                source = worksheet._get_source()
                try:
                    sheet = Sheet(worksheet.title, rows(source))
                finally:
                    source.close()
                try:
                    yield sheet
                finally:
                    sheet.close()
        finally:
            workbook.close()

    return each_sheet()


def xls_sheets(path):
    import sys

    import xlrd

    # Ragged rows: a row is as long as its last cell, not the sheet's widest. The library's notes
    # go to standard error, never into the answer.
    book = xlrd.open_workbook(path, ragged_rows=True, on_demand=True, logfile=sys.stderr)
    try:
        epoch = EPOCH_1904 if book.datemode == 1 else EPOCH_1900
        # The library tells a number's kind by the cell's format as it loads a sheet: it is told
        # ours, each kind by a code of its own, so that both formats read through one table. The
        # oldest formats, read whole as the book opens, keep the library's date or number.
        kinds = {xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: NUMBER, xlrd.XL_CELL_DATE: DATE,
                 xlrd.XL_CELL_BOOLEAN: "bool"}
        codes = {NUMBER: xlrd.XL_CELL_NUMBER, DATE: xlrd.XL_CELL_DATE}
        for xf in book.xf_list:
            found = book.format_map.get(xf.format_key)
            kind = format_kind(xf.format_key, None if found is None else found.format_str)
            if kind not in codes:
                codes[kind] = 200 + len(codes)
                kinds[codes[kind]] = kind
            book._xf_index_to_xl_type_map[xf.xf_index] = codes[kind]

        def rows(source):
            for row in range(source.nrows):
                texts = []
                for column, (ctype, value) in enumerate(zip(source.row_types(row), source.row_values(row))):
                    if ctype == xlrd.XL_CELL_ERROR:
                        # The cell holds its error's code.
                        text = xlrd.error_text_from_code.get(value, "#N/A")
                    elif ctype in kinds:
                        text = cell_text(kinds[ctype], value, epoch)
                    else:
                        continue
                    if text:
                        texts.append((column + 1, text))
                if texts:
                    yield row + 1, texts

        for index in range(book.nsheets):
            source = book.sheet_by_index(index)
            sheet = Sheet(source.name, rows(source))
            if book.on_demand:  # the oldest formats are read whole
                book.unload_sheet(index)
            try:
                yield sheet
            finally:
                sheet.close()
    finally:
        book.release_resources()


def read_sheets(path, extension, scratch):
    """The sheets of the book at `path`, one at a time; `scratch` is a folder for a copy the
    reader can take."""
    if extension == "xls":
        return xls_sheets(path)
    from .packages import readable_workbook

    return xlsx_sheets(readable_workbook(path, scratch))


_BREAK = re.compile(r"\r\n|\r|\n")


def markdown_cell(text):
    """A cell's text inside its table cell: "|" escaped, with the backslashes before it so that
    none of them escapes the escape, and every line break a <br>."""
    if "|" in text:
        parts = text.split("|")
        for index in range(len(parts) - 1):
            part = parts[index]
            parts[index] = part + "\\" * (len(part) - len(part.rstrip("\\")))
        text = "\\|".join(parts)
    return _BREAK.sub("<br>", text)
