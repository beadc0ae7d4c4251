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
- a carriage return (<w:cr/>) is the line break it shows, where the reader reads none;
- an embedded document (<w:altChunk>) that is a Word document, a web page or a plain text is read
  where it stands; one in any other form is a line that names it;
- a document saved as Strict Open XML is read in the transitional names.

Every part that holds runs (the body, its notes, headers, footers and comments) is mended alike,
though the reader keeps headers, footers and comments out of the text: they are not the body. A
part stored in another case than the names that point to it is stored in those names, as the
reader finds a part by its exact name.
"""

import copy
import io
import os
import posixpath
import re
import subprocess
import zipfile
import xml.etree.ElementTree as ElementTree

from .packages import (MAX_PART_BYTES, STRICT, Package, copy_package, pointed_names, read_main_part, refuse_encrypted,
                       relationship_targets, strict_mapped)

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
BODY, SECTION = _w("body"), _w("sectPr")
BREAK, CARRIAGE_RETURN = _w("br"), _w("cr")
EMBEDDED = _w("altChunk")
RELATIONSHIP_ID = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id"
# The parts beside the body that hold runs of their own: notes, headers, footers and comments.
RUN_PARTS = {_w("footnotes"), _w("endnotes"), _w("hdr"), _w("ftr"), _w("comments")}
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
    """Mends a part's tree; `embedded(identifier)` gives the blocks that take the place of the
    embedded document of that relationship."""

    def __init__(self, embedded):
        self.changed = False
        self.embedded = embedded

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
        if tag == CARRIAGE_RETURN:
            self.changed = True
            return [ElementTree.Element(BREAK)]
        if tag == EMBEDDED:
            self.changed = True
            return self.embedded(element.get(RELATIONSHIP_ID, ""))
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
                     rb"AlternateContent|fldChar|instrText|footnoteReference|endnoteReference|cr|altChunk)[\s/>]")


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


def _root_tag(data):
    for _, element in ElementTree.iterparse(io.BytesIO(data), events=("start",)):
        return element.tag
    return None


def _mended_part(data, embedded, runs=True):
    """The part mended, or None where it needs nothing: what it holds where it holds runs
    (`runs`), and its prefixes where they are others than the reader's."""
    misnamed = _misnamed(data)
    if not misnamed and not (runs and _MENDED.search(data)):
        return None
    root, prefixes = _parse(data)
    if root is None:
        return None
    mender = Mender(embedded)
    if runs:
        mender.mend_children(root)
    if not mender.changed and not misnamed:
        return None
    return _written(root, prefixes)


def _paragraph(text):
    run = _run(ElementTree.Element(T, {SPACE: "preserve"}))
    run[0].text = text
    paragraph = ElementTree.Element(P)
    paragraph.append(run)
    return paragraph


def _read_part(archive, name):
    """The bytes of the part `name`, or None where the package holds none within the bounds."""
    try:
        info = archive.getinfo(name)
    except KeyError:
        return None
    return None if info.file_size > MAX_PART_BYTES else archive.read(info)


def _content_types(archive):
    """The package's content types by part name (lower case), and by extension."""
    data = _read_part(archive, "[Content_Types].xml")
    parts, extensions = {}, {}
    if data is not None:
        for element in ElementTree.fromstring(data).iter():
            if element.tag.endswith("}Override"):
                parts[element.get("PartName", "").lstrip("/").lower()] = element.get("ContentType", "")
            elif element.tag.endswith("}Default"):
                extensions[element.get("Extension", "").lower()] = element.get("ContentType", "")
    return parts, extensions


HTML_TYPES = {"text/html", "application/xhtml+xml"}
TEXT_TYPE = "text/plain"


def _embedded_documents(archive, part, directory):
    """For the part `part` of `archive`: the blocks that take the place of the embedded document
    of a relationship, by its id. A Word document is its body, a web page the body pandoc writes
    of it, a plain text a paragraph for each line; a document in any other form, or one the
    package does not hold, is a paragraph that names it."""
    targets = None  # read at the first embedded document, as most parts hold none

    def blocks(identifier):
        nonlocal targets
        if targets is None:
            targets = relationship_targets(archive, part)
        target = targets.get(identifier) if identifier else None
        data = None if target is None else _read_part(archive, target)
        if data is not None:
            parts, extensions = _content_types(archive)
            kind = parts.get(target.lower()) or extensions.get(target.rpartition(".")[2].lower(), "")
            kind = kind.split(";")[0].strip().lower()
            try:
                if data.startswith(b"PK\x03\x04"):
                    with Package(io.BytesIO(data)) as embedded:
                        return _document_blocks(embedded, directory)
                if kind in HTML_TYPES:
                    return _web_page_blocks(data, directory)
                if kind == TEXT_TYPE:
                    text = data.decode("utf-8-sig", "replace")
                    return [_paragraph(line) for line in text.splitlines() if line.strip()]
            except (zipfile.BadZipFile, KeyError, ElementTree.ParseError, RecursionError, OSError):
                pass
        label = identifier if target is None else posixpath.basename(target)
        return [_paragraph("(an embedded document could not be read: %s)" % label)]

    return blocks


def _document_blocks(archive, directory):
    """The blocks of a Word document's body, mended, as they stand inside another document."""
    main = read_main_part(archive, "word/document.xml")
    if main is None:
        raise KeyError("the embedded document is larger than its bounds")
    name, data = main
    if STRICT in data:
        data = b"".join(strict_mapped([data]))
    root, _ = _parse(data)
    body = None if root is None else root.find(BODY)
    if body is None:
        raise KeyError("the embedded document holds no body")
    Mender(_embedded_documents(archive, name, directory)).mend_children(body)
    return [child for child in body if child.tag != SECTION]


def _web_page_blocks(data, directory):
    """The blocks of a web page, as pandoc writes it for a Word document."""
    converted = os.path.join(directory, "embedded.docx")
    made = subprocess.run(["/usr/bin/pandoc", "--from", "html", "--to", "docx", "--output", converted],
                          input=data, capture_output=True)
    if made.returncode != 0:
        raise OSError(made.stderr.decode("utf-8", "replace"))
    with Package(converted) as archive:
        return _document_blocks(archive, directory)


def _mended_parts(archive, main, strict, directory):
    """The parts beside the main one that need mending: those that hold runs (notes, headers,
    footers, comments) as the body is mended, and any part (styles, numbering) whose namespaces
    are bound to other prefixes than the reader's, written with the reader's: the reader finds a
    style by its "w:" name, and a heading's style lost is a heading lost."""
    folder = main.rpartition("/")[0] + "/"
    mended = {}
    for item in archive.infolist():
        name = item.filename
        if (name == main or not name.startswith(folder) or "/" in name[len(folder):] or not name.endswith(".xml")
                or item.file_size > MAX_PART_BYTES):
            continue
        data = archive.read(item)
        if strict:
            data = b"".join(strict_mapped([data]))
        try:
            part = _mended_part(data, _embedded_documents(archive, name, directory), _root_tag(data) in RUN_PARTS)
        except (ElementTree.ParseError, RecursionError):
            continue  # a part the reader cannot read either: the body is still mended
        if part is not None:
            mended[name] = part
    return mended


def mended_document(path, directory):
    """The path of the document to convert: `path` itself, or a mended copy in `directory`. A
    document saved as Strict Open XML, which names its namespaces and relationship types under
    purl.oclc.org, is read in the transitional names the reader knows, as a workbook is. An
    encrypted document fails in words that say so."""
    refuse_encrypted(path)
    try:
        with Package(path) as archive:
            main = read_main_part(archive, "word/document.xml")
            if main is None:
                return path
            name, data = main
            strict = STRICT in data
            if strict:
                data = b"".join(strict_mapped([data]))
            replaced = _mended_parts(archive, name, strict, directory)
            body = _mended_part(data, _embedded_documents(archive, name, directory))
            if body is not None or strict:
                replaced[name] = data if body is None else body
            # The reader finds a part by its exact name only.
            renamed = pointed_names(archive)
            if not replaced and not renamed:
                return path
            copy = os.path.join(directory, "document.docx")
            copy_package(archive, copy, replaced, strict_mapped if strict else None, renamed)
            return copy
    except (zipfile.BadZipFile, KeyError, ElementTree.ParseError, RecursionError):
        # Not a package this can mend: the converter says what it makes of it.
        return path
