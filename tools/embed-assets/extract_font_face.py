#!/usr/bin/python3
"""Writes one face of a font collection as a font file of its own:
    extract_font_face.py COLLECTION FAMILY OUTPUT
COLLECTION is an OpenType collection (.ttc), FAMILY the family name of the face to take (name
ID 1, as in "Noto Sans CJK SC"), OUTPUT the font file to write. The face's tables are copied as
they are and its own timestamp is kept, so the same collection always gives the same bytes. Run by Debian's own Python, whose fontTools
comes from python3-fonttools.
"""
import os
import sys

from fontTools.ttLib import TTCollection


def main(collection_path, family, output):
    collection = TTCollection(collection_path, lazy=True)
    faces = [face for face in collection.fonts if face["name"].getDebugName(1) == family]
    if len(faces) != 1:
        names = ", ".join(str(face["name"].getDebugName(1)) for face in collection.fonts)
        sys.exit(f"extract_font_face: {collection_path} has {len(faces)} faces named {family!r} (it has: {names})")
    face = faces[0]
    face.recalcTimestamp = False
    temporary = output + ".tmp"
    os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
    face.save(temporary, reorderTables=False)
    os.replace(temporary, output)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: extract_font_face.py COLLECTION FAMILY OUTPUT")
    main(*sys.argv[1:])
