#!/usr/bin/env python3
"""Holds every include of a zelkra header to the table of allowed folder edges in
docs/architecture.md: a folder may include its own headers and those of the folders the table
lets it reach (directly or through other allowed folders). Tests (*_test.cc) may also include
the test helpers of storage/testing, and those of query folders the headers of
query/testing. Prints each offending include and exits 1."""

from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src" / "zelkra"
TABLE_START = "<!-- allowed-include-edges -->"
INCLUDE = re.compile(r'^\s*#\s*include\s+"zelkra/([a-z0-9_/]+)/[a-z0-9_]+\.h"', re.M)


def read_table() -> dict[str, set[str]]:
    text = (ROOT / "docs" / "architecture.md").read_text()
    if TABLE_START not in text:
        sys.exit(f"check_includes: no '{TABLE_START}' table in docs/architecture.md")
    edges: dict[str, set[str]] = {}
    for line in text.split(TABLE_START, 1)[1].splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip().strip("`") for c in line.strip().strip("|").split("|")]
        folder, targets = cells[0], cells[1]
        edges[folder] = {t.strip().strip("`") for t in targets.split(",") if t.strip() and t.strip() != "-"}
    return edges


def reachable(edges: dict[str, set[str]]) -> dict[str, set[str]]:
    closure = {}
    for start in edges:
        seen, stack = set(), list(edges[start])
        while stack:
            folder = stack.pop()
            if folder in seen:
                continue
            seen.add(folder)
            stack.extend(edges.get(folder, ()))
        closure[start] = seen | {start}
    return closure


def main() -> int:
    edges = reachable(read_table())
    bad = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        folder = path.parent.relative_to(SRC).as_posix()
        if folder not in edges:
            bad.append(f"{path.relative_to(ROOT)}: folder '{folder}' is not in the table")
            continue
        allowed = set(edges[folder])
        if path.name.endswith("_test.cc") or folder == "storage/testing":
            allowed |= edges.get("storage/testing", set())
        if path.name.endswith("_test.cc") and folder.startswith("query/"):
            allowed |= edges.get("query/testing", set())
        for target in INCLUDE.findall(path.read_text()):
            if target not in allowed:
                bad.append(f"{path.relative_to(ROOT)}: includes zelkra/{target}/, "
                           f"which '{folder}' may not reach")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
