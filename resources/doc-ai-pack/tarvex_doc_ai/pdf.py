"""A PDF's text, page by page, as pdfminer lays it out, with what its content reader would lose
put back.

The content reader ends a token only where a delimiter follows it, so a stream's last operator,
written right before "endstream" (as reportlab and hand-made files write it), was never run: a
page drawn by a last "/Fm1 Do" came out empty, a last "(World) Tj" lost its word. Each content
stream is read here with a line break after it, as if the next stream or the end followed it.
A form that draws itself, or two that draw each other, would recurse until Python gives up: a
form already being drawn is not drawn again, and forms nested deeper than any writer nests them
fail the page in words.
"""

from pdfminer.converter import PDFPageAggregator
from pdfminer.layout import LAParams, LTChar, LTContainer, LTTextBox
from pdfminer.pdfinterp import PDFPageInterpreter, PDFResourceManager
from pdfminer.pdfpage import PDFPage
from pdfminer.pdftypes import PDFStream, stream_value
from pdfminer.psparser import literal_name

# Deeper than any writer nests forms, well inside Python's own recursion limit (each form costs
# the interpreter a few frames).
MAX_FORM_DEPTH = 64


class UnreadablePage(Exception):
    pass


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
        super().process_page(page)

    def execute(self, streams):
        # Each stream's own bytes and a line break, so that its last operator is read.
        delimited = []
        for stream in streams:
            stream = stream_value(stream)
            delimited.append(PDFStream({}, stream.get_data() + b"\n"))
        super().execute(delimited)

    def do_Do(self, xobjid_arg):
        xobj = self.xobjmap.get(literal_name(xobjid_arg))
        if xobj is None:
            return super().do_Do(xobjid_arg)
        xobj = stream_value(xobj)
        key = id(xobj) if xobj.objid is None else (xobj.objid, xobj.genno)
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


def _layouts(path):
    """Each page's layout and the drawing that made it."""
    with open(path, "rb") as source:
        manager = PDFResourceManager(caching=True)
        device = PDFPageAggregator(manager, laparams=LAParams(all_texts=True))
        interpreter = _Interpreter(manager, device)
        for page in PDFPage.get_pages(source, caching=True):
            interpreter.process_page(page)
            yield device.get_result(), interpreter.drawing


def pdf_pages(path):
    """Each page's text boxes, in the layout's order. Text inside a page's figures (form objects,
    which print-to-PDF and stamping tools write) is laid out as the page's own is, so that its
    lines stay lines; a page that draws characters and yields no text is a failure, never an
    empty page."""
    number = 0
    layouts = _layouts(path)
    while True:
        number += 1
        try:
            layout, drawing = next(layouts)
        except StopIteration:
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
