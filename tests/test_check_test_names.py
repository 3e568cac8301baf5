"""scripts/check_test_names.py: which names two test files of one folder both define."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import check_test_names as check  # noqa: E402


def anonymous(body: str, ns: str = "zelkra::storage") -> str:
    return f"namespace {ns} {{\nnamespace {{\n\n{body}\n\n}}  // namespace\n}}  // namespace {ns}\n"


CASES = [
    # (name, a_test.cc, b_test.cc, the names both define)
    ("the same helper", anonymous("Rows make_rows(int n) {\n  return {};\n}"),
     anonymous("Rows make_rows(std::string text) {\n  return {};\n}"), ["make_rows"]),
    ("types and variables", anonymous("struct Fixture {\n};\nint calls;"),
     anonymous("class Fixture {};\nstd::atomic<int> calls{0};"), ["Fixture", "calls"]),
    # Test bodies and the helpers they call share one translation unit whatever namespace they
    # stand in: a helper of an inner namespace hides the outer one's.
    ("other namespaces of one folder", anonymous("void helper() {\n}", "zelkra::query::exec"),
     anonymous("void helper() {\n}", "zelkra::query::exec::schema"), ["helper"]),
    # Not clashes:
    ("tests, fixtures' tests and instantiations",
     anonymous("") + "TEST(Rows, Empty) {\n}\nTEST_F(Rows, Full) {\n}\n"
     "INSTANTIATE_TEST_SUITE_P(All, Rows, testing::Values(1));\n",
     anonymous("") + "TEST(Rows, Empty) {\n}\nTEST_F(Rows, Full) {\n}\n"
     "INSTANTIATE_TEST_SUITE_P(All, Rows, testing::Values(1));\n", []),
    ("forward declarations, aliases, using-declarations and macros",
     anonymous("class WriterSessionTestPeer;\nusing Rows = std::vector<Row>;\n"
               "using core::saturating_add;\n#define EXPECT_OK(x) x"),
     anonymous("class WriterSessionTestPeer;\nusing Rows = std::vector<Row>;\n"
               "using core::saturating_add;\n#define EXPECT_OK(x) x"), []),
    ("member definitions", anonymous("void Peer::run() {\n}"), anonymous("void Peer::run() {\n}"),
     []),
]


@pytest.mark.parametrize("name,a,b,expected", CASES, ids=[c[0] for c in CASES])
def test_names_two_test_files_define(tmp_path, name, a, b, expected):
    (tmp_path / "a_test.cc").write_text(a)
    (tmp_path / "b_test.cc").write_text(b)
    (tmp_path / "c.cc").write_text(b)  # library sources are the other check's
    found = check.clashes_in(tmp_path)
    assert found == [f"{tmp_path}: '{n}' is defined in a_test.cc, b_test.cc" for n in expected]


def test_the_tree_is_clean():
    assert [c for folder in check.folders_with_tests() for c in check.clashes_in(folder)] == []
