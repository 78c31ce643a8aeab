#!/usr/bin/env python3
"""Prints each benchmark figure beside its baseline from the same run, as a ratio.

Names follow `family/variant[/args...]`. In each family, the variant whose label is "baseline"
is the reference: every other variant is divided by the baseline with the same args (or, if the
baseline has no such args, by the baseline's first entry). Ratios above 1 are slower than the
baseline. Usage: ratios.py RESULT.json [...]
"""
import json
import sys


def split(name):
    parts = name.split("/")
    family = parts[0]
    variant = parts[1] if len(parts) > 1 else ""
    args = "/".join(parts[2:])
    return family, variant, args


def main(paths):
    rows = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            family, variant, args = split(b["name"])
            rows.append((family, variant, args, b))

    baselines = {}
    for family, variant, args, b in rows:
        if b.get("label", "") == "baseline":
            baselines.setdefault(family, {})[args] = b
    for family, variant, args, b in rows:
        t = b["real_time"]
        unit = b.get("time_unit", "ns")
        base = baselines.get(family, {})
        ref = base.get(args) or (next(iter(base.values())) if base else None)
        extra = ""
        if "items_per_second" in b:
            extra = f"  {b['items_per_second']:.0f} items/s"
        if ref is None or ref is b:
            tag = "baseline" if ref is b else "no baseline"
            print(f"{b['name']:<48} {t:12.1f} {unit}  ({tag}){extra}")
        else:
            print(f"{b['name']:<48} {t:12.1f} {unit}  ratio {t / ref['real_time']:8.3f}{extra}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
