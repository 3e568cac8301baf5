"""scripts/cpp_declarations.py: the names a C++ source declares at namespace scope."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from cpp_declarations import declarations  # noqa: E402

NS = ("zelkra::storage",)
ANON = ("zelkra::storage", "")


def in_namespace(body: str) -> str:
    return f"namespace zelkra::storage {{\n\n{body}\n\n}}  // namespace zelkra::storage\n"


def in_anonymous(body: str) -> str:
    return in_namespace(f"namespace {{\n\n{body}\n\n}}  // namespace")


CASES = [
    # (name, source, [(kind, name, scopes)])
    ("a helper of an anonymous namespace",
     in_anonymous("uint64_t saturating_add(uint64_t a, uint64_t b) {\n  return a + b;\n}"),
     [("function", "saturating_add", ANON)]),
    ("a body's closing brace leaves the namespace open",
     in_anonymous("void f() {\n}\nint calls = 0;"),
     [("function", "f", ANON), ("variable", "calls", ANON)]),
    ("the namespace's closing comment ends it",
     in_namespace("namespace {\nint a = 0;\n}  // namespace\nint b = 0;"),
     [("variable", "a", ANON), ("variable", "b", NS)]),
    ("nested named namespaces",
     "namespace a {\nnamespace b::c {\nint x = 0;\n}  // namespace b::c\n}  // namespace a\n"
     "int y = 0;\n", [("variable", "x", ("a", "b::c")), ("variable", "y", ())]),
    ("macros", "#define CHECK_OK(x) (x)\n#include \"zelkra/core/errors/error.h\"\n",
     [("macro", "CHECK_OK", ())]),
    ("aliases keep their targets", in_anonymous("using Rows = std::vector<Row>;\n"
                                                "namespace fs = std::filesystem;"),
     [("alias", "Rows", ANON), ("namespace alias", "fs", ANON)]),
    ("a using-declaration names its entity here; a using-directive declares nothing",
     in_namespace("using core::saturating_add;\nusing namespace std::literals;\n"
                  "using ::testing::ElementsAre;"),
     [("using", "saturating_add", NS), ("using", "ElementsAre", NS)]),
    ("forward declarations may repeat", in_anonymous("class Peer;\nstruct Frame;\n"
                                                     "enum class Kind : uint8_t;"), []),
    ("types", in_namespace("struct Frame {\n};\nclass [[nodiscard]] Guard {\n};\n"
                           "struct Batch final : Base {\n};\nenum struct Mode { kA };\n"
                           "enum class Kind : uint8_t {\n};\nunion Slot {\n};"),
     [("type", "Frame", NS), ("type", "Guard", NS), ("type", "Batch", NS), ("type", "Mode", NS),
      ("type", "Kind", NS), ("type", "Slot", NS)]),
    ("a type defined on one line", in_anonymous("struct Declined {};\n"
                                                "enum class Arith : uint8_t { Sub, Mul };"),
     [("type", "Declined", ANON), ("type", "Arith", ANON)]),
    ("a nested class or specialisation defined outside its class names no new type",
     in_namespace("struct HttpTransport::HandlePool {\n};\n"
                  "struct zelkra::core::NodeBytes<MemKey, Entry> {\n};"), []),
    ("member definitions name no function of the namespace",
     in_namespace("void Store::get() {\n}\nStore::Store() : x_(1) {}\nStore::~Store() = default;"),
     []),
    ("functions however their result is written",
     in_namespace("const Row* find_row(const Rows& rows) {\n}\nstd::vector<int> sorted(\n"
                  "    std::vector<int> v) {\n}\n[[noreturn]] void fail(std::string m) {\n}\n"
                  "static int helper() { return 1; }\nvoid declared(int kind);"),
     [("function", "find_row", NS), ("function", "sorted", NS), ("function", "fail", NS),
      ("function", "helper", NS), ("function", "declared", NS)]),
    ("a template's head is passed over, its declaration read",
     in_anonymous("template <typename T>\nT twice(T v) {\n  return v + v;\n}"),
     [("function", "twice", ANON)]),
    ("variables with and without an initialiser",
     in_namespace("SstBuildGate process_gate;\nvolatile std::size_t sink;\n"
                  "constexpr uint64_t kU64Max = ~0ull;\nconst char* const kNames[] = {\"a\"};\n"
                  "[[maybe_unused]] constexpr int kLimit = 4;\nstd::atomic<int> hits{0};\n"
                  "struct Stats stats;"),
     [("variable", "process_gate", NS), ("variable", "sink", NS), ("variable", "kU64Max", NS),
      ("variable", "kNames", NS), ("variable", "kLimit", NS), ("variable", "hits", NS),
      ("variable", "stats", NS)]),
    ("indented lines, comments and returns declare nothing at namespace scope",
     in_namespace("// int commented = 0;\n/* int block = 0; */\n  int member = 0;\n"
                  "extern int elsewhere;\nstatic_assert(sizeof(int) == 4);"), []),
]


@pytest.mark.parametrize("name,source,expected", CASES, ids=[c[0] for c in CASES])
def test_declarations(name, source, expected):
    found = [(d.kind, d.name, d.scopes) for d in declarations(source)]
    assert found == expected


def test_targets_and_namespaces():
    rows, fs = declarations(in_anonymous("using Rows = std::vector<Row>;\n"
                                         "namespace fs = std::filesystem;"))
    assert (rows.target, fs.target) == ("std::vector<Row>", "std::filesystem")
    assert rows.anonymous and rows.namespace == "zelkra::storage"
    (named,) = declarations(in_namespace("int x = 0;"))
    assert not named.anonymous and named.namespace == "zelkra::storage"
