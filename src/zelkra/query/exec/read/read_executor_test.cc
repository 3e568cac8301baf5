/*
 * Runs hand-built logical plans through execute_read_plan and compares the rows, rendered as text,
 * or the message of the ExecError thrown. A plan needs its variables analysed first, and the
 * result goes into the ReadContext beside the graph and the parameters; the fixture does this for
 * most tests, while the node count tests do it themselves over a graph that records calls.
 * Together the cases pin down operator results and row order, refusals, the row cap, the outer row
 * of correlated subplans, counts answered without a scan, and very deep plans.
 */
#include "zelkra/query/exec/read/read_executor.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_graph_reads.h"
#include "zelkra/query/testing/test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec {
namespace {

using plan::box;
using plan::LogicalPlan;
using plan::PlanBox;
using testing::filter_plan;
using testing::InMemoryGraphReads;
using testing::parse_expression;
using testing::project_plan;
using testing::row_texts;
using testing::unwind_plan;
using LP = LogicalPlan;
using RV = RuntimeValue;
using Texts = std::vector<std::string>;

// Gives each test its own graph and parameters. A test that reads nodes or edges must fill the
// graph before calling run; the others work on lists alone.
class ReadExecutorTest : public ::testing::Test {
 protected:
  std::vector<Row> run(const PlanBox& plan, const Row* outer = nullptr) {
    // ReadContext keeps references, so the analysis needs a named local that lives until the call
    // returns. It must come from the same plan that is executed.
    const PlanVariables variables = analyze_plan_variables(*plan);
    return execute_read_plan(*plan, ReadContext{graph, params, variables}, outer);
  }
  // Expected texts list a row's columns by name, not in the order they were bound: a projected y
  // follows x, but the list l of a PatternList comes before both.
  Texts texts(const PlanBox& plan) { return row_texts(run(plan)); }

  InMemoryGraphReads graph;
  Params params;
};

TEST_F(ReadExecutorTest, SingleInputOperators) {
  struct Case {
    const char* name;
    PlanBox plan;
    Texts expected;
  };
  // Empty yields one row without columns, not zero rows, which is why an Unwind over it produces
  // anything. Distinct keeps 1 and 1.0 apart. TopN sorts to 1, 2, 3, null, skips 1 and takes 2,
  // leaving 2 and 3. In the cross product both sides bind s, and the right value replaces the
  // left.
  Case cases[] = {
      {"empty", box(LP::Empty{}), {""}},
      {"filter false", filter_plan(box(LP::Empty{}), "false"), {}},
      {"filter keeps only true",
       filter_plan(unwind_plan("[true, null, 1, false]", "x"), "x"),
       {"x=true"}},
      {"unwind null", unwind_plan("null", "x"), {}},
      {"unwind empty", unwind_plan("[]", "x"), {}},
      {"discard", box(LP::DiscardResult{unwind_plan("[1, 2]", "x")}), {}},
      {"distinct", box(LP::Distinct{unwind_plan("[1, 1.0, 1, 2]", "x")}), {"x=1", "x=1.0", "x=2"}},
      {"union",
       box(LP::Union{unwind_plan("[1, 2]", "x"), unwind_plan("[2, 3]", "x"), false}),
       {"x=1", "x=2", "x=3"}},
      {"union all",
       box(LP::Union{unwind_plan("[1]", "x"), unwind_plan("[1]", "x"), true}),
       {"x=1", "x=1"}},
      {"project keeps input", project_plan(unwind_plan("[1]", "x"), "x + 1", "y"), {"x=1 y=2"}},
      {"top n",
       box(LP::TopN{unwind_plan("[3, null, 1, 2]", "x"),
                    {testing::sort_key("x")},
                    plan::CountValue::literal(1),
                    plan::CountValue::literal(2)}),
       {"x=2", "x=3"}},
      {"cross product right wins",
       box(LP::CrossProduct{project_plan(unwind_plan("[1, 2]", "x"), "'l'", "s"),
                            project_plan(unwind_plan("[3]", "y"), "'r'", "s")}),
       {"s='r' x=1 y=3", "s='r' x=2 y=3"}},
      {"edge count without types", box(LP::EdgeTypeCount{{}, "n"}), {"n=0"}},
  };
  for (Case& c : cases) EXPECT_EQ(texts(c.plan), c.expected) << c.name;
}

TEST_F(ReadExecutorTest, RefusalsAndTheirMessages) {
  struct Case {
    const char* name;
    PlanBox plan;
    const char* message;
  };
  // The two Expand cases differ in the input row: Empty gives a row that has no `a` at all, while
  // unwinding [null] gives one where `a` is bound but is no node. Each has its own message.
  Case cases[] = {
      {"unwind a string", unwind_plan("'a'", "x"), "runtime: UNWIND requires a list; got STRING"},
      {"argument without outer row", box(LP::Argument{{"a"}}),
       "runtime: Argument operator requires an outer row from a containing SemiApply / "
       "PatternList"},
      // The input would fail too: a write operator runs nothing.
      {"write operator", box(LP::Delete{unwind_plan("'a'", "x"), {}, false}),
       "runtime: write operators require execute_write(plan, &mut WriterSession, params)"},
      {"multiway join", box(LP::MultiwayJoin{}),
       "runtime: MultiwayJoin requires the factorised executor; set ZELKRA_FACTORIZE=1 "
       "(RFC-024)"},
      {"expand from an unbound source",
       box(LP::Expand{box(LP::Empty{}), "a", std::nullopt, parser::Direction::Right, std::nullopt,
                      "b"}),
       "runtime: Expand source `a` is not bound in the input row"},
      {"expand from a Null source",
       box(LP::Expand{unwind_plan("[null]", "a"), "a", std::nullopt, parser::Direction::Right,
                      std::nullopt, "b"}),
       "runtime: Expand source `a` is not a Node"},
      // Resolved before the input runs: the input's own failure is not reached.
      {"limit parameter missing",
       box(LP::TopN{unwind_plan("'a'", "x"),
                    {},
                    plan::CountValue::literal(0),
                    plan::CountValue::parameter("n")}),
       "runtime: LIMIT parameter `$n` not provided"},
  };
  for (Case& c : cases) EXPECT_THROW_MESSAGE(run(c.plan), plan::ExecError, c.message) << c.name;
}

TEST_F(ReadExecutorTest, RowCapHoldsEveryOperator) {
  // The lowered cap applies while this object is in scope, so it has to be declared before the
  // plans run.
  RowCapScope cap(1000);
  const char* const over = "query exceeded the configured row cap of 1000";
  // The cap is inclusive: exactly 1000 rows pass. Of the lists below, the first has 1001 elements
  // and the second 1800, so the second is already past the cap at the 1024-row check. The cross
  // product has only 40 rows a side, but 40 * 40 = 1600 in its output.
  EXPECT_EQ(run(unwind_plan("range(1, 1000)", "x")).size(), 1000u);
  // An operator's whole output is held to the cap: 1001 rows fail at the operator's end.
  EXPECT_THROW_MESSAGE(run(unwind_plan("range(1, 1000) + [0]", "x")), plan::ExecError, over);
  // Unwind also checks every 1024 rows, so a long list stops there.
  EXPECT_THROW_MESSAGE(run(unwind_plan("range(1, 900) + range(1, 900)", "x")), plan::ExecError,
                       over);
  // A cross product over the cap is refused before any row is built.
  EXPECT_THROW_MESSAGE(run(box(LP::CrossProduct{unwind_plan("range(1, 40)", "x"),
                                                unwind_plan("range(1, 40)", "y")})),
                       plan::ExecError, over);
}

TEST_F(ReadExecutorTest, CorrelatedSubplansSeeTheWholeOuterRow) {
  // Each subplan starts from an Argument listing only x, yet reads y of the outer row.
  auto sub = [](std::string_view predicate) {
    return filter_plan(unwind_plan("[1, 2, 3]", "z"), predicate);
  };
  // Outer rows are (x=1, y=10), (x=2, y=20) and (x=3, y=30).
  auto outer = [] { return project_plan(unwind_plan("[1, 2, 3]", "x"), "x * 10", "y"); };
  // The casts rely on the exact shape built by sub, a Filter directly over an Unwind. With the
  // Argument at the bottom, every z row also carries x and y, which the predicates need.
  auto with_argument = [](PlanBox p) {
    // Replace the Empty under the Unwind by an Argument.
    p->as<LP::Filter>()->input->as<LP::Unwind>()->input = box(LP::Argument{{"x"}});
    return p;
  };
  // The predicate needs z = x and z > 1. For x=1 only z=1 would fit and it is excluded, so that
  // row is dropped; the negated form below keeps just that row.
  EXPECT_EQ(texts(box(LP::SemiApply{outer(), with_argument(sub("z * 10 = y AND z > 1")), false})),
            (Texts{"x=2 y=20", "x=3 y=30"}));
  EXPECT_EQ(texts(box(LP::SemiApply{outer(), with_argument(sub("z * 10 = y AND z > 1")), true})),
            (Texts{"x=1 y=10"}));
  // Apply emits one row per subplan row: none for x=1, one for x=2 and two for x=3.
  EXPECT_EQ(texts(box(LP::Apply{
                outer(),
                with_argument(sub("z < x")),
            })),
            (Texts{"x=2 y=20 z=1", "x=3 y=30 z=1", "x=3 y=30 z=2"}));
  // Unlike Apply, PatternList keeps one row per outer row and gathers z + y into a list. For x=3
  // the values z=1 and z=2 give 31 and 32; x=1 has no match and gets an empty list.
  EXPECT_EQ(texts(box(LP::PatternList{outer(), with_argument(sub("z < x")),
                                      parse_expression("z + y"), "l"})),
            (Texts{"l=[] x=1 y=10", "l=[21] x=2 y=20", "l=[31, 32] x=3 y=30"}));
}

TEST_F(ReadExecutorTest, ScanExpandAndAggregateOverAGraph) {
  graph.add_node(1, {"P"}, {{"name", RV::string("a")}});
  graph.add_node(2, {"P"}, {{"name", RV::string("b")}});
  graph.add_node(3, {"Q"}, {{"name", RV::string("c")}});
  graph.add_edge("K", 1, 2);
  graph.add_edge("K", 1, 3);
  graph.add_edge("L", 2, 1);
  // The scan binds `a` to the P nodes 1 and 2 only, so node 3 can appear only as a target.
  auto expand = [](std::optional<std::vector<std::string>> types, parser::Direction d,
                   std::vector<std::string> labels, bool optional) {
    LP::Expand e{box(LP::NodeScan{"P", "a", {}, std::nullopt}), "a", std::move(types), d, "r", "b"};
    e.target_labels = std::move(labels);
    e.optional = optional;
    return box(std::move(e));
  };
  auto names = [&](PlanBox input) {
    return box(LP::Project{std::move(input),
                           {{parse_expression("a.name"), "a"}, {parse_expression("b.name"), "b"}},
                           false,
                           true});
  };
  // Node 2 has no outgoing K edge, so without the optional flag it yields no row.
  EXPECT_EQ(
      texts(names(expand(std::vector<std::string>{"K"}, parser::Direction::Right, {}, false))),
      (Texts{"a='a' b='b'", "a='a' b='c'"}));
  // One row per edge, not per neighbour: nodes 1 and 2 are joined by a K and an L edge, so each
  // sees the other twice. The edge to node 3 is dropped because its label is Q.
  EXPECT_EQ(texts(names(expand(std::nullopt, parser::Direction::Undirected, {"P"}, false))),
            (Texts{"a='a' b='b'", "a='a' b='b'", "a='b' b='a'", "a='b' b='a'"}));
  // Node 1 has no outgoing L edge; the optional expand keeps it with b null, and b.name is then
  // null as well.
  EXPECT_EQ(texts(names(expand(std::vector<std::string>{"L"}, parser::Direction::Right, {}, true))),
            (Texts{"a='a' b=null", "a='b' b='a'"}));
  const PlanBox counts = box(LP::Aggregate{
      expand(std::nullopt, parser::Direction::Right, {}, true),
      {{parse_expression("a.name"), "a"}},
      {{"n", plan::AggregateCall{plan::AggregateCall::Count{parse_expression("b"), false}}}}});
  EXPECT_EQ(texts(counts), (Texts{"a='a' n=2", "a='b' n=1"}));
}

// In-memory reads whose node counts are a stand-in figure, so that a count answered from them
// differs from one counted over the scan.
class NodeCountingGraphReads : public InMemoryGraphReads {
 public:
  uint64_t count_nodes(const std::optional<std::string>& label) const override {
    // A count over all nodes has no label and is recorded as "*".
    counted.push_back(label.value_or("*"));
    return figure;
  }
  uint64_t figure = 40;
  // Mutable because count_nodes is const yet has to record its calls.
  mutable std::vector<std::string> counted;
};

TEST(ReadExecutorCountAnswer, PlainNodeCountsAskTheReadsAndOtherShapesScan) {
  using Count = plan::AggregateCall::Count;
  auto scan = [](std::optional<std::string> label, std::vector<plan::PropertyPredicate> preds) {
    return box(LP::NodeScan{std::move(label), "n", std::move(preds), std::nullopt});
  };
  // No argument stands for count(*).
  auto count_of = [](std::optional<std::string_view> argument, bool distinct) {
    return plan::AggregateItem{
        "c", plan::AggregateCall{Count{
                 argument ? std::optional(parse_expression(*argument)) : std::nullopt, distinct}}};
  };
  struct Case {
    const char* name;
    std::function<PlanBox()> plan;
    Texts expected;
    std::vector<std::string> counted;  // the count_nodes calls made
  };
  // A result of 40 can only come from count_nodes, since the graph holds two P nodes and three in
  // total. DISTINCT still takes that road, as a scan binds each node once. A predicate, a grouping
  // key, a second aggregate or another argument needs the rows themselves.
  const Case cases[] = {
      {"count(*) of a label",
       [&] {
         return box(LP::Aggregate{scan("P", {}), {}, {count_of(std::nullopt, false)}});
       },
       {"c=40"},
       {"P"}},
      {"count(n) of every node",
       [&] {
         return box(LP::Aggregate{scan(std::nullopt, {}), {}, {count_of("n", false)}});
       },
       {"c=40"},
       {"*"}},
      {"count(DISTINCT n)",
       [&] {
         return box(LP::Aggregate{scan("P", {}), {}, {count_of("n", true)}});
       },
       {"c=40"},
       {"P"}},
      // The ordinary road evaluates `m`, which the scan does not bind.
      {"count of another variable",
       [&] {
         return box(LP::Aggregate{scan("P", {}), {}, {count_of("m", false)}});
       },
       {"<error>"},
       {}},
      {"count of an expression",
       [&] {
         return box(LP::Aggregate{scan("P", {}), {}, {count_of("n.name", false)}});
       },
       {"c=2"},
       {}},
      {"pushed-down predicate",
       [&] {
         return box(LP::Aggregate{scan("P", {plan::PropertyPredicate::is_null("name", true)}),
                                  {},
                                  {count_of(std::nullopt, false)}});
       },
       {"c=2"},
       {}},
      {"grouped",
       [&] {
         return box(LP::Aggregate{
             scan("P", {}), {{parse_expression("n.name"), "k"}}, {count_of("n", false)}});
       },
       {"c=1 k='a'", "c=1 k='b'"},
       {}},
      {"two aggregates",
       [&] {
         plan::AggregateItem second = count_of(std::nullopt, false);
         second.alias = "d";
         return box(LP::Aggregate{scan("P", {}), {}, {count_of("n", false), second}});
       },
       {"c=2 d=2"},
       {}},
      {"not over a scan",
       [&] {
         return box(LP::Aggregate{unwind_plan("[1, 2, 3]", "n"), {}, {count_of("n", false)}});
       },
       {"c=3"},
       {}},
  };
  for (const Case& c : cases) {
    // A fresh graph per case, so that calls recorded for one case do not show up in the next.
    NodeCountingGraphReads graph;
    graph.add_node(1, {"P"}, {{"name", RV::string("a")}});
    graph.add_node(2, {"P"}, {{"name", RV::string("b")}});
    graph.add_node(3, {"Q"});
    const PlanBox plan = c.plan();
    const PlanVariables variables = analyze_plan_variables(*plan);
    Params params;
    Texts got;
    // An ExecError becomes a marker row, which lets the failing case share the table with the
    // others.
    try {
      got = row_texts(execute_read_plan(*plan, ReadContext{graph, params, variables}));
    } catch (const plan::ExecError&) {
      got = {"<error>"};
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(graph.counted, c.counted) << c.name;
  }
}

TEST(ReadExecutorCountAnswer, CountsBeyondCypherIntegersFail) {
  NodeCountingGraphReads graph;
  // 2^63 is one more than the largest signed 64-bit integer; the second run below uses that
  // largest value, which must still be returned.
  graph.figure = uint64_t{1} << 63;
  const PlanBox plan = box(
      LP::Aggregate{box(LP::NodeScan{"P", "n", {}, std::nullopt}),
                    {},
                    {{"c", plan::AggregateCall{plan::AggregateCall::Count{std::nullopt, false}}}}});
  const PlanVariables variables = analyze_plan_variables(*plan);
  Params params;
  EXPECT_THROW_MESSAGE(execute_read_plan(*plan, ReadContext{graph, params, variables}),
                       plan::ExecError, "runtime: node count exceeds Cypher INTEGER range");
  graph.figure = (uint64_t{1} << 63) - 1;
  EXPECT_EQ(row_texts(execute_read_plan(*plan, ReadContext{graph, params, variables})),
            (Texts{"c=9223372036854775807"}));
}

// Plan depth costs no thread stack: nested operators run as frames on the heap.
TEST_F(ReadExecutorTest, DeepPlansRunWithoutRecursion) {
  // The row x=1 falls at the innermost filter and x=2 passes through all 200000. The plan is also
  // analysed and destroyed here, so those steps have to cope with the same depth.
  PlanBox plan = unwind_plan("[1, 2]", "x");
  for (int i = 0; i < 200000; ++i) plan = filter_plan(std::move(plan), "x > 1");
  EXPECT_EQ(texts(plan), (Texts{"x=2"}));
}

}  // namespace
}  // namespace zelkra::query::exec
