/*
 * Runs hand-built logical plans through the factorised executor and checks their rows, the shape
 * of the resulting table, the errors raised and the row cap. The fixture's helpers analyse a
 * plan's variables, build a ReadContext over its one in-memory graph and parameter map, and either
 * return the raw FactorTable or turn the rows into texts. Where rows are compared, the same plan
 * can also go through the row executor, so results are checked against written expectations or
 * against that executor. The graph starts empty, so tests that scan or expand must call
 * chain_graph first.
 */
#include "zelkra/query/exec/read/factorized_executor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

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

// Fails the test when Null reaches a storage equality lookup.
class NullRefusingReads : public InMemoryGraphReads {
 public:
  std::vector<NodeValue> nodes_by_properties(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values) const override {
    // EXPECT_FALSE records the failure and carries on, so the lookup still answers and the test
    // goes on to its row comparison.
    for (const RuntimeValue& v : values) EXPECT_FALSE(v.is_null()) << "Null sent to storage";
    return InMemoryGraphReads::nodes_by_properties(label, properties, values);
  }
};

class FactorizedExecutorTest : public ::testing::Test {
 protected:
  // Returns the table itself, so a test can inspect entries and leaves. The row cap on final rows
  // is not applied on this path; that belongs to execute_factorized_rows.
  FactorTable table(const PlanBox& plan, const Row* outer = nullptr) {
    const PlanVariables variables = analyze_plan_variables(*plan);
    return execute_factorized(*plan, ReadContext{graph, params, variables}, outer);
  }
  Texts texts(const PlanBox& plan) { return row_texts(factor::materialize_rows(table(plan))); }
  // Takes the plan by const reference like texts(), so one plan can be run by both executors over
  // the same graph and parameters.
  Texts walker_texts(const PlanBox& plan) {
    const PlanVariables variables = analyze_plan_variables(*plan);
    return row_texts(execute_read_plan(*plan, ReadContext{graph, params, variables}));
  }

  // a(1) -K-> b(2) -K-> c(3) -K-> d(4); a -L-> c; a -K-> e(5, label Q).
  void chain_graph() {
    // Node n is named by the letter at its position: 1 gives 'a', 4 gives 'd'. Expected texts rely
    // on these names.
    for (uint8_t n = 1; n <= 4; ++n) {
      graph.add_node(n, {"P"},
                     {{"name", RV::string(std::string(1, static_cast<char>('a' + n - 1)))}});
    }
    // A scan of P does not return e, but a K expansion from a reaches it, which shows that the
    // target's label does not restrict the expansion.
    graph.add_node(5, {"Q"}, {{"name", RV::string("e")}});
    graph.add_edge("K", 1, 2);
    graph.add_edge("K", 2, 3);
    graph.add_edge("K", 3, 4);
    graph.add_edge("L", 1, 3);
    graph.add_edge("K", 1, 5);
  }

  // Declared with the refusing type, so the Null check is active in each test that uses the
  // fixture, not just in the property lookup case.
  NullRefusingReads graph;
  Params params;
};

// Replaces each node variable by its name under the same variable, so {"a", "b"} yields texts like
// a='a' b='b'. Other bindings, such as a relationship r, do not get into the output.
PlanBox name_items(PlanBox input, std::vector<std::string> variables) {
  std::vector<plan::ProjectItem> items;
  for (const std::string& v : variables) items.push_back({parse_expression(v + ".name"), v});
  return box(LP::Project{std::move(input), std::move(items), false, true});
}

PlanBox label_scan(std::optional<std::string> label, std::string variable) {
  return box(LP::NodeScan{std::move(label), std::move(variable), {}, std::nullopt});
}

// Follows only K edges from source to target, so a's L edge to c never counts. Without a range it
// is a single hop; with one, the target is bound at each accepted depth.
PlanBox k_expand(PlanBox input, std::string source, std::string target,
                 std::optional<plan::VarLength> range = std::nullopt,
                 std::optional<std::string> rel = std::nullopt, bool optional = false) {
  LP::Expand e{std::move(input),         std::move(source), std::vector<std::string>{"K"},
               parser::Direction::Right, std::move(rel),    std::move(target)};
  e.var_length = range;
  e.optional = optional;
  return box(std::move(e));
}

// Both ends are included: 2 to 3 from a accepts c at two hops and d at three.
plan::VarLength hop_range(uint32_t min, uint32_t max) {
  plan::VarLength range;
  range.min = min;
  range.max = max;
  return range;
}

// Skip is taken off the sorted rows before the limit counts. For 5, 3, 9, 1, 7, 3, 8 with skip 1
// and limit 3, the order 1, 3, 3, 5, 7, 8, 9 gives 3, 3, 5. With no keys the input order stands.
PlanBox order_cut(PlanBox input, std::vector<plan::SortKey> keys, uint64_t skip, uint64_t limit) {
  return box(LP::TopN{std::move(input), std::move(keys), plan::CountValue::literal(skip),
                      plan::CountValue::literal(limit)});
}

// Both executors give the same rows, in the same order, on every operator shape.
TEST_F(FactorizedExecutorTest, RowsEqualTheRowExecutor) {
  chain_graph();
  params["v"] = RV::string("b");
  // On the chain, a reaches c in two hops and d in three, and b reaches d in two. The branch to e
  // ends after one hop, below the minimum, so it gives no row.
  const plan::VarLength two_three = hop_range(2, 3);
  // Zero hops bind the target to the source itself, so e gives a row although it has no outgoing
  // edge.
  const plan::VarLength zero = hop_range(0, 0);
  struct Case {
    const char* name;
    PlanBox plan;
    Texts expected;
  };
  // Null handling differs by operator. In the property lookup, 'b' and $v each find node b, while
  // null and the integer 1 find nothing. In the hash join, build keys 1 and 1.0 both match probe
  // key 1, and Null matches nothing, not even another Null. The anti semi join therefore keeps its
  // Null row: it has no match.
  Case cases[] = {
      {"empty", box(LP::Empty{}), {""}},
      {"discard", box(LP::DiscardResult{unwind_plan("[1, 2]", "x")}), {}},
      {"filter keeps only true",
       filter_plan(unwind_plan("[true, null, 1, false]", "x"), "x"),
       {"x=true"}},
      {"unwind null", unwind_plan("null", "x"), {}},
      {"union",
       box(LP::Union{unwind_plan("[1, 2]", "x"), unwind_plan("[2, 3]", "x"), false}),
       {"x=1", "x=2", "x=3"}},
      {"union all",
       box(LP::Union{unwind_plan("[1, 2]", "x"), unwind_plan("[2, 3]", "x"), true}),
       {"x=1", "x=2", "x=2", "x=3"}},
      {"cross product right wins",
       box(LP::CrossProduct{project_plan(unwind_plan("[1, 2]", "x"), "'l'", "s"),
                            project_plan(unwind_plan("[3]", "y"), "'r'", "s")}),
       {"s='r' x=1 y=3", "s='r' x=2 y=3"}},
      {"one hop with relationship",
       name_items(k_expand(label_scan("P", "a"), "a", "b", std::nullopt, "r"), {"a", "b"}),
       {"a='a' b='b'", "a='a' b='e'", "a='b' b='c'", "a='c' b='d'"}},
      {"two to three hops",
       name_items(k_expand(label_scan("P", "a"), "a", "b", two_three), {"a", "b"}),
       {"a='a' b='c'", "a='a' b='d'", "a='b' b='d'"}},
      {"zero hops",
       name_items(k_expand(label_scan("Q", "a"), "a", "b", zero), {"a", "b"}),
       {"a='e' b='e'"}},
      {"optional",
       name_items(k_expand(label_scan("Q", "a"), "a", "b", std::nullopt, "r", true), {"a"}),
       {"a='e'"}},
      {"node by property value",
       name_items(box(LP::NodeByPropertyValue{unwind_plan("['b', null, 1, $v]", "x"), "P", "n",
                                              "name", parse_expression("x"), true}),
                  {"n"}),
       {"n='b'", "n='b'"}},
      {"top n heap",
       order_cut(unwind_plan("[5, 3, 9, 1, 7, 3, 8]", "x"), {testing::sort_key("x")}, 1, 3),
       {"x=3", "x=3", "x=5"}},
      {"top n full sort descending",
       order_cut(unwind_plan("[5, 3, 9]", "x"), {testing::sort_key("x", true)}, 0, 5),
       {"x=9", "x=5", "x=3"}},
      {"top n limit 0 evaluates no key",
       order_cut(unwind_plan("[1]", "x"), {testing::sort_key("x / 0")}, 0, 0),
       {}},
      {"skip without keys",
       order_cut(unwind_plan("[1, 2, 3]", "x"), {}, 2, plan::CountValue::kNoLimit),
       {"x=3"}},
      {"hash join probe wins",
       box(LP::HashJoin{project_plan(unwind_plan("[1, 1.0, 2, null]", "x"), "'build'", "s"),
                        project_plan(unwind_plan("[1, 3, null]", "y"), "'probe'", "s"),
                        {{parse_expression("x"), parse_expression("y")}},
                        std::nullopt}),
       {"s='probe' x=1 y=1", "s='probe' x=1.0 y=1"}},
      {"anti semi join keeps Null keys",
       box(LP::HashSemiJoin{unwind_plan("[1, null, 2]", "x"),
                            unwind_plan("[2]", "y"),
                            {{parse_expression("x"), parse_expression("y")}},
                            std::nullopt,
                            true}),
       {"x=1", "x=null"}},
      {"edge count", box(LP::EdgeTypeCount{{"K", "L"}, "n"}), {"n=5"}},
  };
  for (Case& c : cases) {
    // Each executor is held to the written rows rather than just to the other, so a mistake common
    // to both still fails.
    EXPECT_EQ(texts(c.plan), c.expected) << c.name;
    EXPECT_EQ(walker_texts(c.plan), c.expected) << c.name << " (row executor)";
  }
}

// The factorised TopN (bounded heap or full sort on partial rows) against the row TopN on random
// lists with many ties, every SKIP / LIMIT pair around the list's length. Each element carries
// its position `i`, so the order of rows with equal keys shows.
TEST_F(FactorizedExecutorTest, TopNEqualsTheRowTopN) {
  // The fixed seed makes every run draw the same lists, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    std::string list = "[";
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // About one key in five is null and the rest lie in 0 to 6. With at most 11 elements per
      // list, equal keys turn up often.
      const std::string k = rng() % 5 == 0 ? "null" : std::to_string(rng() % 7);
      list += (i ? ", " : "") + std::string("{k: ") + k + ", i: " + std::to_string(i) + "}";
    }
    list += "]";
    const std::vector<uint64_t> limits{0, 1, 3, plan::CountValue::kNoLimit};
    // The step of 2 still reaches the end of the list: n = 4 tries 0, 2, 4 and n = 3 tries 0, 2,
    // 4, the last one past the end. An empty list tries only 0.
    for (uint64_t skip = 0; skip <= static_cast<uint64_t>(n) + 1; skip += 2) {
      for (const uint64_t limit : limits) {
        // The first key makes partial ties that the second breaks: 1 and 4 both give 1 under x.k %
        // 3. Elements with the same k tie on both keys, and only `i` tells them apart. Even rounds
        // sort the first key descending, odd rounds ascending.
        const PlanBox plan = order_cut(
            unwind_plan(list, "x"),
            {testing::sort_key("x.k % 3", round % 2 == 0), testing::sort_key("x.k")}, skip, limit);
        EXPECT_EQ(texts(plan), walker_texts(plan))
            << list << " skip " << skip << " limit " << limit;
      }
    }
  }
}

// Expansions extend the input table instead of copying rows.
TEST_F(FactorizedExecutorTest, ExpandAppendsEntriesUnderTheLeaves) {
  chain_graph();
  // a's two K targets (b, e; its L edge is not followed) are entries under a's leaf, and so on:
  // one entry per match holding only the new bindings.
  FactorTable one = table(k_expand(label_scan("P", "a"), "a", "b", std::nullopt, "r"));
  const size_t scanned = 1 + 4;  // the root and one entry per P node
  // The four matches are a to b, a to e, b to c and c to d; d has no outgoing K edge and adds
  // nothing. That makes 5 + 4 = 9 entries.
  EXPECT_EQ(one.entries.size(), scanned + 4);
  for (size_t i = scanned; i < one.entries.size(); ++i) {
    EXPECT_EQ(one.entries[i].bindings.size(), 2u);  // r and b only
  }
  // Entry 0 is the root, so index 1 is the first scanned node, a. The match points at it instead
  // of holding a copy of a's binding.
  EXPECT_EQ(one.entries[one.leaves[0]].parent, std::optional<uint32_t>(1));

  // From a over 2..3 hops: the entry reaching b exists but is no leaf; d's row binds b to d.
  const plan::VarLength two_three = hop_range(2, 3);
  // The filter leaves a as the only starting leaf, so both resulting rows belong to one walk.
  FactorTable walk =
      table(k_expand(filter_plan(label_scan("P", "a"), "a.name = 'a'"), "a", "b", two_three));
  EXPECT_EQ(row_texts(factor::materialize_rows(walk)).size(), 2u);
  // The chain above d's leaf also passes through entries for nearer nodes. Building the row must
  // let the deepest binding of b win, or it would name one of those instead.
  const Row d = factor::materialize_row(walk.entries, walk.leaves[1]);
  EXPECT_EQ(*d.at("b").as_node()->properties.at("name").get_if<std::string>(), "d");
  const std::optional<uint32_t> via_c = walk.entries[walk.leaves[1]].parent;
  // An assertion that stops the test, because the next check dereferences via_c.
  ASSERT_TRUE(via_c.has_value());
  // The entry for c must itself hang under another entry: the walk is stored as linked steps, not
  // as one entry per whole path.
  EXPECT_EQ(walk.entries[*via_c].parent.has_value(), true);
}

TEST_F(FactorizedExecutorTest, RefusalsAndTheirMessages) {
  const Row outer{{"a", RV::integer(1)}};
  struct Case {
    const char* name;
    PlanBox plan;
    const Row* outer;
    const char* message;
  };
  // Differs from a default MultiwayJoin only in the flag, so the two multiway cases share an outer
  // row and the flag alone decides which refusal is raised.
  LP::MultiwayJoin required;
  required.factorize_required = true;
  Case cases[] = {
      {"unwind a string", unwind_plan("'a'", "x"), nullptr,
       "runtime: UNWIND requires a list; got STRING"},
      {"argument without outer row", box(LP::Argument{{"a"}}), nullptr,
       "runtime: Argument operator requires an outer row from a containing SemiApply / "
       "PatternList"},
      {"write operator", box(LP::Delete{unwind_plan("'a'", "x"), {}, false}), nullptr,
       "runtime: write operators require execute_write(plan, &mut WriterSession, params)"},
      // The flag is tested before the outer row.
      {"multiway join not required", box(LP::MultiwayJoin{}), &outer,
       "runtime: MultiwayJoin v0 requires factorize_required=true"},
      {"multiway join under an outer row", box(LP::MultiwayJoin(required)), &outer,
       "runtime: MultiwayJoin v0 cannot run under a correlated subplan; detection pass should "
       "skip subtrees referenced from Argument"},
      {"expand from an unbound source", k_expand(box(LP::Empty{}), "a", "b"), nullptr,
       "runtime: Expand source `a` is not bound in the input row"},
      {"expand from a Null source", k_expand(unwind_plan("[null]", "a"), "a", "b"), nullptr,
       "runtime: Expand source `a` is not a Node"},
      {"node by id of Null",
       box(LP::NodeById{unwind_plan("[null]", "x"), std::nullopt, "n", parse_expression("x")}),
       nullptr, nullptr},
  };
  for (Case& c : cases) {
    // A null message marks a case that fixes only the error type and leaves the wording open.
    if (c.message == nullptr) {
      EXPECT_THROW(table(c.plan, c.outer), plan::ExecError) << c.name;
      continue;
    }
    EXPECT_THROW_MESSAGE(table(c.plan, c.outer), plan::ExecError, c.message) << c.name;
  }
}

TEST_F(FactorizedExecutorTest, RowCapCheckpoints) {
  chain_graph();
  {
    // The first input leaf (a, with two K matches) completes past the cap; the checkpoint
    // before the next leaf fails.
    RowCapScope cap(1);
    // a's matches b and e make two rows against a cap of 1.
    EXPECT_THROW_MESSAGE(table(k_expand(label_scan("P", "a"), "a", "b")), plan::ExecError,
                         "query exceeded the configured row cap of 1");
  }
  {
    // A hash join's build side is held to the cap before the probe side runs.
    RowCapScope cap(2);
    // The probe list is empty, so the join would give no rows at all. Only the build side's three
    // rows can exceed the cap of 2.
    EXPECT_THROW_MESSAGE(table(box(LP::HashJoin{unwind_plan("[1, 2, 3]", "x"),
                                                unwind_plan("[]", "y"),
                                                {{parse_expression("x"), parse_expression("y")}},
                                                std::nullopt})),
                         plan::ExecError, "query exceeded the configured row cap of 2");
  }
  {
    // A scan past the cap is not stopped inside the executor; the final rows are.
    RowCapScope cap(3);
    const PlanBox all = label_scan("P", "a");
    // Four leaves come back under a cap of 3, so a caller of execute_factorized has to apply the
    // cap itself if it needs one on the result.
    EXPECT_EQ(table(all).leaves.size(), 4u);
    const PlanVariables variables = analyze_plan_variables(*all);
    EXPECT_THROW_MESSAGE(execute_factorized_rows(*all, ReadContext{graph, params, variables}),
                         plan::ExecError, "query exceeded the configured row cap of 3");
  }
}

// Plan depth costs no thread stack: nested operators run as frames on the heap.
TEST_F(FactorizedExecutorTest, DeepPlansRunWithoutRecursion) {
  PlanBox plan = unwind_plan("[1, 2]", "x");
  // Each pass moves the plan built so far under a new filter. Every filter keeps 2 and drops 1, so
  // the result does not depend on the depth. The variable analysis in the fixture and the plan's
  // destruction meet the same depth.
  for (int i = 0; i < 200000; ++i) plan = filter_plan(std::move(plan), "x > 1");
  EXPECT_EQ(texts(plan), (Texts{"x=2"}));
}

}  // namespace
}  // namespace zelkra::query::exec
