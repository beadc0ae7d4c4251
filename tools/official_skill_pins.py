#!/usr/bin/env python3
"""Measures the pinned folders of the official skill catalogue.

For each source of src/skills/catalog/official_catalog.cpp this downloads the repository's
archive at the pinned commit from the code-hosting service's REST API, takes each catalogue
folder out of it the way the installer does (the archive's top folder skipped, only entries
under the row's path kept; a link or special file inside the folder is an error), and computes
the folder digest the installer checks: SHA-256 over "tarvex-pi-skill-directory-v1", a zero
byte, the total size as a little-endian u64 and, per file in path order, its relative path, a
zero byte, its size as a little-endian u64 and its bytes.

    tools/official_skill_pins.py            print "id digest" per row
    tools/official_skill_pins.py --write    also replace each row's digest in the catalogue

Run it where the service is reachable; it needs nothing beyond the Python standard library. A
token in GITHUB_TOKEN is sent only to raise the service's rate limit.
"""

import hashlib
import io
import os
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

SOURCE_RE = re.compile(r'\{"([a-z-]+)",\s*"[^"]*",\s*"([^"]+)",\s*"[^"]*",\s*"[^"]*",\s*"([0-9a-f]{40})"')
ROW_RE = re.compile(r'\{"([a-z0-9-]+)", "[^"]*", "[^"]*", "[a-z]+", "([a-z-]+)", "([^"]+)", "[a-z0-9-]+", ([^}]+)\}')


def read_catalog():
    text = open(CATALOG, encoding="utf-8").read()
    sources = {m.group(1): (m.group(2), m.group(3)) for m in SOURCE_RE.finditer(text)}
    rows = [(m.group(1), m.group(2), m.group(3)) for m in ROW_RE.finditer(text)]
    return text, sources, rows


def download(repository, commit):
    request = urllib.request.Request(f"{API_BASE}/repos/{repository}/tarball/{commit}",
                                     headers={"User-Agent": "Tarvex official skill installer"})
    token = os.environ.get("GITHUB_TOKEN")
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    with urllib.request.urlopen(request, timeout=90) as response:
        return response.read()


def folder_files(archive, path):
    prefix = path.split("/")
    files = {}
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        for member in tar:
            parts = [p for p in member.name.split("/") if p not in ("", ".")]
            if len(parts) <= len(prefix) or parts[1:1 + len(prefix)] != prefix:
                continue
            rest = parts[1 + len(prefix):]
            if ".." in rest:
                raise SystemExit(f"unsafe path in the archive: {member.name}")
            if member.isdir():
                continue
            if not member.isreg():
                raise SystemExit(f"unsupported entry in the skill folder: {member.name}")
            files["/".join(rest)] = tar.extractfile(member).read()
    return files


def digest(files):
    if "SKILL.md" not in files:
        raise SystemExit("the folder holds no SKILL.md")
    if len(files) > MAX_FILES or sum(len(b) for b in files.values()) > MAX_BYTES:
        raise SystemExit("the folder passes the installer's limits")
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
    text, sources, rows = read_catalog()
    archives = {}
    measured = {}
    for row_id, source, path in rows:
        repository, commit = sources[source]
        if source not in archives:
            archives[source] = download(repository, commit)
        measured[row_id] = digest(folder_files(archives[source], path))
        print(row_id, measured[row_id])
    if "--write" in sys.argv[1:]:
        def replace(match):
            return match.group(0).replace(match.group(4), '"' + measured[match.group(1)] + '"')
        open(CATALOG, "w", encoding="utf-8").write(ROW_RE.sub(replace, text))


if __name__ == "__main__":
    main()
