"""A PDF's text, page by page, as a viewer shows it, laid out by pdfminer, with what its content
reader would lose put back.

The content reader ends a token only where a delimiter follows it, so a stream's last operator,
written right before "endstream" (as reportlab and hand-made files write it), was never run: a
page drawn by a last "/Fm1 Do" came out empty, a last "(World) Tj" lost its word. Each content
stream is read here with a line break after it, as if the next stream or the end followed it.
A form that draws itself, or two that draw each other, would recurse until Python gives up: a
form already being drawn is not drawn again, and forms nested deeper than any writer nests them
fail the page in words.

A viewer draws each annotation that is not hidden in its normal appearance over the page, at
the annotation's rectangle: a filled field's value, a typed note, a signature. A text or choice
field without an appearance (as form fillers leave it), or whose form asks the viewer to make
the appearances, shows its value. Text turned sideways (a table's turned headers, a page turned
by /Rotate) and text written top to bottom is laid out in its own direction, so that its lines
stay lines. Paths are not text: they are taken out of a content stream, a run at a time, before
pdfminer reads it, so that a drawing costs its text nothing.
"""

import re

from pdfminer.converter import PDFPageAggregator
from pdfminer.layout import LAParams, LTChar, LTContainer, LTLayoutContainer, LTTextBox
from pdfminer.pdffont import PDFFont, PDFUnicodeNotDefined
from pdfminer.pdfinterp import PDFPageInterpreter, PDFResourceManager
from pdfminer.pdfpage import PDFPage
from pdfminer.pdftypes import PDFStream, dict_value, resolve1, stream_value
from pdfminer.psparser import PSLiteral, literal_name
from pdfminer.utils import apply_matrix_pt, decode_text, mult_matrix

# Deeper than any writer nests forms, well inside Python's own recursion limit (each form costs
# the interpreter a few frames).
MAX_FORM_DEPTH = 64


class UnreadablePage(Exception):
    pass


# Path construction and painting with their operands, a run of them at a time: nothing of a text.
# A run starts where a token starts and ends where its last operator does; it holds at most 1,024
# operators, so that matching a long drawing keeps no more than a run's state at once. Numbers
# that are no path's operands are passed over at once, so that a long row of them is not
# searched again from each.
_NUMBER = rb"[-+]?(?:\d+(?:\.\d*)?|\.\d+)"
_PATH_RUN = re.compile(rb"(?<![^\s\])>}])(?:(?P<path>(?:(?:%s\s+)*(?:re|[mlcvyhSsFn]|[fBbW]\*?)"
                       rb"(?![^\s\[\]()<>{}/%%])\s*){1,1024})|(?:%s\s+)+)" % (_NUMBER, _NUMBER))


def _drop_paths(code):
    return _PATH_RUN.sub(lambda run: b" " if run.group("path") else run.group(), code)


# Where a content stream holds bytes that are not operators: a string, a hex string, a comment,
# an inline image's data. A dictionary's "<<" is operators.
_LITERAL = re.compile(rb"<<|[(<%]|(?<![^\s])ID(?=\s)")
_STRING_PART = re.compile(rb"[()\\]")
# A hex string's end, a comment's (before its line break), an inline image's (after "EI", which
# the content reader takes for the end where white space follows it).
_LITERAL_ENDS = {b"<": re.compile(rb">"), b"%": re.compile(rb"(?=[\r\n])"), b"ID": re.compile(rb"EI(?=\s)")}


def _literal_end(data, found):
    """Where the literal that starts at `found` ends; a literal left open runs to the end."""
    token = found.group()
    if token != b"(":
        end = _LITERAL_ENDS[token].search(data, found.end())
        return len(data) if end is None else end.end()
    # A string's balanced parentheses are its own; a backslash escapes the byte after it.
    depth, at = 0, found.start()
    while True:
        part = _STRING_PART.search(data, at)
        if part is None:
            return len(data)
        at = part.end()
        if part.group() == b"\\":
            at += 1
        elif part.group() == b"(":
            depth += 1
        else:
            depth -= 1
            if depth == 0:
                return at


def _without_paths(data):
    """The content stream's bytes without its path operators and their operands."""
    kept, at, scan = [], 0, 0
    while True:
        found = _LITERAL.search(data, scan)
        if found is None:
            kept.append(_drop_paths(data[at:]))
            return b"".join(kept)
        if found.group() == b"<<":
            scan = found.end()
            continue
        end = _literal_end(data, found)
        kept += [_drop_paths(data[at:found.start()]), data[found.start():end]]
        at = scan = end


class _ValueFont(PDFFont):
    """The font a field's value is drawn in: each code is a character (four bytes, big-endian),
    half an em wide."""

    def __init__(self):
        super().__init__({"FontName": "FieldValue", "Ascent": 800, "Descent": -200}, {}, default_width=500)

    def is_multibyte(self):
        return True

    def decode(self, data):
        return [int.from_bytes(data[at:at + 4], "big") for at in range(0, len(data), 4)]

    def to_unichr(self, cid):
        return chr(cid)


_VALUE_FONT = _ValueFont()

# Annotation flags a viewer draws nothing for: Hidden and NoView.
_UNSHOWN = 2 | 32
# Field flags: a text field of several lines, a password field (shown masked: no text).
_MULTILINE = 1 << 12
_PASSWORD = 1 << 13


def _field(annotation, key):
    """A field's entry, inherited from the fields above it."""
    seen = set()
    node = annotation
    while isinstance(node, dict) and id(node) not in seen:
        if key in node:
            return resolve1(node[key])
        seen.add(id(node))
        node = resolve1(node.get("Parent"))
    return None


def _text(value):
    if isinstance(value, PDFStream):
        value = value.get_data()
    if isinstance(value, bytes):
        return decode_text(value)
    return value if isinstance(value, str) else None


def _shown_value(annotation):
    """The lines a viewer shows of a field where it makes the field's appearance itself: a text or
    choice field's value."""
    kind = _field(annotation, "FT")
    kind = literal_name(kind) if isinstance(kind, PSLiteral) else None
    flags = _field(annotation, "Ff")
    flags = flags if isinstance(flags, int) else 0
    if kind not in ("Tx", "Ch") or kind == "Tx" and flags & _PASSWORD:
        return [], flags
    value = _field(annotation, "V")
    values = [_text(resolve1(item)) for item in value] if isinstance(value, list) else [_text(value)]
    lines = []
    for text in values:
        if text:
            lines += re.split(r"\r\n|\r|\n", text)
    return lines, flags


def _numbers(value, count):
    """The array of `count` numbers, or None."""
    value = resolve1(value)
    if not isinstance(value, (list, tuple)) or len(value) != count:
        return None
    value = [resolve1(number) for number in value]
    return tuple(float(number) for number in value) if all(isinstance(n, (int, float)) for n in value) else None


def _appearance(annotation):
    """The annotation's normal appearance, in the state it is in."""
    appearances = resolve1(annotation.get("AP"))
    if not isinstance(appearances, dict):
        return None
    normal = resolve1(appearances.get("N"))
    if isinstance(normal, dict):
        state = resolve1(annotation.get("AS"))
        normal = resolve1(normal.get(literal_name(state))) if isinstance(state, PSLiteral) else None
    return normal if isinstance(normal, PDFStream) and _numbers(normal.get("BBox"), 4) else None


def _rectangle(annotation):
    corners = _numbers(annotation.get("Rect"), 4)
    if corners is None:
        return None
    x0, y0, x1, y1 = corners
    return min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1)


def _placed(form, rectangle):
    """The matrix drawing an appearance at the rectangle: its box, as its own matrix turns it,
    scaled and moved onto the rectangle."""
    matrix = _numbers(form.get("Matrix"), 6) or (1, 0, 0, 1, 0, 0)
    x0, y0, x1, y1 = _numbers(form.get("BBox"), 4)
    corners = [apply_matrix_pt(matrix, point) for point in ((x0, y0), (x1, y0), (x0, y1), (x1, y1))]
    left, bottom = min(x for x, _ in corners), min(y for _, y in corners)
    width, height = max(x for x, _ in corners) - left, max(y for _, y in corners) - bottom
    r0, s0, r1, s1 = rectangle
    across = (r1 - r0) / width if width else 1
    up = (s1 - s0) / height if height else 1
    return mult_matrix(matrix, (across, 0, 0, up, r0 - left * across, s0 - bottom * up))


def _form_key(form):
    return id(form) if form.objid is None else (form.objid, form.genno)


class _Drawing:
    """What the interpreters of one page share: the forms being drawn, innermost last, and how
    many texts were shown without a font to draw them in."""

    def __init__(self):
        self.forms = []
        self.unfonted = 0


class _Interpreter(PDFPageInterpreter):
    def __init__(self, manager, device, drawing=None):
        super().__init__(manager, device)
        self.drawing = drawing or _Drawing()

    def dup(self):
        # A form is drawn by an interpreter of its own: it shares the page's drawing.
        return self.__class__(self.rsrcmgr, self.device, self.drawing)

    def process_page(self, page):
        self.drawing = _Drawing()
        # The page's frame as a viewer turns it.
        x0, y0, x1, y1 = page.mediabox
        ctm = {90: (0, -1, 1, 0, -y0, x1), 180: (-1, 0, 0, -1, x1, y1),
               270: (0, 1, -1, 0, y1, -x0)}.get(page.rotate, (1, 0, 0, 1, -x0, -y0))
        self.device.begin_page(page, ctm)
        self.render_contents(page.resources, page.contents, ctm=ctm)
        self._draw_annotations(page, ctm)
        self.device.end_page(page)

    def _draw_annotations(self, page, ctm):
        form = resolve1(page.doc.catalog.get("AcroForm"))
        form = form if isinstance(form, dict) else {}
        regenerated = resolve1(form.get("NeedAppearances")) is True
        annotations = resolve1(page.annots)
        for annotation in annotations if isinstance(annotations, list) else []:
            annotation = resolve1(annotation)
            if not isinstance(annotation, dict):
                continue
            rectangle, flags = _rectangle(annotation), resolve1(annotation.get("F"))
            if rectangle is None or isinstance(flags, int) and flags & _UNSHOWN:
                continue
            appearance = _appearance(annotation)
            lines, field_flags = _shown_value(annotation)
            if appearance is not None and not (regenerated and lines):
                self._draw_appearance(appearance, rectangle, page, ctm)
            elif lines:
                self._draw_value(lines, field_flags, rectangle, ctm)

    def _draw_appearance(self, appearance, rectangle, page, ctm):
        forms = self.drawing.forms
        forms.append(_form_key(appearance))
        try:
            resources = resolve1(appearance.get("Resources"))
            self.dup().render_contents(dict_value(resources) if resources else page.resources, [appearance],
                                       ctm=mult_matrix(_placed(appearance, rectangle), ctm))
        finally:
            forms.pop()

    def _draw_value(self, lines, flags, rectangle, ctm):
        # Left in the rectangle, the first line at its top for a field of several lines and in its
        # middle for one of one, each next line below the one before.
        x0, y0, x1, y1 = rectangle
        size = min(12, max(y1 - y0 - 4, 1))
        top = y1 - 2 - size if flags & _MULTILINE else (y0 + y1) / 2 - size * 0.35
        shown = b"".join(b"BT /V %f Tf %f %f Td <%s> Tj ET\n"
                         % (size, x0 + 2, top - number * size * 1.15, line.encode("utf-32-be").hex().encode())
                         for number, line in enumerate(lines))
        interpreter = self.dup()
        interpreter.init_resources({})
        interpreter.fontmap["V"] = _VALUE_FONT
        interpreter.init_state(ctm)
        interpreter.execute([PDFStream({}, shown)])

    def execute(self, streams):
        # Each stream's own bytes and a line break, so that its last operator is read.
        delimited = []
        for stream in streams:
            stream = stream_value(stream)
            delimited.append(PDFStream({}, _without_paths(stream.get_data()) + b"\n"))
        super().execute(delimited)

    def do_Do(self, xobjid_arg):
        xobj = self.xobjmap.get(literal_name(xobjid_arg))
        if xobj is None:
            return super().do_Do(xobjid_arg)
        xobj = stream_value(xobj)
        key = _form_key(xobj)
        forms = self.drawing.forms
        if key in forms:
            return None  # a form drawn inside itself adds nothing it has not drawn already
        if len(forms) >= MAX_FORM_DEPTH:
            raise UnreadablePage("forms nested deeper than %d levels" % MAX_FORM_DEPTH)
        forms.append(key)
        try:
            return super().do_Do(xobjid_arg)
        finally:
            forms.pop()

    def do_TJ(self, seq):
        if self.textstate.font is None and any(isinstance(item, bytes) and item.strip() for item in seq):
            self.drawing.unfonted += 1
        return super().do_TJ(seq)


# The turns that bring a character written in each direction (a quarter turn at a time,
# counterclockwise from left to right) upright, writing left to right.
_UPRIGHT = ((1, 0, 0, 1, 0, 0), (0, -1, 1, 0, 0, 0), (-1, 0, 0, -1, 0, 0), (0, 1, -1, 0, 0, 0))


class _Char(LTChar):
    def __init__(self, turn, *arguments):
        super().__init__(*arguments)
        self.turn = turn


class _Turned(LTLayoutContainer):
    """Characters written in one turned direction, laid out upright."""


class _Aggregator(PDFPageAggregator):
    def render_char(self, matrix, font, fontsize, scaling, rise, cid, ncs, graphicstate):
        # The direction the text is written in on the page: along the baseline, or down the
        # column for a font written top to bottom.
        a, b, c, d = matrix[:4]
        dx, dy = (-c, -d) if font.is_vertical() else (a, b)
        if abs(dx) >= abs(dy):
            turn = 0 if dx >= 0 else 2
        else:
            turn = 1 if dy > 0 else 3
        try:
            text = font.to_unichr(cid)
        except PDFUnicodeNotDefined:
            text = self.handle_undefined_char(font, cid)
        item = _Char(turn, mult_matrix(matrix, _UPRIGHT[turn]), font, fontsize, scaling, rise, text,
                     font.char_width(cid), font.char_disp(cid), ncs, graphicstate)
        self.cur_item.add(item)
        return item.adv

    def paint_path(self, gstate, stroke, fill, evenodd, path):
        pass  # text is all that is read

    def end_page(self, page):
        _separate_turns(self.cur_item)
        super().end_page(page)


def _separate_turns(container):
    """Moves each container's turned characters into a container of their own per direction."""
    kept, turned = [], {}
    for item in container:
        if isinstance(item, _Char) and item.turn:
            turned.setdefault(item.turn, []).append(item)
            continue
        if isinstance(item, LTLayoutContainer):
            _separate_turns(item)
        kept.append(item)
    for turn in sorted(turned):
        chars = turned[turn]
        group = _Turned((min(char.x0 for char in chars), min(char.y0 for char in chars),
                         max(char.x1 for char in chars), max(char.y1 for char in chars)))
        for char in chars:
            group.add(char)
        kept.append(group)
    container._objs = kept


def _layouts(path):
    """Each page's layout and the drawing that made it."""
    with open(path, "rb") as source:
        manager = PDFResourceManager(caching=True)
        device = _Aggregator(manager, laparams=LAParams(all_texts=True))
        interpreter = _Interpreter(manager, device)
        for page in PDFPage.get_pages(source, caching=True):
            interpreter.process_page(page)
            yield device.get_result(), interpreter.drawing


def pdf_pages(path):
    """Each page's text boxes, in the layout's order. Text inside a page's figures (form objects,
    which print-to-PDF and stamping tools write) is laid out as the page's own is, so that its
    lines stay lines; a page that draws characters and yields no text is a failure, never an
    empty page, and so is a document in which no page was found."""
    number = 0
    layouts = _layouts(path)
    while True:
        number += 1
        try:
            layout, drawing = next(layouts)
        except StopIteration:
            if number == 1:
                raise UnreadablePage("no page of the document could be read") from None
            return
        except UnreadablePage as failure:
            raise UnreadablePage("page %d: %s" % (number, failure)) from None
        boxes, stray = [], drawing.unfonted > 0
        stack = [layout]
        while stack:
            item = stack.pop()
            if isinstance(item, LTTextBox):
                boxes.append(item.get_text())
            elif isinstance(item, LTChar):
                stray = stray or bool(item.get_text().strip())
            elif isinstance(item, LTContainer):
                stack.extend(reversed(list(item)))
        if stray and not "".join(boxes).strip():
            raise UnreadablePage("page %d holds characters that could not be read as text" % number)
        yield boxes
