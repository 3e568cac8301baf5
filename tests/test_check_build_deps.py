"""scripts/check_build_deps.py against the packages installed here: it passes with the build
set-up's own list and names the library whose package a set-up or a list row lacks."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "check_build_deps.py"

pytestmark = pytest.mark.skipif(shutil.which("dpkg") is None, reason="needs dpkg (Debian)")


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True)


def setup_packages():
    return subprocess.run([str(ROOT / "scripts" / "setup_build.sh"), "--list-packages"],
                          check=True, capture_output=True, text=True).stdout.split()


def test_the_build_set_up_installs_every_linked_library():
    result = run()
    assert result.returncode == 0, result.stderr
    packages = setup_packages()
    rows = [line.split() for line in (ROOT / "cmake" / "system_libraries.txt").read_text()
            .splitlines() if line.strip() and not line.startswith("#")]
    assert {row[4] for row in rows} <= set(packages)
    assert {"libmd4c-dev", "libyaml-cpp-dev"} <= set(packages)


CASES = [
    # (what is wrong, packages dropped from the set-up's list, list rows replaced, message)
    ("set-up lacks the package", ["libmd4c-dev"], {},
     "md4c: /usr/include/md4c.h belongs to libmd4c-dev, which scripts/setup_build.sh does not"),
    ("row names another package", [], {"md4c": "md4c path md4c.h md4c libre2-dev"},
     "md4c: /usr/include/md4c.h belongs to libmd4c-dev, not to libre2-dev"),
    ("header not installed", [], {"md4c": "md4c path no-such-header.h md4c libmd4c-dev"},
     "md4c: no-such-header.h is not installed"),
    ("list lacks a linked target", [], {"md4c": None},
     "links System::md4c, which cmake/system_libraries.txt lacks"),
]


@pytest.mark.parametrize("packages_dropped, rows_replaced, message",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_a_library_outside_the_set_up_fails(tmp_path, packages_dropped, rows_replaced, message):
    packages = tmp_path / "packages.txt"
    packages.write_text("\n".join(p for p in setup_packages() if p not in packages_dropped))
    libraries = tmp_path / "libraries.txt"
    lines = []
    for line in (ROOT / "cmake" / "system_libraries.txt").read_text().splitlines():
        name = line.split()[0] if line.strip() and not line.startswith("#") else None
        if name in rows_replaced:
            if rows_replaced[name] is not None:
                lines.append(rows_replaced[name])
        else:
            lines.append(line)
    libraries.write_text("\n".join(lines) + "\n")
    result = run("--packages-from", str(packages), "--libraries", str(libraries))
    assert result.returncode == 1
    assert message in result.stderr
