#!/usr/bin/env python3
"""Every function the C API libraries export (their version scripts) is named in docs/c-api.md.

    capi_names.py DOC MAP...
"""
import re
import sys


def exported(map_file):
    with open(map_file, encoding="utf-8") as f:
        text = f.read()
    body = text.split("global:", 1)[1].split("local:", 1)[0]
    return re.findall(r"([A-Za-z_]\w*)\s*;", body)


def main(doc, maps):
    with open(doc, encoding="utf-8") as f:
        named = set(re.findall(r"`([A-Za-z_]\w*)[`(]", f.read()))
    missing = sorted({name for m in maps for name in exported(m)} - named)
    for name in missing:
        print(f"{doc}: the export {name} is not described", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
