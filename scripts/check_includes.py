#!/usr/bin/env python3
"""Holds the source tree to the table of allowed folder edges in docs/architecture.md.

Includes: a project header is included in one form only, "zelkra/<folder>/<file>.h"; angle
brackets (<zelkra/...>) and paths relative to the including file or to src/zelkra ("x.h",
"sub/x.h", "../../x.h") are refused. A folder may include its own headers and those of the
folders the table lets it reach (directly or through other allowed folders); tests (*_test.cc)
and storage/testing may also reach what storage/testing reaches, and the tests of query folders
what query/testing reaches.

Folders: every folder with sources has a row in the table; no folder holds over 40 files (every
file in the directory itself counts); no two units of one folder include each other (a unit is
a header with its source, x.h and x.cc: A includes B and B includes A).

Link lists: the zelkra_* targets in the DEPS of each zelkra_area(...) call (external libraries
aside) are exactly the targets of the folders in that folder's table row.

Prints each finding and exits 1 when there is one. --root checks another tree (the tests use
small ones)."""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

MAX_FOLDER_FILES = 40
TABLE_START = "<!-- allowed-include-edges -->"
TESTING = "storage/testing"
QUERY_TESTING = "query/testing"
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)
CANONICAL = re.compile(r"zelkra/((?:[a-z0-9_]+/)*[a-z0-9_]+)/[a-z0-9_]+\.h")
AREA = re.compile(r"\bzelkra_area\(\s*([A-Za-z0-9_]+)([^)]*)\)")
AREA_KEYWORDS = {"DEPS", "TEST_DEPS", "TEST_SOURCES"}


def read_table(root: Path) -> dict[str, set[str]]:
    """Each folder's row: the folders it may include directly."""
    text = (root / "docs" / "architecture.md").read_text()
    if TABLE_START not in text:
        sys.exit(f"check_includes: no '{TABLE_START}' table in docs/architecture.md")
    edges: dict[str, set[str]] = {}
    for line in text.split(TABLE_START, 1)[1].strip().splitlines()[2:]:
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


def unit_of(relative: str) -> str:
    """x.h and x.cc form one unit."""
    return re.sub(r"\.(h|cc)$", "", relative)


def check_sources(root: Path, edges: dict[str, set[str]]) -> list[str]:
    src = root / "src" / "zelkra"
    closure = reachable(edges)
    bad = []
    unit_includes: dict[str, set[str]] = {}
    folder_files: dict[str, int] = {}
    for path in sorted(src.rglob("*")):
        if path.is_dir():
            continue
        folder = path.parent.relative_to(src).as_posix()
        folder_files[folder] = folder_files.get(folder, 0) + 1
        if path.suffix not in (".h", ".cc"):
            continue
        shown = path.relative_to(root).as_posix()
        if folder not in edges:
            bad.append(f"{shown}: folder '{folder}' is not in the table")
            continue
        allowed = set(closure[folder])
        is_test = path.name.endswith("_test.cc")
        if is_test or folder == TESTING:
            allowed |= closure.get(TESTING, set())
        if is_test and folder.startswith("query/"):
            allowed |= closure.get(QUERY_TESTING, set())
        unit = unit_of(path.relative_to(src).as_posix())
        for bracket, name in INCLUDE.findall(path.read_text()):
            canonical = CANONICAL.fullmatch(name)
            if bracket == '"' and canonical:
                target = canonical.group(1)
                if target not in allowed:
                    bad.append(f"{shown}: includes zelkra/{target}/, which '{folder}' may not reach")
                if target == folder:
                    unit_includes.setdefault(unit, set()).add(unit_of(name[len("zelkra/"):]))
            elif bracket == "<" and name.startswith("zelkra/"):
                bad.append(f'{shown}: #include <{name}>: write "{name}"')
            elif bracket == '"' and names_project_header(root, path, name):
                bad.append(f'{shown}: #include "{name}": include project headers as '
                           f'"zelkra/<folder>/<file>.h"')
    for unit, includes in sorted(unit_includes.items()):
        for other in sorted(includes):
            if other > unit and unit in unit_includes.get(other, ()):
                bad.append(f"src/zelkra/{unit} and src/zelkra/{other} include each other")
    for folder, count in sorted(folder_files.items()):
        if count > MAX_FOLDER_FILES:
            bad.append(f"src/zelkra/{folder}: {count} files, over {MAX_FOLDER_FILES}")
    return bad


def names_project_header(root: Path, including: Path, name: str) -> bool:
    """Whether a quoted include that is not in the canonical form names a file of the tree."""
    if name.startswith("zelkra/"):
        return True
    src = (root / "src" / "zelkra").resolve()
    for base in (including.parent, src):
        candidate = (base / name).resolve()
        if candidate.is_file() and candidate.is_relative_to(src):
            return True
    return False


def read_areas(root: Path) -> dict[str, tuple[str, list[str]]]:
    """Each zelkra_area target: its folder and its DEPS entries."""
    src = root / "src" / "zelkra"
    areas = {}
    for cmake in sorted(src.rglob("CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", cmake.read_text())
        for name, arguments in AREA.findall(text):
            deps, section = [], None
            for token in arguments.split():
                if token in AREA_KEYWORDS:
                    section = token
                elif section == "DEPS":
                    deps.append(token)
            areas[f"zelkra_{name}"] = (cmake.parent.relative_to(src).as_posix(), deps)
    return areas


def check_link_lists(root: Path, edges: dict[str, set[str]]) -> list[str]:
    areas = read_areas(root)
    folder_of = {target: folder for target, (folder, _) in areas.items()}
    bad = []
    for target, (folder, deps) in sorted(areas.items(), key=lambda item: item[1][0]):
        shown = f"src/zelkra/{folder}/CMakeLists.txt"
        if folder not in edges:
            bad.append(f"{shown}: folder '{folder}' is not in the table")
            continue
        linked = set()
        for dep in deps:
            if not dep.startswith("zelkra_"):
                continue
            if dep not in folder_of:
                bad.append(f"{shown}: {target} links {dep}, which is no folder's zelkra_area")
                continue
            linked.add(folder_of[dep])
        for missing in sorted(edges[folder] - linked):
            bad.append(f"{shown}: {target} does not link '{missing}', which its table row names")
        for extra in sorted(linked - edges[folder]):
            bad.append(f"{shown}: {target} links '{extra}', which its table row does not name")
    return bad


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="the tree to check (default: this checkout)")
    root = parser.parse_args(argv).root.resolve()
    edges = read_table(root)
    bad = check_sources(root, edges) + check_link_lists(root, edges)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
