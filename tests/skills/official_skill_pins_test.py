#!/usr/bin/env python3
"""tools/official_skill_pins.py over a catalogue and archives made here, archives shaped as the
code host and `git archive` make them (one top folder, the commit in the global header): every
row it can measure is measured, every row it cannot is named, and --write pins only what it
measured. A real pinned folder (tests/fixtures/official_skills) measures to the catalogue's own pin.

    official_skill_pins_test.py SOURCE_ROOT
"""

import io
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest

ROOT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(__file__)))
TOOL = os.path.join(ROOT, "tools", "official_skill_pins.py")
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "official_skills", "claude-office-skills")
REAL_CATALOG = os.path.join(ROOT, "src", "skills", "catalog", "official_catalog.cpp")
ONE = "1111111111111111111111111111111111111111"
TWO = "2222222222222222222222222222222222222222"
# skill_catalog_test.cpp pins the installer to this same value for the same folder.
GOOD_DIGEST = "35e530787c36b450ff70f40f2524682c6168f5cc959a4902b7a9c967a46a6506"


def archive(path, commit, files, links=()):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.PAX_FORMAT, pax_headers={"comment": commit}) as tar:
        top = tarfile.TarInfo("owner-repo-" + commit[:7])
        top.type = tarfile.DIRTYPE
        tar.addfile(top)
        for name, data in files.items():
            info = tarfile.TarInfo(top.name + "/" + name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        for name, target in links:
            info = tarfile.TarInfo(top.name + "/" + name)
            info.type = tarfile.SYMTYPE
            info.linkname = target
            tar.addfile(info)
    pathlib.Path(path).write_bytes(out.getvalue())


def row(row_id, source, path, digest="unpinned"):
    return f'    {{"{row_id}", "Name", "描述。", "document", "{source}", "{path}", "{row_id}", {digest}}},\n'


def real_pin(row_id):
    text = pathlib.Path(REAL_CATALOG).read_text(encoding="utf-8")
    return re.search(r'\{"' + row_id + r'", [^}]*, "([0-9a-f]{64})"\}', text).group(1)


class PinTool(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        self.catalog = os.path.join(self.dir, "catalog.cpp")
        stale = '"' + "ab" * 32 + '"'
        self.sources = (f'    {{"one", "One", "owner/one", "https://example.test/one", "MIT",\n     "{ONE}",\n'
                        f'     "https://example.test/one/commit/{ONE}", 1}},\n'
                        f'    {{"two", "Two", "owner/two", "https://example.test/two", "MIT", "{TWO}",\n'
                        f'     "https://example.test/two/commit/{TWO}", 2}},\n')
        pathlib.Path(self.catalog).write_text(
            "constexpr std::array<OfficialSkillSourceRow, 2> sources = {{\n" + self.sources + "}};\n"
            "constexpr std::array<OfficialSkillRow, 7> rows = {{\n" +
            row("good", "one", "skills/good") + row("real", "one", "report-generator") +
            row("nodoc", "one", "nodoc", stale) + row("missing", "one", "missing") +
            row("linked", "one", "linked") + row("climbs", "one", "climbs") + row("elsewhere", "two", "x", stale) +
            "}};\n", encoding="utf-8")
        real = {name: pathlib.Path(FIXTURE, name).read_bytes() for name in ("LICENSE", "report-generator/SKILL.md")}
        self.one = os.path.join(self.dir, "one.tar.gz")
        archive(self.one, ONE, {
            "skills/good/SKILL.md": b"---\nname: good\n---\nhello\n", "skills/good/a/b": b"1", "skills/good/a-b": b"2",
            "skills/good/scripts/run.py": b"print(1)\n", "skills/goodbye/SKILL.md": b"not this one",
            "nodoc/README.md": b"no skill here", "linked/SKILL.md": b"x", "climbs/SKILL.md": b"x",
            "climbs/../../outside": b"x", **real,
        }, links=[("linked/shortcut", "SKILL.md"), ("shortcut", "skills")])
        # An archive of another commit than the pin of its source.
        self.two = os.path.join(self.dir, "two.tar.gz")
        archive(self.two, ONE, {"x/SKILL.md": b"x"})

    def tearDown(self):
        self.scratch.cleanup()

    def run_tool(self, *extra):
        return subprocess.run([sys.executable, TOOL, "--catalog", self.catalog, "--archive", "one=" + self.one,
                               "--archive", "two=" + self.two, *extra], capture_output=True, text=True, timeout=60)

    def test_measures_every_row_it_can_and_names_every_one_it_cannot(self):
        result = self.run_tool()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, f"good {GOOD_DIGEST}\nreal {real_pin('report-generator')}\n")
        reasons = dict(line.split(": ", 1) for line in result.stderr.splitlines())
        self.assertEqual(sorted(reasons), ["climbs", "elsewhere", "linked", "missing", "nodoc"])
        for row_id, reason in [("nodoc", "no SKILL.md"), ("missing", "no folder missing"),
                               ("linked", "unsupported entry"), ("climbs", "unsafe path"),
                               ("elsewhere", f"not the pinned {TWO}")]:
            self.assertIn(reason, reasons[row_id], row_id)

    def test_write_pins_what_it_measured_and_unpins_the_rest(self):
        before = pathlib.Path(self.catalog).read_text(encoding="utf-8")
        self.assertEqual(self.run_tool("--write").returncode, 1)
        after = pathlib.Path(self.catalog).read_text(encoding="utf-8")
        expected = before.replace(row("good", "one", "skills/good"),
                                  row("good", "one", "skills/good", f'"{GOOD_DIGEST}"'))
        expected = expected.replace(row("real", "one", "report-generator"),
                                    row("real", "one", "report-generator", f'"{real_pin("report-generator")}"'))
        expected = expected.replace('"' + "ab" * 32 + '"', "unpinned")
        self.assertEqual(after, expected)
        self.assertIn(self.sources, after)

    def test_an_archive_of_no_recorded_commit_or_no_archive_at_all_is_refused(self):
        bare = os.path.join(self.dir, "bare.tar.gz")
        with tarfile.open(bare, mode="w:gz", format=tarfile.GNU_FORMAT):
            pass
        absent = os.path.join(self.dir, "absent.tar.gz")
        for given, reason in [(bare, "records commit None"), (absent, "no readable archive")]:
            result = subprocess.run([sys.executable, TOOL, "--catalog", self.catalog, "--archive", "one=" + given,
                                     "--archive", "two=" + self.two], capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout, "")
            self.assertEqual(result.stderr.count(reason), 6, result.stderr)


if __name__ == "__main__":
    unittest.main()
