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

Compiled includes: the include lines above are text, and the compiler reads more than their
text shows: a header named by a macro (#define H "zelkra/x/y.h", then #include H), a comment
or a line continuation inside the directive, #include_next. So the check also reads what the
compiler actually read, from the build tree (--build-dir, default build/tree): Ninja keeps each
object's dependency list from the compiler (`ninja -t deps`, every header read, directly or
through other headers). The sources an object compiles (one file, or the files of one unity
batch) give its folder and whether it is a test object (a test batch may also hold a shared
source of the testing helpers, TEST_SOURCES: its test files give the folder); every file under
src/zelkra in its list must lie in a folder that this folder may reach, by the rules above. An
object whose sources (its test files, in a test object) come from several folders is a finding
too: its headers could not be held to one row. A header compiles only inside the objects that
include it, so what it pulls in is held to the rows of those objects' folders, not to its own
(the line check holds its include lines to its own row).
The build tree must be built after the last change (every file an object read is still there and
not newer than the object, every source under src/zelkra is compiled), or its lists may not be
those of the sources; without such a tree the check says so and fails. --build-dir given more
than once checks every tree given, and each source must be compiled in one of them. --text-only checks the
text alone (the include lines, folders and link lists).

Prints each finding and exits 1 when there is one. --root checks another tree (the tests use
small ones)."""

from __future__ import annotations

import argparse
import os
import re
import subprocess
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


def may_reach(closure: dict[str, set[str]], folder: str, is_test: bool) -> set[str]:
    """The folders whose headers a folder's sources (or its tests) may include."""
    allowed = set(closure[folder])
    if is_test or folder == TESTING:
        allowed |= closure.get(TESTING, set())
    if is_test and folder.startswith("query/"):
        allowed |= closure.get(QUERY_TESTING, set())
    return allowed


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
        is_test = path.name.endswith("_test.cc")
        allowed = may_reach(closure, folder, is_test)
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


REDO = "build first (scripts/build.sh), or pass --text-only to check the include lines alone"


def cache_entry(build: Path, name: str) -> str | None:
    cache = build / "CMakeCache.txt"
    if not cache.is_file():
        return None
    found = re.search(rf"^{name}:[A-Z]+=(.+)$", cache.read_text(), re.M)
    return found.group(1) if found else None


def ninja_program(build: Path) -> str:
    """The Ninja that built the tree (its logs are read by the same version), else Ninja on PATH."""
    program = cache_entry(build, "CMAKE_MAKE_PROGRAM")
    return program if program and Path(program).is_file() else "ninja"


def run_ninja(ninja: str, build: Path, *arguments: str) -> str:
    result = subprocess.run([ninja, "-C", str(build), *arguments], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"check_includes: ninja {' '.join(arguments)} in {build} failed:\n"
                 f"{result.stdout}{result.stderr}")
    return result.stdout


def read_deps(text: str) -> dict[str, tuple[bool, int, list[str]]]:
    """`ninja -t deps` output: each output's dependency list, whether Ninja calls it stale (the
    output is missing or newer than the list), and the output's time when the list was taken."""
    deps: dict[str, tuple[bool, int, list[str]]] = {}
    current: list[str] = []
    for line in text.splitlines():
        if line.startswith(" "):
            current.append(line.strip())
        elif line.strip():
            header = re.fullmatch(r"(.+): #deps \d+, deps mtime (\d+) \((VALID|STALE)\)", line)
            if not header:
                sys.exit(f"check_includes: cannot read this line of ninja -t deps: {line}")
            current = []
            deps[header.group(1)] = (header.group(3) == "STALE", int(header.group(2)), current)
    return deps


def check_compiled(root: Path, builds: list[Path], edges: dict[str, set[str]]) -> list[str]:
    """Each object's headers, as the compiler read them, against its folder's reach; every
    source must be compiled in one of the trees."""
    bad: list[str] = []
    compiled: set[str] = set()
    for build in builds:
        bad += check_tree(root, build, edges, compiled)
    for path in sorted(root.joinpath("src", "zelkra").rglob("*.cc")):
        shown = path.relative_to(root).as_posix()
        if shown not in compiled:
            build = builds[0]
            if len(builds) == 1 and cache_entry(build, "ZELKRA_BUILD_TESTS") in ("OFF", "0", "FALSE", "NO"):
                sys.exit(f"check_includes: the build tree {build} is configured without the tests "
                         f"(ZELKRA_BUILD_TESTS=OFF) and does not compile {shown}: check a tree "
                         f"built with them (scripts/build.sh), or pass --text-only")
            trees = (f"the build tree {build} is out of date (no object compiles {shown}), so "
                     f"its" if len(builds) == 1 else
                     f"the build trees {', '.join(map(str, builds))} are out of date (no object "
                     f"of any compiles {shown}), so their")
            sys.exit(f"check_includes: {trees} dependency lists may not be those of the "
                     f"sources: {REDO}")
    return bad


def check_tree(root: Path, build: Path, edges: dict[str, set[str]], compiled: set[str]) -> list[str]:
    """The objects of one tree; adds the sources it compiles to `compiled`."""
    if not (build / "build.ninja").is_file():
        sys.exit(f"check_includes: no build tree at {build} (no build.ninja), so the headers the "
                 f"compiler reads are unknown: {REDO}")
    source = cache_entry(build, "CMAKE_HOME_DIRECTORY")
    if source and Path(source).resolve() != root:
        sys.exit(f"check_includes: the build tree {build} was configured for {source}, not for "
                 f"{root}")
    ninja = ninja_program(build)
    current = {line.rsplit(": ", 1)[0] for line in
               run_ninja(ninja, build, "-t", "targets", "all").splitlines()}
    src = os.path.realpath(root / "src" / "zelkra") + os.sep
    folder_of: dict[str, tuple[str, str, int | None] | None] = {}

    def place(dependency: str) -> tuple[str, str, int | None] | None:
        """A dependency under src/zelkra: its path from root, its folder, its time (if it is)."""
        if dependency not in folder_of:
            path = os.path.realpath(os.path.join(build, dependency))
            folder_of[dependency] = None
            if path.startswith(src):
                relative = path[len(src):]
                changed = os.stat(path).st_mtime_ns if os.path.isfile(path) else None
                folder_of[dependency] = (f"src/zelkra/{relative}",
                                         os.path.dirname(relative).replace(os.sep, "/"), changed)
        return folder_of[dependency]

    # The lists are those of the sources only if the tree is built after every change: each file
    # an object read is still there and not newer than the object, and every source is compiled.
    # (Ninja's own dry run cannot tell: CMake's check of the source globs always runs first.)
    def out_of_date(why: str):
        sys.exit(f"check_includes: the build tree {build} is out of date ({why}), so its "
                 f"dependency lists may not be those of the sources: {REDO}")

    closure = reachable(edges)
    bad = []
    deps = read_deps(run_ninja(ninja, build, "-t", "deps"))
    for output, (stale, mtime, dependencies) in sorted(deps.items()):
        if output not in current:
            continue  # a leftover of an earlier build's manifest
        placed = [p for p in map(place, dependencies) if p]
        sources = [(path, folder) for path, folder, _ in placed if path.endswith(".cc")]
        if not sources:
            continue  # compiles no source of src/zelkra
        for path, _, changed in placed:
            if changed is None:
                out_of_date(f"{output} was compiled from {path}, which is gone")
            if stale or changed > mtime:
                out_of_date(f"{path} changed after {output} was compiled")
        compiled.update(path for path, _ in sources)
        # A test binary may compile a shared source of the testing helpers (TEST_SOURCES) into
        # its batches: the test files give the folder, the shared source is held to their reach.
        tests = [source for source in sources if source[0].endswith("_test.cc")]
        folders = sorted({folder for _, folder in tests or sources})
        if len(folders) > 1:
            bad.append(f"{', '.join(path for path, _ in sources)}: one object ({output}) "
                       f"compiles sources of several folders ({', '.join(folders)}), so its "
                       f"headers answer to no one row")
            continue
        folder = folders[0]
        if folder not in edges:
            continue  # the text check reports the folder
        allowed = may_reach(closure, folder, bool(tests))
        own = [path.rsplit("/", 1)[1] for path, of in sources if of == folder]
        shown = (sources[0][0] if len(sources) == 1 else
                 f"src/zelkra/{folder}/{{{', '.join(own)}}}"
                 + "".join(f" with {path}" for path, of in sources if of != folder)
                 + " (one unity batch)")
        beyond: dict[str, list[str]] = {}
        for path, target, _ in placed:
            if target not in allowed and path not in beyond.get(target, []):
                beyond.setdefault(target, []).append(path)
        for target, paths in sorted(beyond.items()):
            more = f" (and {len(paths) - 1} more of its files)" if len(paths) > 1 else ""
            bad.append(f"{shown}: the compiler reads {paths[0]}{more}, of '{target}', which "
                       f"'{folder}' may not reach")
    return bad


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="the tree to check (default: this checkout)")
    parser.add_argument("--build-dir", type=Path, action="append",
                        help="the built CMake+Ninja tree whose dependency lists are checked "
                             "(default: build/tree of the checked tree); given again, every "
                             "tree is checked and each source must compile in one of them (CI "
                             "builds the tests in two trees)")
    parser.add_argument("--text-only", action="store_true",
                        help="check the include lines, folders and link lists alone, without a "
                             "build tree")
    arguments = parser.parse_args(argv)
    root = arguments.root.resolve()
    edges = read_table(root)
    bad = check_sources(root, edges) + check_link_lists(root, edges)
    for line in bad:
        print(line, flush=True)
    if not arguments.text_only:
        builds = [b.resolve() for b in arguments.build_dir or [root / "build" / "tree"]]
        compiled = check_compiled(root, builds, edges)
        for line in compiled:
            print(line)
        bad += compiled
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
