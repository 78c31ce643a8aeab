#!/usr/bin/env python3
"""The reference checker finds a command or keyword missing on either side, and a reference file
that does not parse is refused with its line; the help text and the Markdown carry every command."""

import importlib.util
import os
import shutil
import tempfile
import unittest

loader_of = importlib.util.spec_from_file_location("cmdref", os.environ["QUARLO_CMDREF"])
cmdref = importlib.util.module_from_spec(loader_of)
loader_of.loader.exec_module(cmdref)

CODE = """\
// A dispatcher with a table and a chain.
constexpr Row kRows[] = {
  // command   keyword   handler
  {kOpen,      "open",   openOp},
  {kShut,      "shut",   shutOp},
};
const char *const kModes[] = {"fast", "~", "Slow", ""};
void run() { if (is("peek")) peek(); if (is("poke")) poke(); }
"""

REFERENCE = """\
module: box
title: a box
table: array code.cpp kRows
command: open
desc: Opens.
call: h = box('open', mode)
key: fast | quickly
key: slow | slowly
keytable: array code.cpp kModes
command: shut
desc: Shuts.
"""


class Tree:
    """A source root with code.cpp and a reference folder with one module file."""

    def __init__(self, test, reference, code=CODE):
        self.root = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, self.root)
        with open(os.path.join(self.root, "code.cpp"), "w") as f:
            f.write(code)
        self.ref = os.path.join(self.root, "ref")
        os.mkdir(self.ref)
        with open(os.path.join(self.ref, "box.txt"), "w") as f:
            f.write(reference)

    def problems(self):
        return cmdref.drift(cmdref.load(self.ref), self.root)


class Drift(unittest.TestCase):
    def test_agreeing_tables_pass_without_regard_to_case(self):
        self.assertEqual(Tree(self, REFERENCE).problems(), [])

    def test_each_side_missing_a_word_is_named(self):
        cases = [
            # (what changes, the reference, the code, the word that must be named)
            ("command only in code", REFERENCE.replace("command: shut\ndesc: Shuts.\n", ""),
             CODE, "'shut' is in code.cpp but not in the reference"),
            ("command only in reference", REFERENCE + "command: wipe\ndesc: Wipes.\n", CODE,
             "'wipe' is in the reference but not in code.cpp"),
            ("keyword only in code", REFERENCE.replace("key: slow | slowly\n", ""), CODE,
             "box open: 'slow' is in code.cpp"),
            ("keyword only in reference", REFERENCE, CODE.replace('"Slow", ', ""),
             "box open: 'slow' is in the reference"),
            ("chain member only in code",
             REFERENCE.replace("table: array code.cpp kRows",
                               'table: match code.cpp is\\("(\\w+)"\\)')
             + "command: peek\ndesc: Peeks.\n", CODE, "'poke' is in code.cpp"),
            ("table gone from the code", REFERENCE, CODE.replace("kModes", "kOther"),
             "no table kModes"),
        ]
        for what, reference, code, named in cases:
            with self.subTest(what):
                problems = Tree(self, reference, code).problems()
                self.assertTrue(any(named in p for p in problems), problems)


class Format(unittest.TestCase):
    def test_bad_files_are_refused_with_their_line(self):
        cases = [
            ("no module line", "title: x\n", "box.txt:1"),
            ("field outside a command", "module: box\nkey: a | b\n", "box.txt:2"),
            ("key without text", "module: box\ncommand: a\ndesc: A.\nkey: a\n", "box.txt:4"),
            ("unknown field", "module: box\nwhat: x\n", "box.txt:2"),
            ("command twice", "module: box\ncommand: a\ndesc: A.\ncommand: a\n", "box.txt:4"),
            ("command without desc", "module: box\ncommand: a\n", "'a' has no 'desc:'"),
            ("module in another file", "module: cart\n", "belongs in cart.txt"),
        ]
        for what, text, named in cases:
            with self.subTest(what):
                tree = Tree(self, text)
                with self.assertRaises(cmdref.FormatError) as e:
                    cmdref.load(tree.ref)
                self.assertIn(named, str(e.exception))


class Output(unittest.TestCase):
    def test_help_block_and_markdown_carry_every_command(self):
        tree = Tree(self, REFERENCE)
        modules = cmdref.load(tree.ref)
        help_text = cmdref.help_file(modules[0])
        block = help_text.split("\n\n%")[0]  # Octave shows the first comment block only
        self.assertTrue(all(line.startswith("%") for line in block.splitlines()))
        for text in ("h = box('open', mode)", "Shuts.", "fast", "slowly"):
            self.assertIn(text, block)
        md = cmdref.markdown(modules)
        for text in ("#### open", "#### shut", "| `slow` | slowly |"):
            self.assertIn(text, md)


if __name__ == "__main__":
    unittest.main()
