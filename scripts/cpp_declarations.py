"""The declarations a C++ source makes at namespace scope, read line by line: what the unity-name
checks (scripts/check_unity_names.py for the library sources, scripts/check_test_names.py for
the test files) compare between the files of one folder.

clang-format does not indent namespace bodies, so a declaration at namespace scope starts at
column 0; members, bodies and continuation lines are indented. clang-format ends every
namespace with a "// namespace" comment, which is how the scanner knows which namespaces are
open; a bare "}" ends a body."""

from __future__ import annotations

import re
from collections import defaultdict
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import TypeVar

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src" / "zelkra"

MACRO = re.compile(r"^#\s*define\s+(\w+)")
ANON_OPEN = re.compile(r"^namespace\s*\{")
NAMED_OPEN = re.compile(r"^(?:inline\s+)?namespace\s+([\w:]+)\s*\{")
CLOSE = re.compile(r"^\}\s*//\s*namespace\b")
NAMESPACE_ALIAS = re.compile(r"^namespace\s+(\w+)\s*=\s*(.*?);\s*$")
ALIAS = re.compile(r"^using\s+(\w+)\s*=\s*(.*?);?\s*$")
# `using core::saturating_add;`: a using-declaration names another namespace's entity here.
USING_DECLARATION = re.compile(r"^using\s+(?!namespace\b)((?:::)?(?:\w+::)+(\w+))\s*;\s*$")
# Lines passed over: preprocessor lines, comments, ends of bodies, typedefs (the code writes
# aliases with `using`), the using-directives and using-declarations that pull in another
# namespace's names, namespace lines of other shapes, declarations of names defined elsewhere,
# and template heads, whose declaration follows on the next line.
SKIP = re.compile(r"^(#|//|/\*|\*|}|typedef\b|template\b|return\b|extern\b|friend\b|"
                  r"static_assert\b|using\b|namespace\b)")
# `class Peer;` or `enum class Kind : uint8_t;` declares a type that a file may declare again.
FORWARD = re.compile(r"^(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[\w+\]\]\s+)?"
                     r"\w+(?:\s*:\s*[\w:]+)?\s*;\s*$")
# A type's name, where the line defines it: a line that ends in ";" with no body on it declares
# something else (`struct Stats stats;`).
TYPE = re.compile(r"^(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[\w+\]\]\s+)?"
                  r"(\w+)(?!\w|\s*::)(?![^{]*;\s*$)")
FUNCTION = re.compile(r"^(?:\[\[\w+\]\]\s+)?[A-Za-z_][\w:<>,*&\s]*?[\s*&](\w+)\(")
VARIABLE = re.compile(r"^(?:\[\[\w+\]\]\s+)?[A-Za-z_][\w:<>,*&\s]*?[\s*&](\w+)\s*"
                      r"(?:\[[^\]]*\])?\s*(?:=|\{|;)")


@dataclass(frozen=True)
class Declaration:
    kind: str  # "macro", "namespace alias", "alias", "using", "type", "function" or "variable"
    name: str
    scopes: tuple[str, ...]  # the open namespaces, outermost first; "" for an anonymous one
    line: str
    target: str = ""  # what an alias names, as written

    @property
    def anonymous(self) -> bool:
        return "" in self.scopes

    @property
    def namespace(self) -> str:
        """The named namespaces the declaration stands in, joined: `zelkra::storage`."""
        return "::".join(s for s in self.scopes if s)


def declarations(text: str) -> Iterator[Declaration]:
    """Every name the source declares at namespace scope, in the order of its lines."""
    scopes: list[str] = []
    for line in text.splitlines():
        if not line or line[0].isspace():
            continue
        m = MACRO.match(line)
        if m:
            yield Declaration("macro", m.group(1), tuple(scopes), line)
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
        m = NAMESPACE_ALIAS.match(line)
        if m:
            yield Declaration("namespace alias", m.group(1), tuple(scopes), line, m.group(2))
            continue
        m = ALIAS.match(line)
        if m:
            yield Declaration("alias", m.group(1), tuple(scopes), line, m.group(2))
            continue
        m = USING_DECLARATION.match(line)
        if m:
            yield Declaration("using", m.group(2), tuple(scopes), line, m.group(1))
            continue
        if SKIP.match(line) or FORWARD.match(line):
            continue
        for kind, pattern in (("type", TYPE), ("function", FUNCTION), ("variable", VARIABLE)):
            m = pattern.match(line)
            if m:
                yield Declaration(kind, m.group(1), tuple(scopes), line)
                break


def read_declarations(path: Path) -> list[Declaration]:
    return list(declarations(path.read_text(errors="replace")))


Owner = TypeVar("Owner")


def definers(names: Iterable[tuple[Owner, Iterable[str]]]) -> dict[str, list[Owner]]:
    """For each name, the owners (files) that define it, in the order given; names sorted."""
    found: dict[str, list[Owner]] = defaultdict(list)
    for owner, owned in names:
        for name in owned:
            found[name].append(owner)
    return dict(sorted(found.items()))


def relative(folder: Path) -> Path:
    """A folder as the checks name it: relative to the repository where it lies inside."""
    return folder.relative_to(ROOT) if folder.is_relative_to(ROOT) else folder
