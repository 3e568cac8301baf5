#!/usr/bin/env python3
"""Fails when the module needs a system library that the build set-up does not install.

Asks the build set-up which Debian packages it installs (scripts/setup_build.sh
--list-packages), then, for every library of cmake/system_libraries.txt, finds its header where
the compiler looks for headers and asks dpkg which package owns it: that package must be in the
set-up's list. With --cmake-cache, every system library file a configured tree linked (the
*.so and *.a paths of its CMakeCache.txt) must belong to a package of that list too, so a
library found outside the list is caught as well. Also fails when a CMakeLists.txt links a
System:: target that the list lacks.

Run on a machine where the module builds (the headers are installed); --packages-from and
--libraries replace the set-up's answer and the list (the check's own tests use them).
"""

import argparse
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIBRARIES = ROOT / "cmake" / "system_libraries.txt"
# Cache entries of libraries that are not the module's: the C++ tests' GoogleTest comes from the
# test set-up (scripts/setup.sh), Python and Arrow from the interpreter.
CACHE_SKIP = re.compile(r"^(GTest|GMock|gtest|gmock|Python|PYARROW|CMAKE_)")


def read_rows(path):
    rows = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) != 5:
            sys.exit(f"{path}:{number}: expected 5 columns, found {len(fields)}")
        rows.append(dict(zip(("name", "find", "header", "library", "package"), fields)))
    return rows


def setup_packages(packages_from):
    if packages_from:
        text = pathlib.Path(packages_from).read_text()
    else:
        text = subprocess.run([str(ROOT / "scripts" / "setup_build.sh"), "--list-packages"],
                              check=True, capture_output=True, text=True).stdout
    return {line.strip() for line in text.splitlines() if line.strip()}


def include_dirs():
    """The directories the C++ compiler searches for <...> headers, in its order."""
    result = subprocess.run(["c++", "-E", "-x", "c++", "-", "-v"], input="", capture_output=True,
                            text=True)
    lines = result.stderr.splitlines()
    start = lines.index("#include <...> search starts here:") + 1
    end = lines.index("End of search list.")
    return [pathlib.Path(line.strip()) for line in lines[start:end]]


def owners(path):
    """The Debian packages that own a file (architecture suffixes dropped); empty when none."""
    result = subprocess.run(["dpkg", "-S", str(path)], capture_output=True, text=True)
    if result.returncode != 0:
        return set()
    found = set()
    for line in result.stdout.splitlines():
        names = line.rsplit(": ", 1)[0]
        found |= {name.strip().split(":")[0] for name in names.split(",")}
    return found


def check_header(row, dirs, packages):
    header = next((d / row["header"] for d in dirs if (d / row["header"]).is_file()), None)
    if header is None:
        return [f"{row['name']}: {row['header']} is not installed (package {row['package']})"]
    owner = owners(header) or owners(header.resolve())
    if not owner:
        return [f"{row['name']}: {header} belongs to no Debian package; the set-up cannot "
                f"install it"]
    if not owner & packages:
        return [f"{row['name']}: {header} belongs to {', '.join(sorted(owner))}, which "
                f"scripts/setup_build.sh does not install"]
    if row["package"] not in owner:
        return [f"{row['name']}: {header} belongs to {', '.join(sorted(owner))}, not to "
                f"{row['package']} as cmake/system_libraries.txt says"]
    return []


def check_cache(cache, packages):
    errors = []
    for line in pathlib.Path(cache).read_text().splitlines():
        match = re.match(r"^([^#/:][^:]*):FILEPATH=(/.+\.(?:so|a))$", line)
        if not match or CACHE_SKIP.match(match.group(1)):
            continue
        path = pathlib.Path(match.group(2))
        owner = owners(path) or owners(path.resolve())
        if owner and not owner & packages:
            errors.append(f"{match.group(1)}: {path} belongs to {', '.join(sorted(owner))}, "
                          f"which scripts/setup_build.sh does not install")
    return errors


def check_linked_targets(rows):
    listed = {row["name"] for row in rows if row["find"] == "path"}
    errors = []
    for cmake in sorted((ROOT / "src").rglob("CMakeLists.txt")) + sorted(
            (ROOT / "bench").rglob("CMakeLists.txt")):
        for name in sorted(set(re.findall(r"\bSystem::(\w+)", cmake.read_text())) - listed):
            errors.append(f"{cmake.relative_to(ROOT)}: links System::{name}, which "
                          f"cmake/system_libraries.txt lacks")
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packages-from", help="a file of package names instead of the set-up's")
    parser.add_argument("--libraries", default=str(LIBRARIES), help="the list of libraries")
    parser.add_argument("--cmake-cache", help="a configured tree's CMakeCache.txt to check too")
    args = parser.parse_args()

    rows = read_rows(pathlib.Path(args.libraries))
    packages = setup_packages(args.packages_from)
    dirs = include_dirs()
    errors = check_linked_targets(rows)
    for row in rows:
        errors += check_header(row, dirs, packages)
    if args.cmake_cache:
        errors += check_cache(args.cmake_cache, packages)
    for error in errors:
        print(f"check_build_deps: {error}", file=sys.stderr)
    if errors:
        print(f"check_build_deps: {len(errors)} problem(s): add the package to "
              f"cmake/system_libraries.txt (scripts/setup_build.sh installs what it lists)",
              file=sys.stderr)
        return 1
    print(f"check_build_deps: the {len(rows)} system libraries come from packages that "
          f"scripts/setup_build.sh installs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
