#!/usr/bin/env python3
"""The library sources of one folder can compile as unity batches (ZELKRA_UNITY_LIBRARY_BUILD,
on in the sanitizer tree), where several .cc files form one translation unit. File-local names
then meet: two anonymous namespaces of a folder are one namespace, and a static function, a
namespace-scope constant or a type defined in a .cc is seen by the files after it in its batch.
A name defined in two sources is a redefinition at best; at worst an overload that makes a call
ambiguous or quietly calls the other file's helper. Batches change as files are added, so this
check holds the whole folder to one rule, whichever batch a file falls in:

  a file-local name (anonymous namespace, static, namespace-scope constant, type or macro of a
  .cc) is defined by one source of its folder only, and does not repeat a function that another
  source of the folder defines for the whole namespace.

It exits 1 and names the files when a name breaks the rule. To mend: rename one of them after
what it is in its own file (`kS3Store`, `gcs_error_detail`), or, when the two are the same helper,
define it once in a header of the folder (or of core) and pull it in with a using-declaration
(`using core::saturating_add;`): a using-declaration of one entity may repeat.

The test files of a folder are held to the same rule by scripts/check_test_names.py."""

from __future__ import annotations

import re
import sys
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src" / "zelkra"

# clang-format does not indent namespace bodies, so declarations at namespace scope start at
# column 0; members, bodies and continuation lines are indented.
SKIP = re.compile(r"^(#|//|/\*|\*|}|typedef\b|template\b|return\b|extern\b|friend\b|"
                  r"static_assert\b|using\s+namespace\b|using\s+[\w:]+::\w+\s*;)")
ANON_OPEN = re.compile(r"^namespace\s*\{")
NAMED_OPEN = re.compile(r"^(?:inline\s+)?namespace\s+([\w:]+)\s*\{")
# clang-format ends every namespace with a "// namespace" comment; a bare "}" ends a body.
CLOSE = re.compile(r"^\}\s*//\s*namespace\b")
TYPE = re.compile(r"^(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[\w+\]\]\s+)?"
                  r"(\w+)(?!\w|\s*::)(?!.*;\s*$)")
FUNCTION = re.compile(r"^(?:\[\[\w+\]\]\s+)?[A-Za-z_][\w:<>,*&\s]*?[\s*&](\w+)\(")
VARIABLE = re.compile(r"^(?:\[\[\w+\]\]\s+)?[A-Za-z_][\w:<>,*&\s]*?[\s*&](\w+)\s*"
                      r"(?:\[[^\]]*\])?\s*(?:=|\{|;)")
ALIAS = re.compile(r"^using\s+(\w+)\s*=\s*(.*?);?\s*$")
NAMESPACE_ALIAS = re.compile(r"^namespace\s+(\w+)\s*=\s*(.*?);\s*$")
MACRO = re.compile(r"^#\s*define\s+(\w+)")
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
        self._read()

    def _read(self) -> None:
        scopes: list[str] = []  # the open namespaces, "" for an anonymous one
        for line in self.path.read_text(errors="replace").splitlines():
            if not line or line[0].isspace():
                continue
            m = MACRO.match(line)
            if m:
                self.local[m.group(1)] = "macro"
                continue
            if ANON_OPEN.match(line):
                scopes.append("")
                continue
            m = NAMED_OPEN.match(line)
            if m:
                scopes.append(m.group(1))
                continue
            if CLOSE.match(line):
                if scopes:
                    scopes.pop()
                continue
            in_anonymous = "" in scopes
            # Names meet only within one named namespace: key them by it.
            prefix = "::".join(s for s in scopes if s) + "::"
            m = NAMESPACE_ALIAS.match(line)
            if m:
                if in_anonymous:
                    self.local[prefix + m.group(1)] = "namespace " + unqualified(m.group(2))
                continue
            m = ALIAS.match(line)
            if m:
                if in_anonymous:
                    self.local[prefix + m.group(1)] = "using " + unqualified(m.group(2))
                continue
            if SKIP.match(line):
                continue
            self._declaration(line, in_anonymous, prefix)

    def _declaration(self, line: str, in_anonymous: bool, prefix: str) -> None:
        m = TYPE.match(line)
        if m:
            self.local[prefix + m.group(1)] = "type"
            return
        m = FUNCTION.match(line)
        if m:
            if in_anonymous or line.startswith("static "):
                self.local[prefix + m.group(1)] = "function"
            else:
                self.external.add(prefix + m.group(1))
            return
        m = VARIABLE.match(line)
        if m and (in_anonymous or INTERNAL.match(line)):
            self.local[prefix + m.group(1)] = "variable"


def library_folders() -> list[Path]:
    """The folders whose sources form one area library (cmake/ZelkraArea.cmake)."""
    return sorted(cmake.parent for cmake in SRC.rglob("CMakeLists.txt")
                  if "zelkra_area(" in cmake.read_text())


def clashes_in(folder: Path) -> list[str]:
    sources = [Source(p) for p in sorted(folder.glob("*.cc")) if not p.name.endswith("_test.cc")]
    defined: dict[str, list[Source]] = defaultdict(list)
    for source in sources:
        for name in source.local:
            defined[name].append(source)
    rel = folder.relative_to(ROOT) if folder.is_relative_to(ROOT) else folder
    found = []
    for name, owners in sorted(defined.items()):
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
