#!/usr/bin/env python3
"""The library sources of one folder can compile as unity batches (ZELKRA_UNITY_LIBRARY_BUILD,
on in the sanitizer tree), where several .cc files form one translation unit. File-local names
then meet: two anonymous namespaces of a folder are one namespace, and a static function, a
namespace-scope constant or a type defined in a .cc is seen by the files after it in its batch.
A name defined in two sources is a redefinition at best; at worst an overload that makes a call
ambiguous or quietly calls the other file's helper. Batches change as files are added, so this
check holds the whole folder to one rule, whichever batch a file falls in:

  a file-local name (anonymous namespace, static, namespace-scope constant, type or macro of a
  .cc) is defined by one source of its folder only, does not repeat a function that another
  source of the folder defines for the whole namespace, and does not repeat a name that a header
  of the folder declares in the same namespace (a later file of the batch that includes the
  header would find the file-local one beside it, or instead of it).

It exits 1 and names the files when a name breaks the rule. To mend: rename one of them after
what it is in its own file (`kS3Store`, `gcs_error_detail`), or, when the two are the same helper,
define it once in a header of the folder (or of core) and pull it in with a using-declaration
(`using core::saturating_add;`): a using-declaration of one entity may repeat.

The test files of a folder are held to the same rule by scripts/check_test_names.py."""

from __future__ import annotations

import re
import sys
from pathlib import Path

from cpp_declarations import SRC, Declaration, definers, read_declarations, relative

# A namespace-scope variable with one of these is internal to its file even outside an
# anonymous namespace.
INTERNAL = re.compile(r"^(?:static|constexpr|const|inline\s+constexpr|static\s+constexpr)\b")


def unqualified(text: str) -> str:
    """An alias target without its namespace qualifiers: `plan::LogicalPlan` and `LogicalPlan`
    name one type in two files that see different using-declarations."""
    return re.sub(r"\b\w+::", "", text.replace(" ", ""))


class Source:
    """The names one .cc file defines at namespace scope."""

    def __init__(self, path: Path):
        self.path = path
        self.local: dict[str, str] = {}  # file-local name -> what it is (an alias's target)
        self.external: set[str] = set()  # functions defined for the whole namespace
        for declaration in read_declarations(path):
            self._add(declaration)

    def _add(self, d: Declaration) -> None:
        if d.kind == "macro":
            self.local[d.name] = "macro"
            return
        # Names meet only within one named namespace: key them by it.
        name = f"{d.namespace}::{d.name}"
        if d.kind == "namespace alias" or d.kind == "alias":
            if d.anonymous:
                word = "namespace" if d.kind == "namespace alias" else "using"
                self.local[name] = f"{word} {unqualified(d.target)}"
        elif d.kind == "using":
            # Seen by the files after it in a batch, as a file-local name would be.
            self.local[name] = f"using {unqualified(d.target)}"
        elif d.kind == "type":
            self.local[name] = "type"
        elif d.kind == "function":
            if d.anonymous or d.line.startswith("static "):
                self.local[name] = "function"
            else:
                self.external.add(name)
        elif d.kind == "variable" and (d.anonymous or INTERNAL.match(d.line)):
            self.local[name] = "variable"


def library_folders() -> list[Path]:
    """The folders whose sources form one area library (cmake/ZelkraArea.cmake)."""
    return sorted(cmake.parent for cmake in SRC.rglob("CMakeLists.txt")
                  if "zelkra_area(" in cmake.read_text())


def header_names(folder: Path) -> dict[str, str]:
    """The names the folder's headers declare at namespace scope, keyed as Source keys them,
    each with the header that declares it."""
    names: dict[str, str] = {}
    for header in sorted(folder.glob("*.h")):
        for d in read_declarations(header):
            if d.anonymous or d.kind in ("macro", "using"):
                continue
            names.setdefault(f"{d.namespace}::{d.name}", header.name)
    return names


def clashes_in(folder: Path) -> list[str]:
    sources = [Source(p) for p in sorted(folder.glob("*.cc")) if not p.name.endswith("_test.cc")]
    rel = relative(folder)
    found = []
    headers = header_names(folder)
    for source in sources:
        for name, kind in sorted(source.local.items()):
            if name in headers and not kind.startswith(("using ", "namespace ")):
                found.append(f"{rel}: '{name}' is file-local in {source.path.name} and declared "
                             f"in {headers[name]}")
    for name, owners in definers((s, s.local) for s in sources).items():
        kinds = {s.local[name] for s in owners}
        # Aliases to the same thing may repeat; anything else defined twice clashes.
        if len(owners) > 1 and not (len(kinds) == 1 and kinds.pop().startswith(("using ",
                                                                                  "namespace "))):
            files = ", ".join(s.path.name for s in owners)
            found.append(f"{rel}: '{name}' is file-local in {files}")
        for source in sources:
            if name in source.external and all(s is not source for s in owners):
                files = ", ".join(s.path.name for s in owners)
                found.append(f"{rel}: '{name}' is file-local in {files} and defined for the "
                             f"namespace in {source.path.name}")
    return found


def main() -> int:
    failures = [clash for folder in library_folders() for clash in clashes_in(folder)]
    for failure in failures:
        print(f"check_unity_names: {failure}", file=sys.stderr)
    if failures:
        print("check_unity_names: the sources of a folder compile together in unity batches; "
              "rename one of each pair after what it is in its file, or define a shared helper "
              "once in a header and pull it in with a using-declaration", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
