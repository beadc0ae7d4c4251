"""Spreadsheets (.xlsx and .xls) as the texts a spreadsheet program shows in their cells.

Both formats go through one table of number formats and one cell rule, so the same cell reads the
same whichever format holds it. A sheet costs the cells that hold a value, never its grid: its
rows are spooled to a scratch file as they are read, keeping only which columns hold a value, and
written from there. A run of empty rows or of empty columns between values is written once,
saying which rows or columns it stands for, and nothing past the last value is written.
"""

import collections
import datetime
import decimal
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


# What a number shows by its format: as a number, as a moment (a date, a time of day or both), or
# as elapsed time. A moment and elapsed time name the units they show, largest first, and the
# places of a second's fraction.
NUMBER = "number"
Moment = collections.namedtuple("Moment", "date units places")
Elapsed = collections.namedtuple("Elapsed", "units places")
DATE = Moment(True, (), 0)
HOURS_MINUTES = ("h", "m")
MINUTES_SECONDS = ("m", "s")
HOURS_MINUTES_SECONDS = ("h", "m", "s")
# Built-in ids that are a date in some locales and a time in others: the number shows both.
DATE_AND_TIME = Moment(True, HOURS_MINUTES_SECONDS, 0)
# A moment the .xls library typed by itself (the oldest formats): a time of day below one day, a
# date and time from there on.
AS_HELD = Moment(None, HOURS_MINUTES_SECONDS, 0)


def _kinds(kind, *ranges):
    return {number: kind for first, last in ranges for number in range(first, last + 1)}


# The built-in formats a file names by id alone, in every locale: 14-22 and 45-47 everywhere,
# 27-36 and 50-58 the East Asian dates and times ("2021年1月1日"), 71-81 the Thai ones (79 is
# "[h]:mm:ss" in Thai letters). Every other id shows a number.
BUILTIN_FORMATS = {
    **_kinds(DATE, (14, 17), (27, 31), (36, 36), (50, 51), (54, 54), (57, 58), (71, 74), (81, 81)),
    **_kinds(DATE_AND_TIME, (34, 35), (52, 53), (55, 56)),
    **_kinds(Moment(False, HOURS_MINUTES, 0), (18, 18), (20, 20), (32, 32), (75, 75)),
    **_kinds(Moment(False, HOURS_MINUTES_SECONDS, 0), (19, 19), (21, 21), (33, 33), (76, 76)),
    **_kinds(Moment(True, HOURS_MINUTES, 0), (22, 22), (77, 77)),
    **_kinds(Moment(False, MINUTES_SECONDS, 0), (45, 45), (78, 78)),
    **_kinds(Moment(False, MINUTES_SECONDS, 1), (47, 47), (80, 80)),
    **_kinds(Elapsed(HOURS_MINUTES_SECONDS, 0), (46, 46), (79, 79)),
}

# Quoted literals, escaped characters, the spacing and fill characters after "_" and "*", and
# bracketed locales, colours or conditions say nothing of the kind; a bracketed [h], [m] or [s] is
# elapsed time. An AM/PM marker is no minute or month: times show in 24 hours; a scientific
# number's exponent ("0.00E+00") is no era year.
_LITERALS = re.compile(r'"[^"]*"|\\.|[_*].|\[(?![hms]+\])[^\[\]]*\]|am/pm|a/p|(?<=[0#?.])e[+-]', re.I)
# A weekday ("aaa" and "aaaa" in East Asian sheets, "ddd" and "dddd") and an era ("g", "gg" or "ggg")
# or an era's year ("e", "ee") are parts of a date; the letters of "General" are none.
_PARTS = re.compile(r"(?P<general>general)|\[(?P<elapsed>[hms])+\]|(?P<weekday>a)a{2,}|"
                    r"(?P<letter>[ymdhsge])(?P=letter)*|\.(?P<places>0+)", re.I)
_ORDER = {"h": 0, "m": 1, "s": 2}
_MAX_PLACES = 3  # a spreadsheet shows at most milliseconds, whatever places a code asks for

# A format code's pieces: a quoted text, an escaped character, a spacing or fill character with
# the character it stands for, a bracket, a section's end, the cell's text, or any one character.
_PIECES = re.compile(r'"([^"]*)"?|\\(.)|[_*].?|(\[[^\[\]]*\])|(;)|(@)|(.)', re.S)
_CONDITION = re.compile(r"\[(<=|>=|<>|<|>|=)\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\]")
_COMPARE = {"<": float.__lt__, ">": float.__gt__, "=": float.__eq__, "<=": float.__le__, ">=": float.__ge__,
            "<>": float.__ne__}
_NUMBER_PLACES = re.compile(r"[0#?]|general", re.I)

# A section that holds no digit, date or time part shows only its own text (a zero section
# written "-", "zero", or empty to hide the cell).
Literal = collections.namedtuple("Literal", "text")
# A code of several sections: a number takes the one that covers it, by sign or by condition;
# each is (condition or None, kind).
Sections = collections.namedtuple("Sections", "sections")
# The section for texts: its own texts, with None where the cell's text stands.
TextSection = collections.namedtuple("TextSection", "parts")


def _sections(code):
    """The code's sections, each as (its code, its condition or None, its text pieces (None for
    the cell's text), whether it holds the cell's text)."""
    sections = []
    start, condition, pieces, text = 0, None, [], False
    for found in _PIECES.finditer(code):
        quoted, escaped, bracket, end, at, other = found.groups()
        if end is not None:
            sections.append((code[start:found.start()], condition, pieces, text))
            start, condition, pieces, text = found.end(), None, [], False
        elif at is not None:
            pieces.append(None)
            text = True
        elif bracket is not None:
            matched = _CONDITION.fullmatch(bracket)
            if matched is not None and condition is None:
                condition = (matched.group(1), float(matched.group(2)))
        elif quoted is not None or escaped is not None or other is not None:
            pieces.append(quoted if quoted is not None else escaped if escaped is not None else other)
    sections.append((code[start:], condition, pieces, text))
    return sections


def _section_kind(section, pieces):
    """What a number shows by one section of a code."""
    section = _LITERALS.sub(" ", section)
    parts = []  # (letter, bracketed) in order, and the places after a second
    places = 0
    for found in _PARTS.finditer(section):
        if found.group("general") is not None:
            continue
        if found.group("places") is not None:
            if parts and parts[-1][0] == "s":
                places = min(len(found.group("places")), _MAX_PLACES)
            continue
        elapsed = found.group("elapsed")
        letter = (elapsed or found.group("weekday") or found.group("letter")).lower()
        parts.append((letter, elapsed is not None))
    date, units, elapsed = False, set(), None
    for index, (letter, bracketed) in enumerate(parts):
        if letter == "m" and not bracketed:
            # "m" is minutes right after an hour or right before a second, a month otherwise.
            before = parts[index - 1][0] if index else ""
            after = parts[index + 1][0] if index + 1 < len(parts) else ""
            if before != "h" and after != "s":
                date = True
                continue
        if letter in _ORDER:
            units.add(letter)
            if bracketed and elapsed is None:
                elapsed = letter
        else:
            date = True
    if elapsed is not None:
        # Elapsed time counts from its bracketed unit, which takes no larger one.
        shown = tuple(sorted((unit for unit in units if _ORDER[unit] >= _ORDER[elapsed]), key=_ORDER.get))
        return Elapsed(shown, places if "s" in units else 0)
    if date or units:
        return Moment(date, tuple(sorted(units, key=_ORDER.get)), places if "s" in units else 0)
    if _NUMBER_PLACES.search(section):
        return NUMBER
    return Literal("".join(pieces))


def format_kind(format_id, code):
    """What a number formatted by `code` (or, without one, by the built-in format `format_id`)
    shows: one kind, or the sections a number chooses from."""
    if code is None:
        return BUILTIN_FORMATS.get(format_id, NUMBER)
    if not code.strip():
        return NUMBER
    # A section holding the cell's text is for texts only.
    numbers = [(condition, _section_kind(section, pieces))
               for section, condition, pieces, text in _sections(code) if not text][:3]
    if not numbers:
        return NUMBER
    if len(numbers) == 1 and numbers[0][0] is None:
        return numbers[0][1]
    return Sections(tuple(numbers))


def text_kind(code):
    """What a text formatted by `code` shows: None for the text as it is, else the section for
    texts (the first that holds the text, else a fourth one)."""
    if code is None:
        return None
    sections = _sections(code)
    for _, _, pieces, text in sections:
        if text:
            return TextSection(tuple(pieces))
    if len(sections) >= 4:
        return Literal("".join(sections[3][2]))
    return None


def _number_section(value, sections):
    """The kind of the section that covers `value`, and the value it shows: a spreadsheet picks
    by sign (positive and zero, or positive, negative and zero), or by the conditions the first
    two sections state, the third then covering the rest. A value no section covers shows as a
    general number; a date in the negative section shows the day its magnitude names."""
    value = float(value)
    conditions = [condition for condition, _ in sections]
    if conditions[0] is None and (len(sections) < 2 or conditions[1] is None):
        if len(sections) == 1 or value > 0 or (value == 0 and len(sections) == 2):
            return sections[0][1], value
        if value < 0:
            kind = sections[1][1]
            return kind, -value if isinstance(kind, Moment) else value
        return sections[2][1], value
    first = conditions[0] or ((">", 0.0) if len(sections) > 2 else (">=", 0.0))
    if _COMPARE[first[0]](value, first[1]):
        return sections[0][1], value
    if len(sections) == 1:
        return NUMBER, value
    second = conditions[1] or (("<", 0.0) if len(sections) > 2 else None)
    if second is None or _COMPARE[second[0]](value, second[1]):
        return sections[1][1], value
    if len(sections) > 2:
        return sections[2][1], value
    return NUMBER, value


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


# A cell stored as ISO text (t="d", as Strict workbooks and some writers save dates, times and
# durations): a date, a date and time, a time of day, or a duration in days, hours, minutes and
# seconds.
_ISO_MOMENT = re.compile(r"(?:(\d{4})-(\d{2})-(\d{2}))?(?:(?(1)T|T?)(\d{2}):(\d{2})(?::(\d{2}(?:\.\d+)?))?)?Z?")
_ISO_DURATION = re.compile(r"(-?)P(?!$)(?:(\d+(?:\.\d+)?)D)?(?:T(?=\d)(?:(\d+(?:\.\d+)?)H)?(?:(\d+(?:\.\d+)?)M)?"
                           r"(?:(\d+(?:\.\d+)?)S)?)?")


def iso_serial(text, epoch):
    """The serial number in the book's date system (its day 0) of a cell's ISO text, or None for
    a text of no such form."""
    found = _ISO_DURATION.fullmatch(text)
    if found is not None:
        days, hours, minutes, seconds = (decimal.Decimal(part or 0) for part in found.groups()[1:])
        serial = days + (hours * 3600 + minutes * 60 + seconds) / 86400
        return float(-serial if found.group(1) else serial)
    found = _ISO_MOMENT.fullmatch(text)
    if found is None or not text.rstrip("Z"):
        return None
    year, month, day, hour, minute, second = found.groups()
    serial = decimal.Decimal(0)
    if year is not None:
        try:
            days = (datetime.date(int(year), int(month), int(day)) - epoch.date()).days
        except ValueError:
            return None
        if 0 < days <= 60 and epoch == EPOCH_1900:
            days -= 1  # the 1900 system counts a 29 February 1900 that no calendar has
        serial += days
    if hour is not None:
        serial += (int(hour) * 3600 + int(minute) * 60 + decimal.Decimal(second or 0)) / 86400
    return float(serial)


def _ticks(serial, places):
    """The serial's time as a whole count of the smallest part a format shows of a second: a
    spreadsheet rounds to the places of a second it shows (to whole seconds when it shows none,
    and then shows the larger units that time falls in), half up."""
    exact = decimal.Decimal(repr(float(serial))) * (86400 * 10 ** places) + decimal.Decimal("0.5")
    return int(exact.to_integral_value(rounding=decimal.ROUND_FLOOR))


def _clock(seconds, fraction, units, places, bounded):
    """`seconds` as the units shown: "12:30", "01:30.0"; the first unit unbounded when not
    `bounded` (elapsed time), each within the next larger one otherwise."""
    parts = []
    for number, unit in enumerate(units):
        amount = seconds // _SECONDS[unit]
        if bounded or number:
            amount %= 24 if unit == "h" else 60
        parts.append("%02d" % amount if bounded or number else str(amount))
    text = ":".join(parts)
    if places and units and units[-1] == "s":
        text += "." + "%0*d" % (places, fraction)
    return text


def moment_text(serial, kind, epoch):
    """A date, a time of day or both, as the format names them, from a serial number in the
    book's date system (its day 0); dates in the ISO form. A date shown alone is the day its
    moment falls in, kept to the millisecond as a spreadsheet keeps it: a time it does not show
    carries into no other day."""
    places = kind.places if kind.units else _MAX_PLACES
    try:
        ticks = _ticks(serial, places)
        per_second = 10 ** places
        seconds, fraction = divmod(ticks, per_second)
        day, seconds = divmod(seconds, 86400)
        if kind.date is None:
            kind = kind._replace(date=day >= 1)
        texts = []
        if kind.date:
            if 1 <= day < 60 and epoch == EPOCH_1900:
                # The 1900 system counts a 29 February 1900 that no calendar has.
                day += 1
            texts.append((epoch + datetime.timedelta(days=day)).date().isoformat())
        if kind.units:
            texts.append(_clock(seconds, fraction, kind.units, kind.places, True))
        return " ".join(texts)
    except (OverflowError, ValueError, decimal.InvalidOperation):
        # Outside the dates a calendar holds: the number is what there is.
        return number_text(serial)


def elapsed_text(serial, kind):
    """Elapsed time, as "[h]:mm:ss" shows 1.5 days: "36:00:00"."""
    try:
        ticks = _ticks(abs(serial), kind.places)
    except (OverflowError, ValueError, decimal.InvalidOperation):
        return number_text(serial)
    per_second = 10 ** kind.places
    seconds, fraction = divmod(ticks, per_second)
    smallest = _SECONDS[kind.units[-1]]
    if smallest > 1:
        seconds, fraction = seconds - seconds % smallest, 0
    text = _clock(seconds, fraction, kind.units, kind.places, False)
    return ("-" if serial < 0 and (seconds or fraction) else "") + text


def cell_text(kind, value, epoch):
    """The one rule for every format: `kind` is "text", "bool", what the cell's number format
    shows of a number (see format_kind) or of a text (see text_kind); any other value (a text,
    an error's name, the formula of a cell whose file holds no computed value, a moment the file
    wrote out) shows as it is."""
    if value is None:
        return ""
    if isinstance(kind, Sections):
        kind, value = _number_section(value, kind.sections)
    if isinstance(kind, Literal):
        return kind.text
    if isinstance(kind, TextSection):
        return "".join(str(value) if part is None else part for part in kind.parts)
    if kind == NUMBER:
        return number_text(value)
    if isinstance(kind, Moment):
        return moment_text(value, kind, epoch)
    if isinstance(kind, Elapsed):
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


UNREADABLE_NOTE = "(this sheet could not be read)"


def write_markdown(sheet, out):
    """The sheet as a Markdown table whose first line is its first row. A run of two or more
    empty rows is one line saying which rows it stands for; a lone empty row stays a row. A run of
    two or more empty columns is one column, named in the table's first line."""
    out.write("## " + sheet.name + "\n\n")
    if isinstance(sheet, Unreadable):
        out.write(UNREADABLE_NOTE + "\n\n")
        return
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


class Unreadable:
    """A sheet that could not be read, in its place among the others."""

    def __init__(self, name):
        self.name = name


def _run_texts(element, main):
    """The text of a string item (<si> or <is>) as a spreadsheet shows it: its own <t> and its runs'
    <t>, without the phonetic reading aids; their formatting is never read."""
    texts = [element.findtext(main + "t") or ""]
    texts.extend(run.findtext(main + "t") or "" for run in element.iterfind(main + "r"))
    return "".join(texts)


def _each_sheet(names, read):
    """The sheets `read(place)` gives for each place of `names`, in order, each closed once its
    reader is done with it; a sheet that cannot be read is a note in its place, and a book with
    none readable is a failure that names its sheets."""
    unreadable = []
    for place, name in enumerate(names):
        try:
            sheet = read(place)
        except Exception:  # one sheet's fault keeps none of the others out
            unreadable.append(name)
            yield Unreadable(name)
            continue
        try:
            yield sheet
        finally:
            sheet.close()
    if unreadable and len(unreadable) == len(names):
        raise UnreadableWorkbook("the workbook's sheets could not be read: " + ", ".join(unreadable))


def xlsx_sheets(path):
    from openpyxl.reader.excel import SHARED_STRINGS, ExcelReader
    from openpyxl.styles.numbers import BUILTIN_FORMATS_MAX_SIZE
    from openpyxl.styles.stylesheet import apply_stylesheet
    from openpyxl.worksheet._reader import FORMULA_TAG, INLINE_STRING, ROW_TAG, VALUE_TAG, WorkSheetParser
    from openpyxl.xml.constants import SHEET_MAIN_NS
    from openpyxl.xml.functions import iterparse

    from .packages import Package

    main = "{%s}" % SHEET_MAIN_NS
    # What a sheet holds beside its rows, let go of once passed.
    beside_rows = {main + tag for tag in ("sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols",
                                          "sheetProtection", "mergeCells", "conditionalFormatting",
                                          "dataValidations", "hyperlinks", "printOptions", "pageMargins",
                                          "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customSheetViews",
                                          "autoFilter", "scenarios", "tableParts", "legacyDrawing", "drawing",
                                          "extLst")}

    class Cells(WorkSheetParser):
        # Reads each cell's computed value and, where the file holds none (books written by
        # libraries), its formula, in one pass. Only the sheet's rows are read: what else a sheet
        # holds (its colours, conditional formats, page setup) is no text, and the library refuses
        # some of what spreadsheet programs write there.
        def parse(self):
            for _, element in iterparse(self.source):
                if element.tag == ROW_TAG:
                    row = self.parse_row(element)
                    element.clear()
                    yield row
                elif element.tag in beside_rows:
                    element.clear()

        def parse_cell(self, element):
            held = element.find(INLINE_STRING) if element.get("t") == "inlineStr" else None
            if held is not None:
                # An inline text is read without its formatting and reading aids, which the
                # library would read and may refuse.
                element.remove(held)
            iso = element.get("t") == "d"
            if iso:
                # An ISO text is the serial it names, shown by its format as any number is; the
                # library would make it a moment of its own that no format shows.
                element.set("t", "str")
            cell = super().parse_cell(element)
            if held is not None:
                element.append(held)
                cell["value"], cell["data_type"] = _run_texts(held, main), "s"
            if iso and cell["value"] is not None:
                serial = iso_serial(cell["value"], EPOCH_1904 if self.epoch == EPOCH_1904 else EPOCH_1900)
                if serial is not None:
                    cell["value"], cell["data_type"] = serial, "n"
            formula = element.find(FORMULA_TAG)
            if formula is None:
                return cell
            # A stored value shows even when it is empty, as a spreadsheet program writes a
            # formula that gave "": the formula shows only where the file holds no value.
            if cell["value"] is None and element.find(VALUE_TAG) is None:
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

    class Reader(ExcelReader):
        # Reads what the text needs: the shared texts, the workbook's sheets and date system, and
        # the number formats of the styles. The book's properties, theme and print names are no
        # text, nor is what a sheet holds beside its rows. Its parts are found by name without
        # case, as the format compares part names.
        def __init__(self, path):
            super().__init__(path, read_only=True, data_only=True)
            self.archive.close()
            self.archive = Package(path)

        def read(self):
            self.read_manifest()
            self.read_strings()
            self.read_workbook()
            apply_stylesheet(self.archive, self.wb)
            # Each sheet's part, or None where the package holds none as a file; chart sheets hold
            # no cells.
            self.sheet_parts = []
            for sheet in self.parser.sheets:
                rel = next((rel for rel in self.parser.rels.Relationship if sheet.id and rel.Id == sheet.id), None)
                if rel is not None and "chartsheet" in rel.Type:
                    continue
                target = None if rel is None else rel.target
                self.sheet_parts.append((sheet.name, None if target is None else self.archive.holds(target)))

        def read_strings(self):
            # The shared texts without their formatting, which the library would read and may
            # refuse (a colour that is not aRGB hex).
            found = self.package.find(SHARED_STRINGS)
            if found is None:
                return
            strings = []
            with self.archive.open(found.PartName[1:]) as source:
                for _, element in iterparse(source):
                    if element.tag == main + "si":
                        strings.append(_run_texts(element, main))
                        element.clear()
            self.shared_strings = strings

    # The book is opened and its sheets checked here, before a word of the answer is written. The
    # library's warnings on what it passes over are no part of the answer: a sheet it could not
    # read is named below.
    reader = Reader(path)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            reader.read()
        workbook = reader.wb
        names = [name for name, _ in reader.sheet_parts]
        if not reader.parser.sheets:
            raise UnreadableWorkbook("the workbook lists no sheet")
        if names and not any(part for _, part in reader.sheet_parts):
            raise UnreadableWorkbook("the workbook's sheets could not be read: " + ", ".join(names))
    except BaseException:
        reader.archive.close()
        raise
    epoch = EPOCH_1904 if workbook.epoch == EPOCH_1904 else EPOCH_1900
    # Custom codes are numbered from 164 once the library has read the styles; a lower id is a
    # built-in format, and an id the styles never declared shows a general number.
    custom = workbook._number_formats
    codes = [(style.numFmtId, None) if style.numFmtId < BUILTIN_FORMATS_MAX_SIZE
             else (None, custom[style.numFmtId - BUILTIN_FORMATS_MAX_SIZE])
             if style.numFmtId - BUILTIN_FORMATS_MAX_SIZE < len(custom) else (0, None)
             for style in workbook._cell_styles]
    kinds = [format_kind(number, code) for number, code in codes]
    text_kinds = [text_kind(code) or "text" for _, code in codes]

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
                style = cell["style_id"] or 0
                if kind == "n":
                    kind = kinds[style] if style < len(kinds) else NUMBER
                elif kind == "b":
                    kind = "bool"
                elif kind == "s":
                    value = _unescape(value)
                    kind = text_kinds[style] if style < len(text_kinds) else "text"
                text = cell_text(kind, value, epoch)
                if text:
                    texts.append((cell["column"], text))
            if texts:
                yield number, texts

    def sheet(place):
        name, part = reader.sheet_parts[place]
        if part is None:
            raise UnreadableWorkbook("the package holds no part for the sheet " + name)
        with reader.archive.open(part) as source:
            return Sheet(name, rows(source))

    def each_sheet():
        try:
            yield from _each_sheet(names, sheet)
        finally:
            reader.archive.close()

    return each_sheet()


def _tolerant_string_table(unpack):
    """The library's reader of an .xls book's shared texts, taking a table that holds fewer texts
    than it declares (as some writers count them) for the texts it holds, where the library
    stops at an assertion, and reading past a continuation that holds nothing, which the library
    takes for the start of a text."""

    def texts(data, declared):
        data = data[:1] + [chunk for chunk in data[1:] if chunk]
        try:
            return unpack(data, declared)
        except (AssertionError, IndexError):
            pass
        # The library reads n texts whenever the table holds at least n: the most it reads is
        # what the table holds.
        low, high = 0, declared - 1
        while low < high:
            middle = (low + high + 1) // 2
            try:
                unpack(data, middle)
                low = middle
            except (AssertionError, IndexError):
                high = middle - 1
        return unpack(data, low)

    return texts


_NO_TEXT_TYPES = {}


def _texts_typed(put_cell, text):
    """The library's store of a cell, typing a text (type `text`) by its format as the library
    types a number, where the book maps a format's text section (`text_types`, format index to
    type code)."""

    def put(sheet, rowx, colx, ctype, value, xf_index):
        if ctype == text:
            ctype = getattr(sheet.book, "text_types", _NO_TEXT_TYPES).get(xf_index, ctype)
        put_cell(sheet, rowx, colx, ctype, value, xf_index)

    return put


def _encrypted(_book, _data):
    """The library's reading of a book's password record: the book is encrypted."""
    from .packages import EncryptedDocument

    raise EncryptedDocument()


# The library keeps a cell's type in a byte; its own types are 0 to 6.
_FIRST_TYPE, _LAST_TYPE = 16, 255


def xls_sheets(path):
    import sys

    import xlrd
    import xlrd.book
    import xlrd.sheet

    if not getattr(xlrd.book.unpack_SST_table, "tolerant", False):
        xlrd.book.unpack_SST_table = _tolerant_string_table(xlrd.book.unpack_SST_table)
        xlrd.book.unpack_SST_table.tolerant = True
    xlrd.book.Book.handle_filepass = _encrypted
    if not getattr(xlrd.sheet.Sheet.put_cell_ragged, "texts_typed", False):
        xlrd.sheet.Sheet.put_cell_ragged = _texts_typed(xlrd.sheet.Sheet.put_cell_ragged, xlrd.XL_CELL_TEXT)
        xlrd.sheet.Sheet.put_cell_ragged.texts_typed = True
    # Ragged rows: a row is as long as its last cell, not the sheet's widest. The library's notes
    # go to standard error, never into the answer. The book is opened here, before a word of the
    # answer is written.
    book = xlrd.open_workbook(path, ragged_rows=True, on_demand=True, logfile=sys.stderr)
    try:
        epoch = EPOCH_1904 if book.datemode == 1 else EPOCH_1900
        # The library tells a number's kind by the cell's format as it loads a sheet: it is told
        # ours, each kind by a code of its own, so that both formats read through one table, and
        # a text's kind the same way where its format has a section for texts. The oldest formats,
        # read whole as the book opens, keep the library's date or number and their texts.
        kinds = {xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: NUMBER, xlrd.XL_CELL_DATE: AS_HELD,
                 xlrd.XL_CELL_BOOLEAN: "bool"}
        codes = {NUMBER: xlrd.XL_CELL_NUMBER, AS_HELD: xlrd.XL_CELL_DATE, "text": xlrd.XL_CELL_TEXT}

        def code_of(kind, otherwise):
            # Past the types a byte holds (a book of hundreds of formats, each of its own
            # texts), a kind reads as the library's plain number or text.
            if kind not in codes:
                if _FIRST_TYPE + len(kinds) > _LAST_TYPE:
                    return otherwise
                codes[kind] = _FIRST_TYPE + len(kinds)
                kinds[codes[kind]] = kind
            return codes[kind]

        book.text_types = {}
        for xf in book.xf_list:
            found = book.format_map.get(xf.format_key)
            code = None if found is None else found.format_str
            book._xf_index_to_xl_type_map[xf.xf_index] = code_of(format_kind(xf.format_key, code), xlrd.XL_CELL_NUMBER)
            shown = text_kind(code)
            if shown is not None:
                book.text_types[xf.xf_index] = code_of(shown, xlrd.XL_CELL_TEXT)
    except BaseException:
        book.release_resources()
        raise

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

    names = book.sheet_names()

    def sheet(index):
        try:
            return Sheet(names[index], rows(book.sheet_by_index(index)))
        finally:
            if book.on_demand:  # the oldest formats are read whole
                book.unload_sheet(index)

    def each_sheet():
        try:
            yield from _each_sheet(names, sheet)
        finally:
            book.release_resources()

    return each_sheet()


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
