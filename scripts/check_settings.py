#!/usr/bin/env python3
"""Fails when docs/settings.md and the environment variables the code reads disagree.

A variable is read where its whole name stands as a quoted string ("ZELKRA_...") in a C++ file
under src/, is looked up in a Python file under python/ or tests/ (os.environ.get("ZELKRA_..."),
os.environ["ZELKRA_..."], os.getenv("ZELKRA_...")), or is expanded ($ZELKRA_... or
${ZELKRA_...}) in a shell script under scripts/ or in .ci/run. The C++ tests (files named
*_test.cc or *_test_*.h and the testing/ folders) and tests/ count as readers too: their
variables go in the doc's section of test variables. Every name read must have a row in a table
of docs/settings.md (a line starting with "|" whose first cell is the name in backquotes), and
every row must name a variable something reads.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
QUOTED = re.compile(r"\"(ZELKRA_[A-Z0-9_]*[A-Z0-9])\"")
LOOKED_UP = re.compile(r"(?:environ\.get\(|environ\[|getenv\()\s*[\"'](ZELKRA_[A-Z0-9_]*[A-Z0-9])[\"']")
EXPANDED = re.compile(r"\$\{?(ZELKRA_[A-Z0-9_]*[A-Z0-9])")
ROW = re.compile(r"^\|\s*`(ZELKRA_[A-Z0-9_]+)`")


def is_test_source(path):
    return (path.name.endswith("_test.cc") or "_test_" in path.name
            or "testing" in path.parts or "tests" in path.parts)


def read_names(root):
    """{name: [files that read it]}, each file relative to `root`."""
    names = {}
    sources = [(p, QUOTED) for p in (root / "src").rglob("*") if p.suffix in (".cc", ".h")]
    sources += [(p, LOOKED_UP) for folder in ("python", "tests")
                for p in (root / folder).rglob("*.py")]
    sources += [(p, EXPANDED) for p in (root / "scripts").glob("*.sh")]
    sources += [(p, EXPANDED) for p in [root / ".ci" / "run"] if p.is_file()]
    for path, pattern in sources:
        for name in set(pattern.findall(path.read_text(errors="replace"))):
            names.setdefault(name, []).append(str(path.relative_to(root)))
    return names


def documented_names(doc):
    return {m.group(1) for line in doc.read_text().splitlines() if (m := ROW.match(line))}


def main(root=ROOT):
    doc = root / "docs" / "settings.md"
    read = read_names(root)
    documented = documented_names(doc)
    errors = []
    for name in sorted(set(read) - documented):
        errors.append(f"{name} is read by {', '.join(sorted(read[name]))} but has no row in "
                      f"docs/settings.md")
    for name in sorted(documented - set(read)):
        errors.append(f"{name} has a row in docs/settings.md but nothing reads it")
    for error in errors:
        print(f"check_settings: {error}", file=sys.stderr)
    if errors:
        return 1
    print(f"check_settings: docs/settings.md lists the {len(read)} ZELKRA_ variables the code reads")
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT))
