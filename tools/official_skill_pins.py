#!/usr/bin/env python3
"""Measures the pinned folders of the official skill catalogue.

For each source of src/skills/catalog/official_catalog.cpp this takes the repository's archive
at the pinned commit, takes each catalogue folder out of it the way the installer does (the
archive's top folder skipped, only entries under the row's path kept; a link or special file
inside the folder is an error), and computes the folder digest the installer checks: SHA-256
over "tarvex-pi-skill-directory-v1", a zero byte, the total size as a little-endian u64 and, per
file in path order, its relative path, a zero byte, its size as a little-endian u64 and its
bytes.

    tools/official_skill_pins.py                   print "id digest" per row
    tools/official_skill_pins.py --write           also replace each row's digest in the catalogue
    tools/official_skill_pins.py --archive SOURCE=FILE ...
                                                   read SOURCE's archive from FILE
    tools/official_skill_pins.py --catalog FILE    measure another catalogue file

Without --archive a source's archive is downloaded from the code-hosting service's REST API; a
token in GITHUB_TOKEN is sent only to raise its rate limit. The service's archive of a commit is
what `git archive` makes of it, so a local clone serves as well:

    git archive --format=tar.gz --prefix=top/ COMMIT > source.tar.gz

An archive must record the pinned commit (both write it into the archive's global header).
Every row that cannot be measured is reported on stderr and the others are still measured;
--write then gives such a row the `unpinned` digest, and the exit status is 1.
"""

import argparse
import hashlib
import io
import os
import pathlib
import re
import struct
import sys
import tarfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CATALOG = os.path.join(ROOT, "src", "skills", "catalog", "official_catalog.cpp")
API_BASE = "https://api.github.com"
LABEL = b"tarvex-pi-skill-directory-v1"
MAX_FILES = 512
MAX_BYTES = 20 * 1024 * 1024
MAX_FILE_BYTES = 2 * 1024 * 1024  # the skill store's own limit, met when the install records the folder
UNPINNED = "unpinned"

SOURCE_RE = re.compile(r'\{"([a-z-]+)",\s*"[^"]*",\s*"([^"]+)",\s*"[^"]*",\s*"[^"]*",\s*"([0-9a-f]{40})"')
ROW_RE = re.compile(r'\{"([a-z0-9-]+)", "[^"]*", "[^"]*", "[a-z]+", "([a-z-]+)", "([^"]+)", "[a-z0-9-]+", ([^}]+)\}')


class Unmeasurable(Exception):
    pass


def read_catalog(path):
    text = pathlib.Path(path).read_text(encoding="utf-8")
    sources = {m.group(1): (m.group(2), m.group(3)) for m in SOURCE_RE.finditer(text)}
    rows = [(m.group(1), m.group(2), m.group(3)) for m in ROW_RE.finditer(text)]
    return text, sources, rows


def download(repository, commit):
    request = urllib.request.Request(f"{API_BASE}/repos/{repository}/tarball/{commit}",
                                     headers={"User-Agent": "Tarvex official skill installer"})
    token = os.environ.get("GITHUB_TOKEN")
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(request, timeout=90) as response:
            return response.read()
    except OSError as error:
        raise Unmeasurable(f"the archive of {repository} at {commit} could not be downloaded: {error}")


def local_archive(path, commit):
    try:
        data = pathlib.Path(path).read_bytes()
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            tar.next()  # the global header, where there is one, is read with the first entry
            recorded = tar.pax_headers.get("comment")
    except (OSError, tarfile.TarError) as error:
        raise Unmeasurable(f"{path} is no readable archive: {error}")
    if recorded != commit:
        raise Unmeasurable(f"{path} records commit {recorded}, not the pinned {commit}")
    return data


def source_archive(local_path, repository, commit):
    try:
        return local_archive(local_path, commit) if local_path else download(repository, commit)
    except Unmeasurable as error:
        return error  # each row of the source is reported with it


def folder_files(archive, path):
    prefix = path.split("/")
    files = {}
    found = False
    try:
        with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
            for member in tar:
                parts = member.name.split("/")
                if parts[0] in ("", ".", ".."):
                    continue
                parts = [p for p in parts[1:] if p not in ("", ".")]
                if len(parts) < len(prefix) or parts[:len(prefix)] != prefix:
                    continue
                rest = parts[len(prefix):]
                if ".." in rest:
                    raise Unmeasurable(f"unsafe path in the archive: {member.name}")
                found = True
                if member.isdir():
                    continue
                if not rest:
                    raise Unmeasurable(f"the skill folder is no folder: {member.name}")
                if not member.isreg():
                    raise Unmeasurable(f"unsupported entry in the skill folder: {member.name}")
                files["/".join(rest)] = tar.extractfile(member).read()
    except tarfile.TarError as error:
        raise Unmeasurable(f"the archive cannot be read: {error}")
    if not found:
        raise Unmeasurable(f"the archive holds no folder {path}")
    return files


def digest(files):
    if "SKILL.md" not in files:
        raise Unmeasurable("the folder holds no SKILL.md")
    if len(files) > MAX_FILES or sum(len(b) for b in files.values()) > MAX_BYTES:
        raise Unmeasurable("the folder passes the installer's limits")
    if any(len(b) > MAX_FILE_BYTES for b in files.values()):
        raise Unmeasurable("a file of the folder passes the skill store's 2 MiB limit")
    ordered = sorted(files.items(), key=lambda item: [part.encode() for part in item[0].split("/")])
    hash = hashlib.sha256()
    hash.update(LABEL + b"\0")
    hash.update(struct.pack("<Q", sum(len(b) for b in files.values())))
    for relative, data in ordered:
        hash.update(relative.encode() + b"\0")
        hash.update(struct.pack("<Q", len(data)))
        hash.update(data)
    return hash.hexdigest()


def main():
    parser = argparse.ArgumentParser(description="Measures the pinned folders of the official skill catalogue.")
    parser.add_argument("--write", action="store_true", help="replace each row's digest in the catalogue")
    parser.add_argument("--catalog", default=CATALOG, help="the catalogue source file")
    parser.add_argument("--archive", action="append", default=[], metavar="SOURCE=FILE",
                        help="a local archive of SOURCE at its pinned commit")
    options = parser.parse_args()
    local = {}
    for given in options.archive:
        source, _, path = given.partition("=")
        if not path:
            parser.error(f"--archive wants SOURCE=FILE, not {given}")
        local[source] = path

    text, sources, rows = read_catalog(options.catalog)
    archives = {}
    measured = {}
    bad = 0
    for row_id, source, path in rows:
        try:
            if source not in sources:
                raise Unmeasurable(f"the catalogue has no source {source}")
            repository, commit = sources[source]
            if source not in archives:
                archives[source] = source_archive(local.get(source), repository, commit)
            if isinstance(archives[source], Unmeasurable):
                raise archives[source]
            measured[row_id] = digest(folder_files(archives[source], path))
            print(row_id, measured[row_id])
        except Unmeasurable as error:
            print(f"{row_id}: {error}", file=sys.stderr)
            bad += 1
    if options.write:
        def replace(match):
            pin = '"' + measured[match.group(1)] + '"' if match.group(1) in measured else UNPINNED
            return match.group(0)[:match.start(4) - match.start(0)] + pin + "}"
        pathlib.Path(options.catalog).write_text(ROW_RE.sub(replace, text), encoding="utf-8")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
