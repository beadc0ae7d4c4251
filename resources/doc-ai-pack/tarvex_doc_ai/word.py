"""A Word document's text that the converter's reader would drop, put where the reader reads it.

pandoc's reader reads no text box, no simple field and no custom-XML, direction or ruby
wrapper: what they hold vanishes without a word.
Here a copy of the document is written with that text in plain paragraphs and runs at the same
place, and the converter is handed the copy:

- a text box's paragraphs follow the paragraph that anchors the box (a box written both as
  DrawingML and as its VML fallback is read once, from the DrawingML);
- a simple field becomes the complex field of the same instruction, which the reader reads (its
  result, or its link);
- custom-XML and direction wrappers give way to what they hold;
- a ruby's base text stays, its reading aid does not;
- a run holding a picture, a drawing, an object, a field's mark or instruction or a note's
  reference beside its text is split so that each of those stands in a run of its own: the reader
  takes such a run for that one thing and drops the rest of it;
- a body, or a part beside it (its styles, numbering or notes), whose namespaces are bound to
  other prefixes than the reader's (as ElementTree writes them, "ns0:") is written with the
  reader's;
- a document saved as Strict Open XML is read in the transitional names.

Headers, footers and comments stay out: they are not the document's body.
"""

import copy
import io
import os
import re
import zipfile
import xml.etree.ElementTree as ElementTree

from .packages import MAX_PART_BYTES, STRICT, copy_package, read_main_part, strict_mapped

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
MC = "http://schemas.openxmlformats.org/markup-compatibility/2006"

# The reader finds an element by the namespace the document binds to the prefix it expects ("w"
# for the body): a body written with other prefixes (ElementTree writes "ns0") reads as nothing.
# Its copy is written with these.
PREFIXES = {
    W: "w",
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships": "r",
    "http://schemas.openxmlformats.org/officeDocument/2006/math": "m",
    "http://schemas.openxmlformats.org/drawingml/2006/main": "a",
    "http://schemas.openxmlformats.org/drawingml/2006/picture": "pic",
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing": "wp",
    MC: "mc",
    "urn:schemas-microsoft-com:vml": "v",
    "urn:schemas-microsoft-com:office:office": "o",
    "http://schemas.microsoft.com/office/word/2010/wordprocessingShape": "wps",
    "http://schemas.microsoft.com/office/word/2010/wordml": "w14",
}


def _w(name):
    return "{%s}%s" % (W, name)


P, R, T = _w("p"), _w("r"), _w("t")
TEXT_BOX = _w("txbxContent")
ALTERNATE, CHOICE, FALLBACK = "{%s}AlternateContent" % MC, "{%s}Choice" % MC, "{%s}Fallback" % MC
CUSTOM_XML, CUSTOM_XML_PROPERTIES = _w("customXml"), _w("customXmlPr")
WRAPPERS = {_w("dir"), _w("bdo")}
FIELD, FIELD_DATA, FIELD_CHAR, INSTRUCTION = _w("fldSimple"), _w("fldData"), _w("fldChar"), _w("instrText")
RUBY, RUBY_BASE = _w("ruby"), _w("rubyBase")
RUN_PROPERTIES = _w("rPr")
# What the reader reads as the whole of the run that holds it.
ALONE_IN_RUN = {_w("drawing"), _w("pict"), _w("object"), ALTERNATE, FIELD_CHAR, INSTRUCTION, _w("footnoteReference"),
                _w("endnoteReference")}
SPACE = "{http://www.w3.org/XML/1998/namespace}space"


def _boxes(paragraph):
    """The text boxes a paragraph anchors, in order: for each, the contents to read and every
    copy of it to take out of the paragraph, as (holder, content) pairs."""
    found = []
    stack = [(paragraph, child) for child in reversed(list(paragraph))]
    while stack:
        holder, element = stack.pop()
        if element.tag == TEXT_BOX:
            found.append(([element], [(holder, element)]))
        elif element.tag == ALTERNATE:
            branches = [[], []]
            for branch in element:
                if branch.tag in (CHOICE, FALLBACK):
                    side = branches[0] if branch.tag == CHOICE else branches[1]
                    side.extend(_boxes_within(branch))
            copies = branches[0] + branches[1]
            if copies:
                chosen = branches[0] or branches[1]
                found.append(([content for _, content in chosen], copies))
        else:
            stack.extend((element, child) for child in reversed(list(element)))
    return found


def _boxes_within(element):
    """Every outermost text box under `element`, as (holder, content) pairs."""
    found = []
    stack = [(element, child) for child in reversed(list(element))]
    while stack:
        holder, child = stack.pop()
        if child.tag == TEXT_BOX:
            found.append((holder, child))
        else:
            stack.extend((child, grandchild) for grandchild in reversed(list(child)))
    return found


def _run(*children):
    run = ElementTree.Element(R)
    run.extend(children)
    return run


def _field_char(kind):
    return _run(ElementTree.Element(FIELD_CHAR, {_w("fldCharType"): kind}))


def _split_run(run):
    """The runs that take `run`'s place so that each content the reader reads as a whole run
    stands alone, the others staying together in order, each run with the properties of `run`;
    None where it needs no split."""
    contents = [child for child in run if child.tag != RUN_PROPERTIES]
    if len(contents) < 2 or not any(child.tag in ALONE_IN_RUN for child in contents):
        return None
    properties = run.find(RUN_PROPERTIES)
    groups = []
    for child in contents:
        if child.tag in ALONE_IN_RUN or not groups or groups[-1][-1].tag in ALONE_IN_RUN:
            groups.append([])
        groups[-1].append(child)
    runs = []
    for group in groups:
        part = ElementTree.Element(run.tag, run.attrib)
        if properties is not None:
            part.append(copy.deepcopy(properties))
        part.extend(group)
        runs.append(part)
    return runs


def _complex_field(field):
    instruction = ElementTree.Element(INSTRUCTION, {SPACE: "preserve"})
    instruction.text = field.get(_w("instr"), "")
    result = [child for child in field if child.tag != FIELD_DATA]
    return [_field_char("begin"), _run(instruction), _field_char("separate")] + result + [_field_char("end")]


class Mender:
    def __init__(self):
        self.changed = False

    def mend_children(self, element):
        children = []
        for child in element:
            children.extend(self.mended(child))
        element[:] = children

    def mended(self, element):
        """What takes `element`'s place: itself mended, or what it held."""
        tag = element.tag
        if tag == CUSTOM_XML or tag in WRAPPERS:
            self.changed = True
            return self.all_mended([child for child in element if child.tag != CUSTOM_XML_PROPERTIES])
        if tag == FIELD:
            self.changed = True
            return self.all_mended(_complex_field(element))
        if tag == RUBY:
            self.changed = True
            base = element.find(RUBY_BASE)
            text = ElementTree.Element(T, {SPACE: "preserve"})
            text.text = "" if base is None else "".join(t.text or "" for t in base.iter(T))
            return [text]
        lifted = []
        if tag == P:
            for contents, copies in _boxes(element):
                self.changed = True
                for holder, content in copies:
                    holder.remove(content)
                for content in contents:
                    lifted.extend(content)
        self.mend_children(element)
        if tag == R:
            split = _split_run(element)
            if split is not None:
                self.changed = True
                return split
        return [element] + self.all_mended(lifted)

    def all_mended(self, elements):
        out = []
        for element in elements:
            out.extend(self.mended(element))
        return out


# The elements mended, by name whatever their prefix: a document without any is handed over as
# it is, unparsed.
_MENDED = re.compile(rb"<(?:[\w.-]+:)?(?:txbxContent|fldSimple|customXml|dir|bdo|ruby|drawing|pict|object|"
                     rb"AlternateContent|fldChar|instrText|footnoteReference|endnoteReference)[\s/>]")


def _parse(data):
    """The document's tree and its prefixes, so that the copy is written with the ones it was
    read with; no prefixes when one of them stands for two namespaces."""
    prefixes, root = {}, None
    for event, item in ElementTree.iterparse(io.BytesIO(data), events=("start", "start-ns")):
        if event == "start-ns":
            prefix, uri = item
            if prefixes.setdefault(prefix, uri) != uri:
                return None, None
        elif root is None:
            root = item
    return root, prefixes


def _misnamed(data):
    """Whether the document's root binds the body's namespace to prefixes other than "w" only. The
    other namespaces are written with the reader's prefixes once a copy is made, but alone they
    make none: Word's own older files bind some of them to prefixes of their own."""
    prefixes = set()
    for event, item in ElementTree.iterparse(io.BytesIO(data), events=("start", "start-ns")):
        if event == "start":
            break
        if item[1] == W:
            prefixes.add(item[0])
    return bool(prefixes) and "w" not in prefixes


def _written(root, prefixes):
    """The tree's XML, with the prefixes it was read with and the reader's for its namespaces."""
    for prefix, uri in prefixes.items():
        # The copy keeps the document's own prefixes; an empty or generated-looking one is left
        # to the writer.
        if prefix and not re.fullmatch(r"ns\d+", prefix):
            ElementTree.register_namespace(prefix, uri)
    for uri, prefix in PREFIXES.items():
        ElementTree.register_namespace(prefix, uri)
    return ElementTree.tostring(root, encoding="UTF-8", xml_declaration=True)


def _mended_body(data):
    """The main part mended, or None where it needs nothing."""
    misnamed = _misnamed(data)
    if not misnamed and not _MENDED.search(data):
        return None
    root, prefixes = _parse(data)
    if root is None:
        return None
    mender = Mender()
    mender.mend_children(root)
    if not mender.changed and not misnamed:
        return None
    return _written(root, prefixes)


def _renamed_parts(archive, main, strict):
    """The parts beside the main one (styles, numbering, notes) whose namespaces are bound to other
    prefixes than the reader's, written with the reader's: the reader finds a style by its "w:"
    name, and a heading's style lost is a heading lost."""
    folder = main.rpartition("/")[0] + "/"
    renamed = {}
    for item in archive.infolist():
        name = item.filename
        if (name == main or not name.startswith(folder) or "/" in name[len(folder):] or not name.endswith(".xml")
                or item.file_size > MAX_PART_BYTES):
            continue
        data = archive.read(item)
        if strict:
            data = b"".join(strict_mapped([data]))
        try:
            if not _misnamed(data):
                continue
            root, prefixes = _parse(data)
        except (ElementTree.ParseError, RecursionError):
            continue  # a part the reader cannot read either: the body is still mended
        if root is not None:
            renamed[name] = _written(root, prefixes)
    return renamed


def mended_document(path, directory):
    """The path of the document to convert: `path` itself, or a mended copy in `directory`. A
    document saved as Strict Open XML, which names its namespaces and relationship types under
    purl.oclc.org, is read in the transitional names the reader knows, as a workbook is."""
    try:
        with zipfile.ZipFile(path) as archive:
            main = read_main_part(archive, "word/document.xml")
            if main is None:
                return path
            name, data = main
            strict = STRICT in data
            if strict:
                data = b"".join(strict_mapped([data]))
            replaced = _renamed_parts(archive, name, strict)
            body = _mended_body(data)
            if body is not None or strict:
                replaced[name] = data if body is None else body
            if not replaced:
                return path
            copy = os.path.join(directory, "document.docx")
            copy_package(archive, copy, replaced, strict_mapped if strict else None)
            return copy
    except (zipfile.BadZipFile, KeyError, ElementTree.ParseError, RecursionError):
        # Not a package this can mend: the converter says what it makes of it.
        return path
