#!/usr/bin/env python3
"""The test files of one folder compile as one unity translation unit (cmake/ZelkraArea.cmake),
so their anonymous namespaces are one namespace. A helper name defined in two of them is a
redefinition at best; at worst two overloads, and a test silently calls the other file's
helper. This check lists every file-scope name (function, variable, type) that two *_test.cc
files of one folder both define, and exits 1 when there is any: rename one, or move the helper
into a shared test header (storage/testing for the storage tests)."""

from __future__ import annotations

import re
import sys
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src" / "zelkra"

# Declarations at column 0: clang-format does not indent namespaces, so these are the names
# at namespace scope. Members, bodies and continuation lines are indented.
SKIP = re.compile(r"^(#|//|/\*|\*|}|using\b|typedef\b|namespace\b|template\b|return\b|"
                  r"TEST|INSTANTIATE_|TYPED_TEST|REGISTER_|extern\b|friend\b|static_assert\b)")
TYPE = re.compile(r"^(?:class|struct|union|enum(?:\s+class)?)\s+(?:\[\[\w+\]\]\s+)?(\w+)\b(?!.*;\s*$)")
FUNCTION = re.compile(r"^(?:\[\[\w+\]\]\s+)?[A-Za-z_][\w:<>,*&\s]*?[\s*&](\w+)\(")
VARIABLE = re.compile(r"^[A-Za-z_][\w:<>,*&\s]*?[\s*&](\w+)\s*(?:\[[^\]]*\])?\s*(?:=|\{)")


def names_in(path: Path) -> set[str]:
    names: set[str] = set()
    for line in path.read_text(errors="replace").splitlines():
        if not line or line[0].isspace() or SKIP.match(line):
            continue
        for pattern in (TYPE, FUNCTION, VARIABLE):
            m = pattern.match(line)
            if m:
                names.add(m.group(1))
                break
    return names


def main() -> int:
    failures = []
    folders = sorted({p.parent for p in SRC.rglob("*_test.cc")})
    for folder in folders:
        defined: dict[str, list[str]] = defaultdict(list)
        for test in sorted(folder.glob("*_test.cc")):
            for name in names_in(test):
                defined[name].append(test.name)
        for name, files in sorted(defined.items()):
            if len(files) > 1:
                rel = folder.relative_to(ROOT)
                failures.append(f"{rel}: '{name}' is defined in {', '.join(files)}")
    for failure in failures:
        print(f"check_test_names: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
