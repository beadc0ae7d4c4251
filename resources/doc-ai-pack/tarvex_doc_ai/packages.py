"""Office packages (the zip files of .docx and .xlsx) as their readers here read them.

A workbook saved as Strict Open XML names its namespaces and relationship types under
purl.oclc.org, where the spreadsheet library knows only the transitional names, and some writers
mark a shown sheet state="show" where the format's word is "visible": the library reads neither.
Such a workbook is read from a copy with those names mapped. The library also refuses styles that
spreadsheet programs open (a colour that is not aRGB hex, a fill pattern the format does not
name); a cell's text needs only their number formats, and a copy holds those alone. Any other
workbook is read as it is.
"""

import collections
import os
import posixpath
import re
import warnings
import zipfile
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import quoteattr

RELATIONSHIPS = "http://schemas.openxmlformats.org/package/2006/relationships"

# The parts read are bounded: a package whose parts unpack to more is handed over as it is.
MAX_PART_BYTES = 64 * 1024 * 1024
MAX_COPY_BYTES = 512 * 1024 * 1024


class Package(zipfile.ZipFile):
    """A package whose parts are found by name without case, as the format compares part names: a
    writer may store a part in another case than the names that point to it."""

    _folded = None

    def getinfo(self, name):
        try:
            return super().getinfo(name)
        except KeyError:
            if self._folded is None:
                self._folded = {}
                for item in self.infolist():
                    self._folded.setdefault(item.filename.lower(), item)
            found = self._folded.get(name.lower())
            if found is None:
                raise
            return found

    def holds(self, name):
        """The name the package stores the part `name` under, or None where it holds no such part."""
        try:
            return self.getinfo(name).filename
        except KeyError:
            return None


class EncryptedDocument(Exception):
    def __init__(self):
        super().__init__("the document is encrypted: it opens only with its password")


_COMPOUND_FILE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


def refuse_encrypted(path):
    """Fails with EncryptedDocument for an encrypted package: a compound file, not a zip, that holds
    the package encrypted beside its "EncryptionInfo"."""
    with open(path, "rb") as source:
        if source.read(len(_COMPOUND_FILE)) != _COMPOUND_FILE:
            return
    import mmap

    from xlrd.compdoc import CompDoc

    with (open(path, "rb") as source, mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ) as data,
          open(os.devnull, "w") as quiet):
        try:
            names = [entry.name for entry in CompDoc(data, logfile=quiet).dirlist]
        except Exception:  # a compound file this cannot read is the reader's to name
            return
    if "EncryptionInfo" in names:
        raise EncryptedDocument()


def main_part(archive, default):
    """The name of the package's main part, as its relationships give it."""
    try:
        with archive.open("_rels/.rels") as source:
            relationships = ElementTree.fromstring(source.read(MAX_PART_BYTES))
    except (KeyError, ElementTree.ParseError):
        return default
    for relationship in relationships.iter("{%s}Relationship" % RELATIONSHIPS):
        if relationship.get("Type", "").endswith("/officeDocument"):
            return relationship.get("Target", "").lstrip("/") or default
    return default


def read_main_part(archive, default):
    """The main part's name as the package stores it and its bytes, or None for a package whose
    parts unpack to more than the bounds."""
    info = archive.getinfo(main_part(archive, default))
    if info.file_size > MAX_PART_BYTES or sum(item.file_size for item in archive.infolist()) > MAX_COPY_BYTES:
        return None
    with archive.open(info) as source:
        data = source.read(MAX_PART_BYTES + 1)
    return None if len(data) > MAX_PART_BYTES else (info.filename, data)


def relationships_of(part):
    """The name of the part that holds the relationships of `part` ("" for the package's own)."""
    folder, _, base = part.rpartition("/")
    return posixpath.join(folder, "_rels", base + ".rels")


def relationship_targets(archive, part):
    """The parts the relationships of `part` ("" for the package's own) point to, by their ids;
    none where the package holds no such relationships within the bounds."""
    try:
        info = archive.getinfo(relationships_of(part))
        if info.file_size > MAX_PART_BYTES:
            return {}
        root = ElementTree.fromstring(archive.read(info))
    except (KeyError, ElementTree.ParseError):
        return {}
    targets = {}
    for relationship in root.iter("{%s}Relationship" % RELATIONSHIPS):
        target = relationship.get("Target", "")
        if relationship.get("TargetMode") == "External" or not target:
            continue
        targets[relationship.get("Id")] = posixpath.normpath(
            target.lstrip("/") if target.startswith("/") else posixpath.join(posixpath.dirname(part), target))
    return targets


def pointed_names(archive):
    """The parts stored in another case than the names that point to them, each with the name
    that points to it: a reader that finds a part only by its exact name finds it there. The
    names are the relationships' targets, followed from the package's own, and the content
    types'."""
    pointed, waiting = ["[Content_Types].xml"], collections.deque([""])
    seen = set(waiting)
    while waiting:
        part = waiting.popleft()
        pointed.append(relationships_of(part))
        for target in relationship_targets(archive, part).values():
            pointed.append(target)
            if target.lower() not in seen:
                seen.add(target.lower())
                waiting.append(target)
    try:
        types = ElementTree.fromstring(archive.read("[Content_Types].xml"))
        pointed.extend(element.get("PartName", "").lstrip("/") for element in types.iter()
                       if element.tag.endswith("}Override"))
    except (KeyError, ElementTree.ParseError):
        pass
    renamed = {}
    for name in pointed:
        stored = archive.holds(name)
        if stored is not None and stored != name:
            renamed.setdefault(stored, name)
    return renamed


def copy_package(archive, copy, replaced=None, mapped=None, renamed=None):
    """Writes `archive` to the path `copy`: a part named in `replaced` with the bytes given there,
    an XML part through `mapped` (chunks in, chunks out) when given, every other part as it is;
    each under the name `renamed` gives it, if any."""
    replaced = {archive.holds(name) or name: data for name, data in (replaced or {}).items()}
    renamed = renamed or {}
    with zipfile.ZipFile(copy, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as out:
        for item in archive.infolist():
            name = renamed.get(item.filename, item.filename)
            if item.filename in replaced or item.is_dir():
                out.writestr(name, replaced.get(item.filename, b""))
                continue
            with archive.open(item) as source, out.open(name, "w") as target:
                chunks = iter(lambda: source.read(1 << 20), b"")
                if mapped is not None and item.filename.endswith((".xml", ".rels")):
                    chunks = mapped(chunks)
                for chunk in chunks:
                    target.write(chunk)


STRICT = b"http://purl.oclc.org/ooxml/"
_STRICT_NAME = re.compile(rb"http://purl\.oclc\.org/ooxml/([A-Za-z]+)/([A-Za-z/]+)")
# The transitional names that are not the strict one with "2006/" put in.
_RENAMED = {b"extendedProperties": b"extended-properties", b"customProperties": b"custom-properties"}
_SHOWN = re.compile(rb"""(<(?:\w+:)?sheet\s[^<>]*?\bstate=)(["'])show\2""")


def _transitional(found):
    area, name = found.group(1), found.group(2)
    head, _, last = name.rpartition(b"/")
    name = (head + b"/" if head else b"") + _RENAMED.get(last, last)
    return b"http://schemas.openxmlformats.org/" + area + b"/2006/" + name


def strict_mapped(chunks):
    # A name never holds a quote or a "<": a chunk is mapped up to its last one, and the rest
    # waits for the next chunk.
    held = b""
    for chunk in chunks:
        held += chunk
        cut = max(held.rfind(b'"'), held.rfind(b"'"), held.rfind(b"<")) + 1
        if cut == 0 and len(held) < (4 << 20):
            continue
        ready, held = (held[:cut], held[cut:]) if cut else (held, b"")
        yield _STRICT_NAME.sub(_transitional, ready)
    if held:
        yield _STRICT_NAME.sub(_transitional, held)


STYLES = "xl/styles.xml"  # where the spreadsheet library reads a workbook's styles
SHEET_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def _reduced_styles(data):
    """A styles part holding only what a cell's text needs, each cell style's number format, in
    place of one the library refuses for what the text does not need (a colour that is not aRGB
    hex, a fill pattern the format does not name)."""
    main = "{%s}" % SHEET_MAIN
    formats, styles = [], []
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError:
        root = None  # no number format can be read: every cell shows a general number
    if root is not None:
        for number_format in root.iterfind("%snumFmts/%snumFmt" % (main, main)):
            number, code = number_format.get("numFmtId", ""), number_format.get("formatCode")
            if number.isdigit() and code is not None:
                formats.append('<numFmt numFmtId="%d" formatCode=%s/>' % (int(number), quoteattr(code)))
        for style in root.iterfind("%scellXfs/%sxf" % (main, main)):
            number = style.get("numFmtId", "")
            styles.append('<xf numFmtId="%d" fontId="0" fillId="0" borderId="0" xfId="0"/>'
                          % (int(number) if number.isdigit() else 0))
    styles = styles or ['<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>']
    return ('<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="%s"><numFmts count="%d">%s</numFmts>'
            '<fonts count="1"><font/></fonts><fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
            '<borders count="1"><border/></borders>'
            '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
            '<cellXfs count="%d">%s</cellXfs>'
            '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>'
            % (SHEET_MAIN, len(formats), "".join(formats), len(styles), "".join(styles))).encode("utf-8")


def _readable_styles(archive, strict):
    """The styles part to read in place of the workbook's, or None where the library reads the
    workbook's own."""
    try:
        info = archive.getinfo(STYLES)
    except KeyError:
        return None
    if info.file_size > MAX_PART_BYTES:
        return None
    data = archive.read(info)
    if strict:
        data = b"".join(strict_mapped([data]))
    from openpyxl.styles.stylesheet import Stylesheet
    from openpyxl.xml.functions import fromstring

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            Stylesheet.from_tree(fromstring(data))
        return None
    except Exception:  # whatever the library refuses in the styles, a cell's text does not need
        return _reduced_styles(data)


def readable_workbook(path, directory):
    """The path of the workbook to read: `path` itself, or a copy in `directory` that the library
    reads: in the names it knows, with a sheet's state in the format's word, and with styles it
    does not refuse. An encrypted workbook fails in words that say so."""
    refuse_encrypted(path)
    try:
        with Package(path) as archive:
            main = read_main_part(archive, "xl/workbook.xml")
            if main is None:
                return path
            name, data = main
            strict = STRICT in data
            if strict:
                data = b"".join(strict_mapped([data]))
            shown = _SHOWN.sub(rb"\1\2visible\2", data)
            replaced = {name: shown} if strict or shown != data else {}
            styles = _readable_styles(archive, strict)
            if styles is not None:
                replaced[STYLES] = styles
            if not replaced:
                return path
            copy = os.path.join(directory, "workbook.xlsx")
            copy_package(archive, copy, replaced, strict_mapped if strict else None)
            return copy
    except (zipfile.BadZipFile, KeyError):
        # Not a package this can map: the reader says what it makes of it.
        return path
