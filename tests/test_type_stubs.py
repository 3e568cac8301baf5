"""The type information the package ships (python/zelkra/_lib.pyi, py.typed): every public method
of Client and QueryResult is in the stubs with the parameters the module itself reports, and a
type checker accepts the tests' calls of the API."""

import ast
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import zelkra

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "zelkra"
TESTS = ROOT / "tests"


def stub_classes():
    tree = ast.parse((PACKAGE / "_lib.pyi").read_text())
    return {node.name: {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
            for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_parameters(function):
    """(name, default text or None) of each parameter after self / cls."""
    args = function.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    return [(a.arg, None if d is None else ast.unparse(d))
            for a, d in zip(args.args, defaults)][1:]


def runtime_parameters(obj):
    return [(p.name, None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in inspect.signature(obj).parameters.values() if p.name not in ("self", "cls")]


def test_the_package_is_marked_typed():
    assert (PACKAGE / "py.typed").is_file()
    assert set(zelkra.__all__) == {"Client", "QueryResult", "__version__"}


@pytest.mark.parametrize("cls", [zelkra.Client, zelkra.QueryResult], ids=lambda c: c.__name__)
def test_every_public_method_has_its_runtime_signature_in_the_stubs(cls):
    stubs = stub_classes()[cls.__name__]
    public = {name for name in dir(cls) if not name.startswith("_")}
    assert public == {name for name in stubs if not name.startswith("_")}
    for name in public:
        member = inspect.getattr_static(cls, name)
        if isinstance(member, property) or type(member).__name__ == "getset_descriptor":
            assert any(isinstance(d, ast.Name) and d.id == "property"
                       for d in stubs[name].decorator_list), name
            continue
        assert stub_parameters(stubs[name]) == runtime_parameters(getattr(cls, name)), name
    if cls is zelkra.Client:
        assert stub_parameters(stubs["__new__"]) == runtime_parameters(cls)


# A mypy message about a call or attribute of the API (not, say, a list the test fills with
# results and None).
ABOUT_THE_API = re.compile(
    r'(of|to|for) "(Client|QueryResult)"|"(Client|QueryResult)" has no attribute|'
    r'Module "zelkra|zelkra\._lib')


def deliberate_misuse_lines(path):
    """Lines of a test that call the API wrongly on purpose: inside `with pytest.raises(...)`,
    lambdas in a table row beside the exception they expect, and lambdas in the parametrize
    table of a test that expects them to raise."""
    lines = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.FunctionDef) and "raises" in ast.unparse(node):
            for decorator in node.decorator_list:
                if "parametrize" in ast.unparse(decorator):
                    lines.update(n for e in ast.walk(decorator) if isinstance(e, ast.Lambda)
                                 for n in range(e.lineno, e.end_lineno + 1))
        if isinstance(node, ast.With) and any(
                "raises" in ast.unparse(item.context_expr) for item in node.items):
            lines.update(range(node.lineno, node.end_lineno + 1))
        if isinstance(node, (ast.Tuple, ast.List)) and any(
                isinstance(e, ast.Name) and e.id.endswith(("Error", "Exception"))
                for e in node.elts):
            for e in node.elts:
                if isinstance(e, ast.Lambda):
                    lines.update(range(e.lineno, e.end_lineno + 1))
    return lines


def test_a_type_checker_accepts_the_tests_calls_of_the_api(tmp_path):
    pytest.importorskip("mypy")
    # The stubs of this checkout, whatever the interpreter has installed; third-party packages
    # without types count as Any. `assert client.flush() is None` is a check the tests mean.
    # moto counts as Any too: only the emulator script imports it, and its ~700 modules (and
    # the web stack under them) were half of the checker's time.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n\n[mypy-moto.*]\nfollow_imports = skip\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), "--ignore-missing-imports",
         "--check-untyped-defs",
         "--disable-error-code", "func-returns-value", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", "--show-absolute-path", str(TESTS)],
        capture_output=True, text=True, cwd=tmp_path,
        env={**os.environ, "MYPYPATH": str(ROOT / "python")})
    assert result.returncode in (0, 1), result.stderr
    misuse = {}
    about_the_api = []
    for line in result.stdout.splitlines():
        if ": error: " not in line or not ABOUT_THE_API.search(line):
            continue
        # The tests read the methods' __text_signature__, which the interpreter adds.
        if "__text_signature__" in line:
            continue
        file, number = line.split(":")[:2]
        if file not in misuse:
            misuse[file] = deliberate_misuse_lines(pathlib.Path(file))
        if int(number) not in misuse[file]:
            about_the_api.append(line)
    assert about_the_api == [], "\n".join(about_the_api)
