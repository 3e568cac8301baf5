"""scripts/check_unity_names.py: which pairs of library sources clash in a unity batch."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import check_unity_names as check  # noqa: E402


def anonymous(body: str, ns: str = "zelkra::storage") -> str:
    return f"namespace {ns} {{\nnamespace {{\n\n{body}\n\n}}  // namespace\n}}  // namespace {ns}\n"


def named(body: str, ns: str = "zelkra::storage") -> str:
    return f"namespace {ns} {{\n\n{body}\n\n}}  // namespace {ns}\n"


HELPER = "uint64_t saturating_add(uint64_t a, uint64_t b) {\n  return a + b;\n}"

CASES = [
    # (name, a.cc, b.cc, the clashing names)
    ("same helper in two anonymous namespaces", anonymous(HELPER), anonymous(HELPER),
     ["saturating_add"]),
    ("an overload is a clash too", anonymous("void fail(int kind) { throw kind; }"),
     anonymous("[[noreturn]] void fail(std::string message) { throw message; }"), ["fail"]),
    ("file-scope constants", named("constexpr uint64_t kU64Max = 1;"),
     anonymous("constexpr const char* kU64Max = \"x\";"), ["kU64Max"]),
    ("static functions", named("static int helper() { return 1; }"),
     named("static int helper() { return 2; }"), ["helper"]),
    ("types", anonymous("struct Frame {\n  int depth;\n};"), anonymous("class Frame {};"),
     ["Frame"]),
    ("macros", "#define CHECK_OK(x) x\n", "#define CHECK_OK(x) (x)\n", ["CHECK_OK"]),
    ("a local copy of a function the namespace has",
     anonymous("bool carries_all(const NodeValue& node) {\n  return true;\n}"),
     named("bool carries_all(const NodeValue& node) {\n  return true;\n}"), ["carries_all"]),
    ("aliases to different types", anonymous("using Rows = std::vector<Row>;"),
     anonymous("using Rows = FactorTable;"), ["Rows"]),
    ("a using-declaration beside a local helper of that name",
     named("using index_bytes::load_u32;"),
     anonymous("uint32_t load_u32(const char* at) {\n  return 0;\n}"), ["load_u32"]),
    ("a function body's closing brace does not end the namespace",
     anonymous("void f() {\n}\nint x = 0;"), anonymous("int x = 1;"), ["x"]),
    # Not clashes:
    ("other namespaces", anonymous(HELPER, "zelkra::query"), anonymous(HELPER, "zelkra::storage"),
     []),
    ("one alias written two ways", anonymous("using LP = plan::LogicalPlan;"),
     anonymous("using LP = LogicalPlan;"), []),
    ("using-declarations of one helper", anonymous("using core::saturating_add;"),
     anonymous("using core::saturating_add;"), []),
    ("functions of the namespace and member definitions",
     named("void encode(const A& a) {\n}\nvoid Store::get() {\n}"),
     named("void encode(const B& b) {\n}\nvoid Cache::get() {\n}"), []),
]


@pytest.mark.parametrize("name,a,b,expected", CASES, ids=[c[0] for c in CASES])
def test_clashes_between_two_sources(tmp_path, name, a, b, expected):
    (tmp_path / "a.cc").write_text(a)
    (tmp_path / "b.cc").write_text(b)
    (tmp_path / "b_test.cc").write_text(b)  # test files are the other check's
    found = check.clashes_in(tmp_path)
    names = sorted({line.split("'")[1].rsplit("::", 1)[-1] for line in found})
    assert names == expected, found


HEADER_CASES = [
    # (name, a.h, a.cc, the clashing names)
    ("a file-local constant beside a header's of its namespace",
     named('inline constexpr const char* kEveryNodeEvent = "a";'),
     anonymous('constexpr std::string_view kEveryNodeEvent = "b";'), ["kEveryNodeEvent"]),
    ("a static helper beside a header's function", named("int helper(int x);"),
     named("static int helper(int x) { return x; }"), ["helper"]),
    # Not clashes:
    ("the header's namespace is another", named("constexpr int kLimit = 1;", "zelkra::query"),
     anonymous("constexpr int kLimit = 2;"), []),
    ("a using-declaration of the header's function", named("int helper(int x);"),
     anonymous("using zelkra::storage::helper;"), []),
]


@pytest.mark.parametrize("name,header,source,expected", HEADER_CASES,
                         ids=[c[0] for c in HEADER_CASES])
def test_clashes_with_a_header_of_the_folder(tmp_path, name, header, source, expected):
    (tmp_path / "a.h").write_text(header)
    (tmp_path / "a.cc").write_text(source)
    found = check.clashes_in(tmp_path)
    assert sorted({line.split("'")[1].rsplit("::", 1)[-1] for line in found}) == expected, found


def test_the_tree_is_clean():
    assert [c for folder in check.library_folders() for c in check.clashes_in(folder)] == []
