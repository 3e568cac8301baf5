"""scripts/check_includes.py on small trees: each form of include, folder and link list it refuses,
and a clean tree it passes; on a small CMake+Ninja project, the headers the compiler read that an
include line does not show."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "check_includes.py"

TABLE = """# Architecture

<!-- allowed-include-edges -->
| folder | may include |
|---|---|
| `base` | - |
| `mid` | `base` |
| `top` | `mid` |

## After the table
"""

# A clean tree: top reaches base through mid; quoted and angle includes of other libraries pass.
CLEAN = {
    "base/a.h": "#pragma once\n",
    "base/a.cc": '#include "zelkra/base/a.h"\n',
    "base/b.h": '#pragma once\n#include "zelkra/base/a.h"\n',
    "base/CMakeLists.txt": "# The base.\nzelkra_area(base DEPS fmt::fmt)\n",
    "mid/m.h": '#pragma once\n#include "zelkra/base/a.h"\n',
    "mid/m.cc": '#include "zelkra/mid/m.h"\n',
    "mid/CMakeLists.txt": "zelkra_area(mid DEPS zelkra_base\n            TEST_DEPS zelkra_top)\n",
    "top/t.h": "#pragma once\n",
    "top/t.cc": '#include "zelkra/top/t.h"\n\n#include <vector>\n\n#include "xxhash.h"\n'
                '#include "zelkra/base/b.h"\n#include "zelkra/mid/m.h"\n',
    "top/t_test.cc": '#include "zelkra/top/t.h"\n',
    "top/CMakeLists.txt": "zelkra_area(top DEPS zelkra_mid System::re2)  # zelkra_base\n",
}


def append(path: str, text: str):
    return lambda files: files.__setitem__(path, files[path] + text)


def base_files(count: int):
    """Fills base (four files in the clean tree) up to count files."""
    def change(files):
        for i in range(count - 4):
            files[f"base/extra_{i}.h"] = "#pragma once\n"
    return change


CASES = [
    # (name, change to the clean tree, the finding)
    ("angle brackets", append("top/t.cc", "#include <zelkra/mid/m.h>\n"),
     "src/zelkra/top/t.cc: #include <zelkra/mid/m.h>: write \"zelkra/mid/m.h\""),
    ("relative upward", append("top/t.cc", '#include "../mid/m.h"\n'),
     'src/zelkra/top/t.cc: #include "../mid/m.h": include project headers as '
     '"zelkra/<folder>/<file>.h"'),
    ("same-folder bare name", append("base/a.cc", '#include "a.h"\n'),
     'src/zelkra/base/a.cc: #include "a.h": include project headers as "zelkra/<folder>/<file>.h"'),
    ("path from src/zelkra", append("top/t.cc", '#include "mid/m.h"\n'),
     'src/zelkra/top/t.cc: #include "mid/m.h": include project headers as '
     '"zelkra/<folder>/<file>.h"'),
    ("odd spelling of the canonical form", append("top/t.cc", '#include "zelkra/mid/../mid/m.h"\n'),
     'src/zelkra/top/t.cc: #include "zelkra/mid/../mid/m.h": include project headers as '
     '"zelkra/<folder>/<file>.h"'),
    ("unreachable folder", append("mid/m.cc", '#include "zelkra/top/t.h"\n'),
     "src/zelkra/mid/m.cc: includes zelkra/top/, which 'mid' may not reach"),
    ("two units include each other", append("base/a.cc", '#include "zelkra/base/b.h"\n'),
     "src/zelkra/base/a and src/zelkra/base/b include each other"),
    ("folder over 40 files", base_files(41), "src/zelkra/base: 41 files, over 40"),
    ("folder missing from the table", lambda files: files.__setitem__("top/sub/s.h", ""),
     "src/zelkra/top/sub/s.h: folder 'top/sub' is not in the table"),
    ("DEPS lacks a row's folder",
     lambda files: files.__setitem__("mid/CMakeLists.txt", "zelkra_area(mid DEPS fmt::fmt)\n"),
     "src/zelkra/mid/CMakeLists.txt: zelkra_mid does not link 'base', which its table row names"),
    ("DEPS has a folder the row lacks",
     lambda files: files.__setitem__("top/CMakeLists.txt",
                                     "zelkra_area(top DEPS zelkra_mid\n            zelkra_base)\n"),
     "src/zelkra/top/CMakeLists.txt: zelkra_top links 'base', which its table row does not name"),
    ("DEPS names no folder's target",
     lambda files: files.__setitem__("base/CMakeLists.txt", "zelkra_area(base DEPS zelkra_all)\n"),
     "src/zelkra/base/CMakeLists.txt: zelkra_base links zelkra_all, which is no folder's "
     "zelkra_area"),
]


def run_check(root: Path, files: dict[str, str]) -> subprocess.CompletedProcess:
    (root / "docs").mkdir()
    (root / "docs" / "architecture.md").write_text(TABLE)
    for name, text in files.items():
        path = root / "src" / "zelkra" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), "--text-only"],
                          capture_output=True, text=True)


@pytest.mark.parametrize("change", [lambda files: None, base_files(40)],
                         ids=["clean", "forty files in a folder"])
def test_a_clean_tree_passes(tmp_path, change):
    files = dict(CLEAN)
    change(files)
    result = run_check(tmp_path, files)
    assert (result.returncode, result.stdout) == (0, "")


@pytest.mark.parametrize("name,change,finding", CASES, ids=[c[0] for c in CASES])
def test_each_fault_fails(tmp_path, name, change, finding):
    files = dict(CLEAN)
    change(files)
    result = run_check(tmp_path, files)
    assert (result.returncode, result.stdout.splitlines()) == (1, [finding])


def test_the_tree_passes():
    cache = SCRIPT.parent.parent / "build" / "tree" / "CMakeCache.txt"
    if cache.is_file() and re.search(r"^ZELKRA_TEST_BINARIES:\w+=.", cache.read_text(), re.M):
        pytest.skip("build/tree builds only some of the test binaries (CI): .ci/run checks the "
                    "compiled includes over it and the sanitizer tree together")
    result = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, "")


# A tiny CMake+Ninja project: base's two sources compile as one unity batch, and so do mid's test
# file and a shared test source of storage/testing. The test reaches top through the storage/testing
# helper, as tests may. Each header declares something of its own: GCC takes two #pragma once
# headers of equal text and time for one file and reads only the first.
BUILT_TABLE = TABLE.replace("| `top` | `mid` |\n",
                            "| `top` | `mid` |\n| `storage/testing` | `top` |\n")
BUILT = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.20)\nproject(tiny CXX)\n"
                      "include_directories(src)\n"
                      "add_library(base STATIC src/zelkra/base/a.cc src/zelkra/base/b.cc)\n"
                      "set_target_properties(base PROPERTIES UNITY_BUILD ON)\n"
                      "add_library(mid STATIC src/zelkra/mid/m.cc)\n"
                      "add_library(top STATIC src/zelkra/top/t.cc)\n"
                      "add_library(mid_tests OBJECT src/zelkra/mid/m_test.cc\n"
                      "            src/zelkra/storage/testing/suite.cc)\n"
                      "set_target_properties(mid_tests PROPERTIES UNITY_BUILD ON)\n",
    "src/zelkra/base/a.h": "#pragma once\nint a();\n",
    "src/zelkra/base/a.cc": '#include "zelkra/base/a.h"\n',
    "src/zelkra/base/b.cc": '#include "zelkra/base/a.h"\n',
    "src/zelkra/mid/m.h": '#pragma once\n#include "zelkra/base/a.h"\nint m();\n',
    "src/zelkra/mid/m.cc": '#include "zelkra/mid/m.h"\n',
    "src/zelkra/mid/m_test.cc": '#include "zelkra/mid/m.h"\n'
                                '#include "zelkra/storage/testing/h.h"\n',
    "src/zelkra/top/t.h": "#pragma once\nint t();\n",
    "src/zelkra/top/t.cc": '#include "zelkra/top/t.h"\n#include "zelkra/mid/m.h"\n',
    "src/zelkra/storage/testing/h.h": '#pragma once\n#include "zelkra/top/t.h"\nint h();\n',
    "src/zelkra/storage/testing/suite.cc": '#include "zelkra/storage/testing/h.h"\n',
    "docs/architecture.md": BUILT_TABLE,
}

# Includes whose text the line check cannot read, each made by a lower folder's source, and an
# object whose headers answer to no one folder.
HIDDEN = [
    # (name, file, the text appended to it, the findings)
    ("macro in a unity batch", "src/zelkra/base/a.cc",
     '#define HEADER "zelkra/top/t.h"\n#include HEADER\n',
     ["src/zelkra/base/{a.cc, b.cc} (one unity batch): the compiler reads src/zelkra/top/t.h, of "
      "'top', which 'base' may not reach"]),
    ("comment in the directive", "src/zelkra/mid/m.cc", '#include /*x*/ "zelkra/top/t.h"\n',
     ["src/zelkra/mid/m.cc: the compiler reads src/zelkra/top/t.h, of 'top', which 'mid' may not "
      "reach"]),
    ("line continuation", "src/zelkra/mid/m.cc", '#include \\\n  "zelkra/top/t.h"\n',
     ["src/zelkra/mid/m.cc: the compiler reads src/zelkra/top/t.h, of 'top', which 'mid' may not "
      "reach"]),
    # What a test may reach through storage/testing, a library source may not.
    ("testing helper from a library source", "src/zelkra/mid/m.cc",
     '#define HEADER "zelkra/storage/testing/h.h"\n#include HEADER\n',
     ["src/zelkra/mid/m.cc: the compiler reads src/zelkra/storage/testing/h.h, of "
      "'storage/testing', which 'mid' may not reach",
      "src/zelkra/mid/m.cc: the compiler reads src/zelkra/top/t.h, of 'top', which 'mid' may not "
      "reach"]),
    ("one batch of two folders", "CMakeLists.txt",
     "add_library(mixed OBJECT src/zelkra/base/a.cc src/zelkra/top/t.cc)\n"
     "set_target_properties(mixed PROPERTIES UNITY_BUILD ON)\n",
     ["src/zelkra/base/a.cc, src/zelkra/top/t.cc: one object "
      "(CMakeFiles/mixed.dir/Unity/unity_0_cxx.cxx.o) compiles sources of several folders "
      "(base, top), so its headers answer to no one row"]),
]


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """The tiny project, configured once; each test writes its files and builds again."""
    root = tmp_path_factory.mktemp("project")
    build = root / "build" / "tree"

    def build_with(files: dict[str, str]) -> Path:
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if not path.is_file() or path.read_text() != text:
                path.write_text(text)
        if not (build / "build.ninja").is_file():
            subprocess.run(["cmake", "-G", "Ninja", "-S", str(root), "-B", str(build)], check=True,
                           capture_output=True)
        subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
        return root
    return build_with


def check_built(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True,
                          text=True)


def test_a_built_tree_passes(project):
    result = check_built(project(BUILT))
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize("name,file,text,findings", HIDDEN, ids=[c[0] for c in HIDDEN])
def test_the_compiler_s_includes_are_checked(project, name, file, text, findings):
    files = dict(BUILT)
    files[file] += text
    root = project(files)
    assert subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), "--text-only"],
                          capture_output=True).returncode == 0
    result = check_built(root)
    assert (result.returncode, result.stdout.splitlines()) == (1, findings)


def test_a_missing_foreign_or_stale_build_tree_fails(project, tmp_path):
    for name, text in BUILT.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    result = check_built(tmp_path)
    assert result.returncode == 1
    assert f"no build tree at {tmp_path}/build/tree" in result.stderr
    assert "--text-only" in result.stderr

    root = project(BUILT)
    result = subprocess.run([sys.executable, str(SCRIPT), "--root", str(tmp_path), "--build-dir",
                             str(root / "build" / "tree")], capture_output=True, text=True)
    assert result.returncode == 1
    assert f"{root}/build/tree was configured for {root}, not for {tmp_path}" in result.stderr

    # Built before a change: an edited header, a removed one, a source no object compiles yet.
    stale = [
        ("src/zelkra/base/a.h", BUILT["src/zelkra/base/a.h"] + "// edited\n",
         "src/zelkra/base/a.h changed after CMakeFiles/base.dir/Unity/unity_0_cxx.cxx.o was "
         "compiled"),
        ("src/zelkra/storage/testing/h.h", None,
         "CMakeFiles/mid_tests.dir/Unity/unity_0_cxx.cxx.o was compiled from "
         "src/zelkra/storage/testing/h.h, which is gone"),
        ("src/zelkra/top/new.cc", '#include "zelkra/top/t.h"\n',
         "no object compiles src/zelkra/top/new.cc"),
    ]
    for name, text, why in stale:
        root = project(BUILT)
        if text is None:
            (root / name).unlink()
        else:
            (root / name).write_text(text)
        result = check_built(root)
        assert result.returncode == 1
        assert (f"the build tree {root}/build/tree is out of date ({why}), so its dependency "
                f"lists may not be those of the sources") in result.stderr
    (root / "src/zelkra/top/new.cc").unlink()


def test_trees_that_split_the_sources_are_checked_together(tmp_path):
    """CI compiles the libraries in one tree and the tests in another: each source must compile in
    one of the trees given, and a tree alone that lacks some is out of date."""
    files = dict(BUILT)
    files["CMakeLists.txt"] = (files["CMakeLists.txt"]
                               .replace("add_library(base", "if(NOT PART STREQUAL tests)\n"
                                                            "add_library(base")
                               .replace("add_library(mid_tests", "endif()\n"
                                        "if(NOT PART STREQUAL libraries)\n"
                                        "add_library(mid_tests") + "endif()\n")
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    for tree in ("libraries", "tests"):
        build = tmp_path / "build" / tree
        subprocess.run(["cmake", "-G", "Ninja", "-S", str(tmp_path), "-B", str(build),
                        f"-DPART={tree}"], check=True, capture_output=True)
        subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)

    def check(*names: str) -> subprocess.CompletedProcess:
        given = [a for name in names for a in ("--build-dir", str(tmp_path / "build" / name))]
        return subprocess.run([sys.executable, str(SCRIPT), "--root", str(tmp_path), *given],
                              capture_output=True, text=True)

    for names in [("libraries", "tests"), ("tests", "libraries")]:
        result = check(*names)
        assert (result.returncode, result.stdout, result.stderr) == (0, "", ""), names
    for names, missing in [(("libraries",), "no object compiles src/zelkra/mid/m_test.cc"),
                           (("tests",), "no object compiles src/zelkra/base/a.cc"),
                           (("libraries", "libraries"),
                            "no object of any compiles src/zelkra/mid/m_test.cc")]:
        result = check(*names)
        assert result.returncode == 1 and missing in result.stderr, (names, result.stderr)
