#!/usr/bin/env python3
"""The test files of one folder compile as one unity translation unit (cmake/ZelkraArea.cmake),
so their anonymous namespaces are one namespace. A helper name defined in two of them is a
redefinition at best; at worst two overloads, and a test silently calls the other file's
helper. This check lists every file-scope name (function, variable, type) that two *_test.cc
files of one folder both define, and exits 1 when there is any: rename one, or move the helper
into a shared test header (storage/testing for the storage tests).

Names are compared whatever namespace they stand in: in one translation unit a helper of an
inner namespace hides the outer one's, and the using-directives of one file reach the next."""

from __future__ import annotations

import re
import sys
from pathlib import Path

from cpp_declarations import SRC, definers, read_declarations, relative

# The names a test file can clash on: those of its helpers. The test macros' lines declare
# none of these, however they are written.
HELPER_KINDS = ("type", "function", "variable")
TEST_MACRO = re.compile(r"^(TEST|INSTANTIATE_|TYPED_TEST|REGISTER_)")


def names_in(path: Path) -> set[str]:
    return {d.name for d in read_declarations(path)
            if d.kind in HELPER_KINDS and not TEST_MACRO.match(d.line)}


def clashes_in(folder: Path) -> list[str]:
    tests = sorted(folder.glob("*_test.cc"))
    return [f"{relative(folder)}: '{name}' is defined in {', '.join(files)}"
            for name, files in definers((t.name, names_in(t)) for t in tests).items()
            if len(files) > 1]


def folders_with_tests() -> list[Path]:
    return sorted({p.parent for p in SRC.rglob("*_test.cc")})


def main() -> int:
    failures = [clash for folder in folders_with_tests() for clash in clashes_in(folder)]
    for failure in failures:
        print(f"check_test_names: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
