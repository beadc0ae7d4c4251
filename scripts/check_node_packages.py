#!/usr/bin/env python3
"""Checks that `npm ci` installed every package of a lock that this machine needs:
    check_node_packages.py FOLDER NODE
FOLDER holds package-lock.json and node_modules. Each package the lock lists for linux, x64 and
glibc (optional ones included) must be in node_modules at its pinned version, and NODE (the Node
that will run them) must load every native module of the platform's own packages. npm skips an
optional package whose engines or platform it thinks unmet and says so only in its verbose log,
so a skipped native package would otherwise show only when the runtime first loads it.
"""
import json
import os
import subprocess
import sys

PLATFORM = {"os": "linux", "cpu": "x64", "libc": "glibc"}


def applies(entry):
    for field, ours in PLATFORM.items():
        wanted = entry.get(field)
        if wanted is None:
            continue
        if isinstance(wanted, str):
            wanted = [wanted]
        allowed = [w for w in wanted if not w.startswith("!")]
        if "!" + ours in wanted or (allowed and ours not in allowed):
            return False
    return True


# Loads each file given with process.dlopen, as require() does for a .node file.
DLOPEN = """
for (const file of process.argv.slice(1)) {
  try { process.dlopen({ exports: {} }, file); }
  catch (e) { console.error(file + ": " + e.message); process.exitCode = 1; }
}
"""


def main():
    folder, node = sys.argv[1:3]
    packages = json.load(open(os.path.join(folder, "package-lock.json")))["packages"]
    missing = []
    native = []
    for path, entry in packages.items():
        if not path or entry.get("link") or entry.get("dev") or not applies(entry):
            continue
        try:
            installed = json.load(open(os.path.join(folder, path, "package.json")))["version"]
        except (OSError, ValueError, KeyError):
            installed = None
        if installed != entry.get("version"):
            missing.append(f"{path} {entry.get('version')} (installed: {installed or 'none'})")
        elif any(field in entry for field in PLATFORM):
            for parent, _, files in os.walk(os.path.join(folder, path)):
                native += [os.path.abspath(os.path.join(parent, f)) for f in files if f.endswith(".node")]
    if missing:
        print("npm did not install, or installed another version of:", *missing, sep="\n  ", file=sys.stderr)
        return 1
    env = {"PATH": "/usr/bin:/bin", "HOME": folder}
    if native and subprocess.run([node, "-e", DLOPEN, *sorted(native)], env=env).returncode != 0:
        print("the native modules above do not load with", node, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
