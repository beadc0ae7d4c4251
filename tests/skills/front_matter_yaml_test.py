#!/usr/bin/env python3
"""The SKILL.md front matter table (tests/fixtures/skill_front_matter.json) against PyYAML: a row
without a "pyyaml" note is read by PyYAML exactly as the program reads it, a row with one keeps
the program's flat reading where PyYAML reads otherwise (or refuses the text), and the note says
why. A name or description that PyYAML gives as no text, or as the empty text, is none; a surrogate
pair in one is the character it stands for.

    front_matter_yaml_test.py TABLE
"""

import json
import os
import sys
import unittest

import yaml

TABLE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "skill_front_matter.json")


def pyyaml_reading(row):
    """(name, description) as PyYAML reads the row's block, after its opening fence when the row
    gives one, or None when it refuses it."""
    text = row["opening"] + "\n" + row["front"] if "opening" in row else row["front"]
    try:
        document = yaml.safe_load(text)
    except yaml.YAMLError:
        return None
    if not isinstance(document, dict):
        return (None, None)

    def text(key):
        value = document.get(key)
        if not isinstance(value, str) or not value:
            return None
        # PyYAML makes each "\u" escape a code point of its own; a surrogate pair is the one
        # character a UTF-16 reader (JSON's, the runtime's) makes of it. A lone half stays.
        try:
            return value.encode("utf-16", "surrogatepass").decode("utf-16")
        except UnicodeDecodeError:
            return value

    return (text("name"), text("description"))


class FrontMatterTable(unittest.TestCase):
    def setUp(self):
        with open(TABLE, encoding="utf-8") as table:
            self.rows = json.load(table)

    def test_rows_without_a_note_read_as_pyyaml_reads_them(self):
        rows = [row for row in self.rows if "pyyaml" not in row]
        self.assertGreater(len(rows), 0)
        for row in rows:
            with self.subTest(row["why"]):
                self.assertEqual(pyyaml_reading(row), (row["name"], row["description"]))

    def test_rows_with_a_note_are_read_otherwise_by_pyyaml(self):
        for row in (row for row in self.rows if "pyyaml" in row):
            with self.subTest(row["why"]):
                self.assertNotEqual(pyyaml_reading(row), (row["name"], row["description"]))


if __name__ == "__main__":
    unittest.main()
