"""scripts/check_settings.py on a small tree: every variable a source reads needs a row of
docs/settings.md, and every row a reader; and the repository's own doc passes."""

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "check_settings.py"

# The look-ups are split so that this file itself reads no variable.
SOURCES = {
    "src/zelkra/a/reader.cc": 'const char* v = std::getenv(' + '"ZELKRA_MODULE_SETTING");\n'
                              '// "ZELKRA_PREFIX_" alone is no name\n',
    "src/zelkra/a/reader_test.cc": 'setenv("ZELKRA_TEST_ONLY", "1", 1);\n',
    "python/zelkra/__init__.py": "",
    "tests/test_x.py": 'os.environ.get("ZELKRA_' + 'PY_TEST")\nprint("ZELKRA_QUOTED_ONLY")\n',
    "scripts/build.sh": 'tree=${ZELKRA_SCRIPT_DIR:-build}\necho "$ZELKRA_SCRIPT_FLAG"\n',
}
ALL = ["ZELKRA_MODULE_SETTING", "ZELKRA_TEST_ONLY", "ZELKRA_PY_TEST", "ZELKRA_SCRIPT_DIR",
       "ZELKRA_SCRIPT_FLAG"]


def run(tmp_path, rows):
    for name, text in SOURCES.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    (tmp_path / "docs").mkdir(exist_ok=True)
    table = "".join(f"| `{row}` | 1 | bytes | what it does |\n" for row in rows)
    (tmp_path / "docs" / "settings.md").write_text(
        "# Settings\n\n`ZELKRA_IN_PROSE` is no row.\n\n| Variable | Default | Unit | Effect |\n"
        "|---|---|---|---|\n" + table)
    return subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True,
                          text=True)


@pytest.mark.parametrize("rows, message", [
    (ALL, None),
    ([r for r in ALL if r != "ZELKRA_MODULE_SETTING"],
     "ZELKRA_MODULE_SETTING is read by src/zelkra/a/reader.cc but has no row"),
    ([r for r in ALL if r != "ZELKRA_SCRIPT_FLAG"],
     "ZELKRA_SCRIPT_FLAG is read by scripts/build.sh but has no row"),
    ([r for r in ALL if r != "ZELKRA_PY_TEST"], "ZELKRA_PY_TEST is read by tests/test_x.py"),
    (ALL + ["ZELKRA_GONE"], "ZELKRA_GONE has a row in docs/settings.md but nothing reads it"),
], ids=["complete", "module", "script", "test", "stale row"])
def test_the_doc_and_the_readers_must_agree(tmp_path, rows, message):
    result = run(tmp_path, rows)
    if message is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1
        assert message in result.stderr


def test_the_repository_doc_lists_every_variable():
    result = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
