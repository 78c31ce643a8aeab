#!/usr/bin/env python3
"""The command reference of the Octave modules: one table, read from docs/commands/*.txt, from
which both the Octave help texts (<module>.m beside each module) and docs/commands.md are written.

    cmdref.py SOURCE_DIR --help-dir DIR      writes DIR/<module>.m for every module
    cmdref.py SOURCE_DIR --markdown FILE     writes the reference in Markdown
    cmdref.py SOURCE_DIR --check FILE        exits 1 (with a diff) when FILE is not what
                                             --markdown writes now
    cmdref.py SOURCE_DIR --drift ROOT        exits 1 when a command or keyword table in the code
                                             under ROOT and the reference disagree

Format of a module file: one "name: value" per line; '#' lines and blank lines are skipped.

    module: NAME                  starts the file (NAME.m is its help file)
    title: TEXT                   one line under the module's name
    call: TEXT                    a call form, shown as code (module or command)
    text: TEXT                    prose; consecutive text lines make one paragraph, and an empty
                                  "text:" ends it
    table: KIND FILE WHAT         where the code lists the module's commands (see below)
    group: TITLE                  a heading over the commands that follow
    command: NAME                 starts a command
    desc: TEXT                    the command's one-line description
    arg: NAME | TEXT              an argument
    out: NAME | TEXT              an output
    key: WORD [VALUE] | TEXT      a keyword (or code) the command takes, with its value
    keylabel: TEXT                what its keys are called (default "Keyword")
    keytable: KIND FILE WHAT      where the code lists the command's keywords

KIND is "array" (every string literal of the initialiser `WHAT[] = { ... };` in FILE, without
"" and "~") or "match" (the first group of every match of the regular expression WHAT in FILE).
FILE is relative to the source root.
"""

import argparse
import difflib
import os
import re
import sys
import textwrap


class FormatError(Exception):
    pass


class Command:
    def __init__(self, name, group):
        self.name = name
        self.group = group
        self.desc = ""
        self.calls = []
        self.text = []  # paragraphs
        self.args = []  # (name, text)
        self.outs = []
        self.keys = []
        self.keytable = None
        self.keylabel = "Keyword"


class Module:
    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.title = ""
        self.calls = []
        self.text = []
        self.table = None
        self.commands = []


def _split_pair(value, where):
    if "|" not in value:
        raise FormatError(f"{where}: expected 'NAME | TEXT'")
    name, text = value.split("|", 1)
    return name.strip(), text.strip()


def _table_spec(value, where):
    parts = value.split(None, 2)
    if len(parts) != 3 or parts[0] not in ("array", "match"):
        raise FormatError(f"{where}: expected 'array FILE NAME' or 'match FILE REGEX'")
    return tuple(parts)


def parse(path):
    """Reads one module file."""
    module = None
    command = None
    group = ""
    paragraph_open = False
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, raw in enumerate(lines, 1):
        where = f"{path}:{number}"
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if ":" not in line:
            raise FormatError(f"{where}: expected 'name: value'")
        key, value = line.split(":", 1)
        key, value = key.strip(), value.strip()
        if key != "text":
            paragraph_open = False
        if module is None:
            if key != "module" or not value:
                raise FormatError(f"{where}: a module file starts with 'module: NAME'")
            module = Module(value, path)
            continue
        target = command if command is not None else module
        if key == "title" and command is None:
            module.title = value
        elif key == "call":
            target.calls.append(value)
        elif key == "text":
            if not value:
                paragraph_open = False
            elif paragraph_open:
                target.text[-1] += " " + value
            else:
                target.text.append(value)
                paragraph_open = True
        elif key == "table" and command is None:
            module.table = _table_spec(value, where)
        elif key == "group":
            group = value
            command = None
        elif key == "command":
            if not value:
                raise FormatError(f"{where}: a command needs a name")
            if any(c.name == value for c in module.commands):
                raise FormatError(f"{where}: command '{value}' listed twice")
            command = Command(value, group)
            module.commands.append(command)
        elif command is None:
            raise FormatError(f"{where}: '{key}' belongs to a command")
        elif key == "desc":
            command.desc = value
        elif key == "arg":
            command.args.append(_split_pair(value, where))
        elif key == "out":
            command.outs.append(_split_pair(value, where))
        elif key == "key":
            command.keys.append(_split_pair(value, where))
        elif key == "keylabel":
            command.keylabel = value
        elif key == "keytable":
            command.keytable = _table_spec(value, where)
        else:
            raise FormatError(f"{where}: unknown field '{key}'")
    if module is None:
        raise FormatError(f"{path}: empty")
    for c in module.commands:
        if not c.desc:
            raise FormatError(f"{path}: command '{c.name}' has no 'desc:'")
    return module


# The order in which the modules appear in the Markdown reference.
ORDER = ["quarlo", "scrollplot", "serialmex", "quarlo2mesc32", "applocate"]


def load(source_dir):
    modules = []
    for n in sorted(os.listdir(source_dir)):
        if n.endswith(".txt"):
            m = parse(os.path.join(source_dir, n))
            if m.name != n[:-4]:  # the build names each help file after its source
                raise FormatError(f"{m.path}: module '{m.name}' belongs in {m.name}.txt")
            modules.append(m)
    rank = {name: i for i, name in enumerate(ORDER)}
    modules.sort(key=lambda m: (rank.get(m.name, len(ORDER)), m.name))
    return modules


# ---- Octave help files ---------------------------------------------------------------------------

WIDTH = 78


def _wrap(text, indent, hanging=None):
    return textwrap.wrap(text, WIDTH, initial_indent=indent,
                         subsequent_indent=hanging if hanging is not None else indent,
                         break_on_hyphens=False, break_long_words=False)


def _pairs(pairs, indent):
    out = []
    width = min(max((len(n) for n, _ in pairs), default=0), 16)
    for name, text in pairs:
        if len(name) <= width:
            out += _wrap(f"{name.ljust(width)}  {text}", indent, indent + " " * (width + 2))
        else:
            out += _wrap(name, indent)
            out += _wrap(text, indent + " " * (width + 2))
    return out


def help_lines(module):
    """The text that `help NAME` prints, one string per line (without comment marks)."""
    lines = [f"{module.name.upper()}  {module.title}", ""]
    for call in module.calls:
        lines.append("  " + call)
    if module.calls:
        lines.append("")
    for paragraph in module.text:
        lines += _wrap(paragraph, "  ")
        lines.append("")
    group = None
    for c in module.commands:
        if c.group != group:
            group = c.group
            if group:
                lines += [group, ""]
        for call in c.calls or [c.name]:
            lines.append("  " + call)
        lines += _wrap(c.desc, "      ")
        for paragraph in c.text:
            lines += _wrap(paragraph, "      ")
        if c.args:
            lines.append("      Arguments:")
            lines += _pairs(c.args, "        ")
        if c.outs:
            lines.append("      Outputs:")
            lines += _pairs(c.outs, "        ")
        if c.keys:
            lines.append(f"      {c.keylabel}s:")
            lines += _pairs(c.keys, "        ")
        lines.append("")
    lines.append("The whole reference: docs/commands.md of the Quarlo host software.")
    return lines


def help_file(module):
    out = [f"% {line}".rstrip() for line in help_lines(module)]
    out.append("")
    out.append(f"% Generated by tools/cmdref/cmdref.py from docs/commands/{module.name}.txt;")
    out.append(f"% Octave runs {module.name}.mex, the module beside this file, and shows only this"
               " text.")
    return "\n".join(out) + "\n"


# ---- Markdown ------------------------------------------------------------------------------------

def _cell(text):
    return text.replace("|", "\\|")


def _md_pairs(title, pairs):
    out = [f"| {title} | |", "|---|---|"]
    for name, text in pairs:
        out.append(f"| `{_cell(name)}` | {_cell(text)} |")
    return out + [""]


def markdown(modules):
    out = ["# Command reference of the Octave modules", "",
           "Generated by `tools/cmdref/cmdref.py` from `docs/commands/*.txt`, which also give the",
           "Octave help texts (`help quarlo` and the others); change those files, not this one.",
           ""]
    out += [f"- [`{m.name}`](#{m.name}): {m.title}" for m in modules]
    out.append("")
    for m in modules:
        out += [f'<a id="{m.name}"></a>', "", f"## {m.name}: {m.title}", ""]
        if m.calls:
            out += ["```"] + m.calls + ["```", ""]
        for paragraph in m.text:
            out += [paragraph, ""]
        if m.commands:
            out += ["| Command | Description |", "|---|---|"]
            out += [f"| [`{c.name}`](#{m.name}-{c.name}) | {_cell(c.desc)} |" for c in m.commands]
            out.append("")
        group = None
        for c in m.commands:
            if c.group != group:
                group = c.group
                if group:
                    out += [f"### {group}", ""]
            out += [f'<a id="{m.name}-{c.name}"></a>', "", f"#### {c.name}", ""]
            if c.calls:
                out += ["```"] + c.calls + ["```", ""]
            out += [c.desc, ""]
            for paragraph in c.text:
                out += [paragraph, ""]
            if c.args:
                out += _md_pairs("Argument", c.args)
            if c.outs:
                out += _md_pairs("Output", c.outs)
            if c.keys:
                out += _md_pairs(c.keylabel, c.keys)
    while out and out[-1] == "":
        out.pop()
    return "\n".join(out) + "\n"


# ---- Drift against the code ----------------------------------------------------------------------

def table_words(root, table):
    """The words a table of the code lists (see KIND in the module docstring)."""
    kind, path, what = table
    with open(os.path.join(root, path), encoding="utf-8") as f:
        source = f.read()
    if kind == "match":
        words = re.findall(what, source)
        if not words:
            raise FormatError(f"{path}: nothing matches {what}")
        return set(words)
    start = re.search(r"\b" + re.escape(what) + r"\s*\[\s*\]\s*=\s*\{", source)
    if start is None:
        raise FormatError(f"{path}: no table {what}[] = {{...}}")
    end = source.find("};", start.end())
    body = re.sub(r"//[^\n]*", "", source[start.end():end])
    return {w for w in re.findall(r'"((?:[^"\\]|\\.)*)"', body) if w not in ("", "~")}


def drift(modules, root):
    """Every disagreement between the reference and the code's tables, as readable lines."""
    problems = []

    # Every module compares its commands and keywords without regard to case.
    def compare(where, table, listed):
        try:
            code = {w.lower() for w in table_words(root, table)}
        except (OSError, FormatError) as e:
            problems.append(f"{where}: {e}")
            return
        listed = {w.lower() for w in listed}
        for w in sorted(code - listed):
            problems.append(f"{where}: '{w}' is in {table[1]} but not in the reference")
        for w in sorted(listed - code):
            problems.append(f"{where}: '{w}' is in the reference but not in {table[1]}")

    for m in modules:
        if m.table:
            compare(m.name, m.table, {c.name for c in m.commands})
        for c in m.commands:
            if c.keytable:
                compare(f"{m.name} {c.name}", c.keytable, {k.split()[0] for k, _ in c.keys})
    return problems


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("source")
    p.add_argument("--help-dir")
    p.add_argument("--markdown")
    p.add_argument("--check")
    p.add_argument("--drift")
    a = p.parse_args(argv)
    try:
        modules = load(a.source)
    except (OSError, FormatError) as e:
        print(f"cmdref: {e}", file=sys.stderr)
        return 2
    status = 0
    if a.help_dir:
        os.makedirs(a.help_dir, exist_ok=True)
        for m in modules:
            with open(os.path.join(a.help_dir, m.name + ".m"), "w", encoding="utf-8") as f:
                f.write(help_file(m))
    if a.markdown:
        with open(a.markdown, "w", encoding="utf-8") as f:
            f.write(markdown(modules))
    if a.check:
        want = markdown(modules)
        try:
            with open(a.check, encoding="utf-8") as f:
                have = f.read()
        except OSError:
            have = ""
        if have != want:
            sys.stdout.writelines(difflib.unified_diff(
                have.splitlines(True), want.splitlines(True), a.check, "generated"))
            print(f"cmdref: {a.check} is stale: run tools/cmdref/cmdref.py docs/commands "
                  f"--markdown {a.check}", file=sys.stderr)
            status = 1
    if a.drift:
        for line in drift(modules, a.drift):
            print(line, file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
