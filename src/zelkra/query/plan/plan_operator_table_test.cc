// One table over every operator (and each flag's second name): display name, inputs in order,
// bound names, the write test and the EXPLAIN operator text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/query/plan/explain_text.h"
#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::plan {
namespace {

using namespace testing;  // NOLINT
using B = parser::BinaryOp;
using LP = LogicalPlan;
using catalog::StatScalar;
using Op = PropertyPredicate::Op;

// The plan is owned by its row; the other fields, apart from the label, are what the test expects
// the plan to report.
struct Row {
  std::string label;
  PlanBox plan;
  std::string name;
  std::vector<std::string> children;  // operator texts of the inputs, in order
  NameSet bound;
  bool write;
  std::string text;
};

std::vector<Row> rows() {
  std::vector<Row> r;
  // Parameters are taken by value and moved on, so each plan passes from the call into its row
  // without a copy.
  auto row = [&](std::string label, PlanBox plan, std::string name,
                 std::vector<std::string> children, NameSet bound, bool write, std::string text) {
    r.push_back({std::move(label), std::move(plan), std::move(name), std::move(children),
                 std::move(bound), write, std::move(text)});
  };
  // Expected texts of the Argument inputs that most rows share. A change to how Argument prints
  // must be made here as well as in its own rows.
  const std::string arg_a = "Argument bindings=[a]";
  const std::string arg_ab = "Argument bindings=[a, b]";
  const std::string arg_bc = "Argument bindings=[b, c]";

  // Strings in pushed-down predicates print in double quotes, while expression literals elsewhere
  // in the table print in single quotes. The true given to is_null negates it, hence IS NOT NULL.
  // The projected properties bind nothing; only the alias n does.
  row("NodeScan",
      box(LP::NodeScan{"Person",
                       "n",
                       {PropertyPredicate::compare(
                            Op::Gt, "age", StatScalar::of<StatScalar::Type::Int64>(int64_t{30})),
                        PropertyPredicate::in(
                            "name", {StatScalar::of<StatScalar::Type::Utf8>(std::string("x")),
                                     StatScalar::of<StatScalar::Type::Utf8>(std::string("y"))}),
                        PropertyPredicate::is_null("nick", true)},
                       std::vector<std::string>{"name", "age"}}),
      "NodeScan", {}, {"n"}, false,
      "NodeScan label=Person alias=n projection=[name, age] predicates=[n.age > 30, "
      "n.name IN [\"x\", \"y\"], n.nick IS NOT NULL]");
  // A projection that is present but empty still prints as [], whereas the next row, with none at
  // all, prints no projection. A missing label shows as *.
  row("NodeScan, no label, empty projection",
      box(LP::NodeScan{{}, "n", {}, std::vector<std::string>{}}), "NodeScan", {}, {"n"}, false,
      "NodeScan label=* alias=n projection=[]");
  row("NodeScan, no projection", scan("m"), "NodeScan", {}, {"m"}, false,
      "NodeScan label=* alias=m");
  // The input's names pass through and the alias joins them, so {a} becomes {a, n}.
  row("NodeById", box(LP::NodeById{argument({"a"}), {}, "n", ex(param("id"))}), "NodeById", {arg_a},
      {"a", "n"}, false, "NodeById label=* alias=n id=$id");
  row("NodeByPropertyValue",
      box(LP::NodeByPropertyValue{argument({"a"}), "", "n", "email", ex(str_lit("x")), true}),
      "NodeByPropertyValue", {arg_a}, {"a", "n"}, false,
      "NodeByPropertyValue label=* alias=n email='x'");
  // Three property names meet two values. The text pairs them in order and stops at the shorter
  // list, giving a=1 and b=2 and leaving c out.
  row("NodeByPropertyTuple",
      box(LP::NodeByPropertyTuple{
          empty(), "P", "n", {"a", "b", "c"}, {ex(int_lit(1)), ex(int_lit(2))}}),
      "NodeByPropertyTuple", {"Empty"}, {"n"}, false,
      "NodeByPropertyTuple label=P alias=n (a=1, b=2)");
  // The path variable p is bound although the text doesn't show it, and the target labels X and Y
  // aren't shown either. Bounds of 1 and 3 print as 1..3.
  row("Expand",
      box(LP::Expand{argument({"a"}),
                     "a",
                     std::vector<std::string>{"KNOWS", "LIKES"},
                     Direction::Left,
                     "r",
                     "b",
                     {"X", "Y"},
                     VarLength{{}, {}, 1, 3},
                     ShortestPathKind::None,
                     "p",
                     false,
                     false}),
      "Expand", {arg_a}, {"a", "b", "p", "r"}, false,
      "Expand source=a edge_type=KNOWS|LIKES dir=<- rel=r target=b length=1..3");
  // Equal bounds of 2 and 2 shrink to length=2. With no relationship or path variable, only the
  // target b is added to the input's names, and absent edge types leave out the edge_type part.
  row("OptionalExpand",
      box(LP::Expand{argument({"a"}),
                     "a",
                     {},
                     Direction::Undirected,
                     {},
                     "b",
                     {},
                     VarLength{{}, {}, 2, 2},
                     ShortestPathKind::None,
                     {},
                     true,
                     false}),
      "OptionalExpand", {arg_a}, {"a", "b"}, false,
      "OptionalExpand source=a dir=-- target=b length=2");
  // An edge-type list that is present but empty prints edge_type= with nothing after it, which
  // keeps it distinct from the absent list above.
  row("Expand, empty edge-type list",
      box(LP::Expand{argument({"a"}), "a", std::vector<std::string>{}, Direction::Right, {}, "b"}),
      "Expand", {arg_a}, {"a", "b"}, false, "Expand source=a edge_type= dir=-> target=b");
  // The doubled parentheses are expected: one pair comes from the binary expression, the other
  // from the operator text.
  row("Filter", filter(argument({"a"}), binary(B::Gt, prop(var("a"), "x"), int_lit(1))), "Filter",
      {arg_a}, {"a"}, false, "Filter ((a.x > 1))");
  // With both flags false, a stays bound beside the new x. The next row sets both to true and
  // binds only its own aliases, so a disappears there.
  row("Project (keep)",
      box(LP::Project{argument({"a"}), {{ex(prop(var("a"), "x")), "x"}}, false, false}), "Project",
      {arg_a}, {"a", "x"}, false, "Project [x=a.x] (keep)");
  row("ProjectDistinct",
      box(LP::Project{argument({"a"}), {{ex(var("a")), "y"}, {ex(int_lit(1)), "one"}}, true, true}),
      "ProjectDistinct", {arg_a}, {"one", "y"}, false, "ProjectDistinct [y=a, one=1]");
  // Nothing is bound above this operator, although the Create below it binds a and m. The write
  // comes from that Create.
  row("DiscardResult", box(LP::DiscardResult{create(argument({"a"}), {node_part("m")})}),
      "DiscardResult", {"Create [(m)]"}, {}, true, "DiscardResult");
  // Only the key and aggregate aliases survive, so a and n are no longer bound. A Count without an
  // expression prints as count(*), and the true in Sum prints as DISTINCT.
  row("Aggregate",
      box(LP::Aggregate{argument({"a", "n"}),
                        {{ex(prop(var("n"), "city")), "k"}},
                        {{"c", {AggregateCall::Count{}}},
                         {"s", {AggregateCall::Sum{ex(prop(var("n"), "x")), true}}}}}),
      "Aggregate", {"Argument bindings=[a, n]"}, {"c", "k", "s"}, false,
      "Aggregate group=[k=n.city] aggs=[c=count(*), s=sum(DISTINCT n.x)]");
  // Without keys the group part is left out of the text instead of printing as an empty list.
  row("Aggregate without group keys",
      box(LP::Aggregate{argument({"a"}), {}, {{"c", {AggregateCall::Count{ex(var("a")), false}}}}}),
      "Aggregate", {arg_a}, {"c"}, false, "Aggregate aggs=[c=count(a)]");
  // The flag on each key means descending: true gives DESC, false gives ASC. A parameter count
  // prints with a dollar sign, a literal as a bare number.
  row("TopN",
      box(LP::TopN{argument({"a"}),
                   {{ex(prop(var("a"), "name")), true}, {ex(prop(var("a"), "age")), false}},
                   CountValue::parameter("s"),
                   CountValue::literal(10)}),
      "TopN", {arg_a}, {"a"}, false, "TopN keys=[a.name DESC, a.age ASC] skip=$s limit=10");
  // The defaults are no keys, a skip of 0 and no limit; none of them appears in the text.
  row("TopN, skip 0 and no limit", box(LP::TopN{argument({"a"})}), "TopN", {arg_a}, {"a"}, false,
      "TopN");
  row("TopN, limit parameter",
      box(LP::TopN{argument({"a"}), {}, CountValue::literal(3), CountValue::parameter("n")}),
      "TopN", {arg_a}, {"a"}, false, "TopN skip=3 limit=$n");
  row("Distinct", box(LP::Distinct{argument({"a"})}), "Distinct", {arg_a}, {"a"}, false,
      "Distinct");
  // Only names bound by both branches remain: {a, b} and {b, c} leave {b}. The flag for keeping
  // duplicates changes the display name but not the bindings.
  row("Union", box(LP::Union{argument({"a", "b"}), argument({"b", "c"}), false}), "Union",
      {arg_ab, arg_bc}, {"b"}, false, "Union");
  row("UnionAll", box(LP::Union{argument({"a", "b"}), argument({"b", "c"}), true}), "UnionAll",
      {arg_ab, arg_bc}, {"b"}, false, "UnionAll");
  row("Unwind", box(LP::Unwind{argument({"a"}), ex(list({int_lit(1), int_lit(2)})), "x"}), "Unwind",
      {arg_a}, {"a", "x"}, false, "Unwind list=[1, 2] alias=x");
  row("Empty", empty(), "Empty", {}, {}, false, "Empty");
  // Unlike the Union on the same inputs, this binds the names of either side, with the shared b
  // appearing once: {a, b, c}.
  row("CrossProduct", box(LP::CrossProduct{argument({"a", "b"}), argument({"b", "c"})}),
      "CrossProduct", {arg_ab, arg_bc}, {"a", "b", "c"}, false, "CrossProduct");
  {
    // Passed by copy to both joins below; moving it into the first would leave the second without
    // its keys.
    std::vector<JoinKey> keys;
    keys.push_back({ex(prop(var("a"), "id")), ex(prop(var("c"), "id"))});
    row("HashJoin",
        box(LP::HashJoin{argument({"a", "b"}), argument({"b", "c"}), keys,
                         ex(binary(B::Lt, var("a"), var("c")))}),
        "HashJoin", {arg_ab, arg_bc}, {"a", "b", "c"}, false,
        "HashJoin on=[(a.id, c.id)] residual=((a < c))");
    // An empty key list still prints as on=[], where TopN drops its empty keys altogether.
    row("HashJoin without keys", box(LP::HashJoin{argument({"a"}), argument({"b", "c"}), {}, {}}),
        "HashJoin", {arg_a, arg_bc}, {"a", "b", "c"}, false, "HashJoin on=[]");
    // Only the left side's names are visible above a semi join, so c can serve in a key and yet is
    // not bound in the result.
    row("HashSemiJoin",
        box(LP::HashSemiJoin{argument({"a", "b"}), argument({"b", "c"}), keys, {}, false}),
        "HashSemiJoin", {arg_ab, arg_bc}, {"a", "b"}, false, "HashSemiJoin on=[(a.id, c.id)]");
    row("AntiHashSemiJoin",
        box(LP::HashSemiJoin{argument({"a", "b"}), argument({"b", "c"}), {}, {}, true}),
        "AntiHashSemiJoin", {arg_ab, arg_bc}, {"a", "b"}, false, "AntiHashSemiJoin on=[]");
  }
  row("Argument", argument({"a", "b"}), "Argument", {}, {"a", "b"}, false, arg_ab);
  row("Argument without bindings", argument({}), "Argument", {}, {}, false, "Argument");
  // The right side's b doesn't escape, but its Set still makes the whole plan a write.
  row("SemiApply, write on the right",
      box(LP::SemiApply{argument({"a"}),
                        box(LP::Set{argument({"a", "b"}), {set_property("b", "x", int_lit(1))}}),
                        false}),
      "SemiApply", {arg_a, "Set [b.x = 1]"}, {"a"}, true, "SemiApply");
  row("AntiSemiApply", box(LP::SemiApply{argument({"a"}), argument({"a", "b"}), true}),
      "AntiSemiApply", {arg_a, arg_ab}, {"a"}, false, "AntiSemiApply");
  // Unlike SemiApply, this exposes the right side's names too.
  row("Apply", box(LP::Apply{argument({"a"}), argument({"b", "c"})}), "Apply", {arg_a, arg_bc},
      {"a", "b", "c"}, false, "Apply");
  // The projection reads b from the subplan, yet only the list alias names is added to the input's
  // a. The subplan counts as a second input, so its Delete marks the plan as a write.
  row("PatternList, write in the subplan",
      box(LP::PatternList{argument({"a"}),
                          box(LP::Delete{argument({"a", "b"}), {ex(var("b"))}, false}),
                          ex(prop(var("b"), "name")), "names"}),
      "PatternList", {arg_a, "Delete [b]"}, {"a", "names"}, true,
      "PatternList alias=names projection=b.name");
  // Binds the new n and r next to the existing a. The second relationship has no variable and so
  // adds no name. Left turns only the arrow around; the endpoints keep their written order, giving
  // (n)<-[:OWNS]-(a).
  row("Create",
      create(argument({"a"}),
             {node_part("n", {"P", "Q"}, PropertyMap{{{"name", ex(str_lit("x"))}}, {}}),
              rel_part("a", "KNOWS", "n", "r"), rel_part("n", "OWNS", "a", {}, Direction::Left)}),
      "Create", {arg_a}, {"a", "n", "r"}, true,
      "Create [(n:P:Q {name: 'x'}), (a)-[r:KNOWS]->(n), (n)<-[:OWNS]-(a)]");
  // The first item list is ON MATCH and the second ON CREATE. Both have the same element type, so
  // swapping them would compile and only show up in the text.
  row("Merge",
      box(LP::Merge{argument({"a"}),
                    {node_part("m", {"P"}, PropertyMap{{}, ex(param("props"))})},
                    {set_property("m", "seen", binary(B::Add, prop(var("m"), "seen"), int_lit(1)))},
                    {{SetItem::Labels{"m", {"New"}}}}}),
      "Merge", {arg_a}, {"a", "m"}, true,
      "Merge [(m:P spread=$props)] ON MATCH [m.seen = (m.seen + 1)] ON CREATE [m:New]");
  // One item of each kind: a single property, a full replacement with =, a merge with += and added
  // labels. None of them binds a name.
  row("Set",
      box(LP::Set{
          argument({"n"}),
          {set_property("n", "x", int_lit(1)),
           {SetItem::Replace{"n", ex(box(parser::Expr::Map{{entry(id("a"), int_lit(1))}}, {}))}},
           {SetItem::Merge{"n", ex(param("m"))}},
           {SetItem::Labels{"n", {"A", "B"}}}}}),
      "Set", {"Argument bindings=[n]"}, {"n"}, true, "Set [n.x = 1, n = {a: 1}, n += $m, n:A:B]");
  row("Remove",
      box(LP::Remove{argument({"n"}),
                     {{RemoveItem::Property{"n", "x"}}, {RemoveItem::Labels{"n", {"A", "B"}}}}}),
      "Remove", {"Argument bindings=[n]"}, {"n"}, true, "Remove [n.x, n:A:B]");
  // A deleted variable stays bound, so operators above can still name n.
  row("Delete", box(LP::Delete{argument({"n"}), {ex(var("n"))}, false}), "Delete",
      {"Argument bindings=[n]"}, {"n"}, true, "Delete [n]");
  row("DetachDelete", box(LP::Delete{argument({"n", "m"}), {ex(var("n")), ex(var("m"))}, true}),
      "DetachDelete", {"Argument bindings=[n, m]"}, {"m", "n"}, true, "DetachDelete [n, m]");
  // The loop variable x and the m created in the body stay inside it, leaving only a. The text
  // omits the body, which is instead checked as the second child.
  row("Foreach",
      box(LP::Foreach{argument({"a"}), "x", ex(list({int_lit(1), int_lit(2)})),
                      create(argument({"a", "x"}), {node_part("m")})}),
      "Foreach", {arg_a, "Create [(m)]"}, {"a"}, true, "Foreach x IN [1, 2]");
  // Edges refer to variables by position in the declared list, not in the join order. The order
  // {2, 0, 1} prints c, a, b, while edge 0 to 1 still means a to b. Each edge prints its direction
  // mark and then one more dash, so Left gives <-- and Undirected gives ---.
  row("MultiwayJoin",
      box(LP::MultiwayJoin{{{"a", "P", {}}, {"b", "P", {}}, {"c", {}, {}}},
                           {{{"KNOWS"}, 0, 1, Direction::Right},
                            {{"KNOWS", "LIKES"}, 1, 2, Direction::Left},
                            {{"X"}, 2, 0, Direction::Undirected}},
                           {2, 0, 1},
                           true}),
      "MultiwayJoin", {}, {"a", "b", "c"}, false,
      "MultiwayJoin vars=[c, a:P, b:P] edges=[a-[:KNOWS]->-b, b-[:KNOWS|LIKES]<--c, "
      "c-[:X]---a]");
  row("EdgeTypeCount", box(LP::EdgeTypeCount{{"A", "B"}, "cnt"}), "EdgeTypeCount", {}, {"cnt"},
      false, "EdgeTypeCount types=[A|B] => cnt");
  // The last flag shows as scan=dst; the row above leaves it unset and prints no scan part. Labels
  // of both ends are listed but bind nothing.
  row("EdgeTypeCount, end labels", box(LP::EdgeTypeCount{{"A"}, "cnt", {"P", "Q"}, {"R"}, true}),
      "EdgeTypeCount", {}, {"cnt"}, false,
      "EdgeTypeCount types=[A] src=[P:Q] dst=[R] scan=dst => cnt");
  // The label contains a quote and a backslash, each of which must come out escaped inside
  // Some("..."). The query vector and the n expression don't show in the text.
  row("VectorSearch",
      box(LP::VectorSearch{"Do\"c\\", "n", "emb", ex(param("q")), CountValue::literal(5), "s",
                           ex(var("n")), VectorMetric::Dot}),
      "VectorSearch", {}, {"n", "s"}, false,
      "VectorSearch label=Some(\"Do\\\"c\\\\\") prop=emb k=5 metric=dot_product => n (score=s)");
  // A parameter k prints as a plain question mark, unlike the TopN limit, which prints the
  // parameter's name. A missing label is None here, not the * used by scans.
  row("VectorSearch, no label, k parameter",
      box(LP::VectorSearch{{},
                           "n",
                           "emb",
                           ex(param("q")),
                           CountValue::parameter("k"),
                           "score",
                           {},
                           VectorMetric::Euclidean}),
      "VectorSearch", {}, {"n", "score"}, false,
      "VectorSearch label=None prop=emb k=? metric=euclidean_distance => n (score=score)");
  // Each YIELD pair holds a column and the name it is bound to: node becomes n. Text and bindings
  // both use the second name.
  row("CallProcedure",
      box(LP::CallProcedure{"db.index",
                            "query",
                            {ex(str_lit("i")), ex(int_lit(3))},
                            {{"node", "n"}, {"score", "score"}}}),
      "CallProcedure", {}, {"n", "score"}, false,
      "CallProcedure db.index.query('i', 3) YIELD n, score");
  // The dot between the two name parts is written even when the first is left out, and an empty
  // YIELD list prints nothing.
  row("CallProcedure, one part, no YIELD", box(LP::CallProcedure{{}, "ping", {}, {}}),
      "CallProcedure", {}, {}, false, "CallProcedure .ping()");
  return r;
}

TEST(PlanOperatorTable, NameInputsBindingsWritesAndText) {
  // Must equal the number of alternatives in plan.node, because the index is used unchecked below.
  // Adding an operator means raising this number and adding a row.
  std::vector<bool> seen(31, false);
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.label);
    const LogicalPlan& plan = *row.plan;
    seen[plan.node.index()] = true;
    EXPECT_EQ(plan.name(), row.name);
    std::vector<std::string> children;
    for (const LogicalPlan* child : plan.children()) {
      // Inputs are compared by text, so a swapped order shows only if the texts differ; the
      // two-input rows above give each side its own text.
      children.push_back(explain::operator_text(*child));
    }
    EXPECT_EQ(children, row.children);
    EXPECT_EQ(plan.bound_variables(), row.bound);
    EXPECT_EQ(plan.contains_write(), row.write);
    EXPECT_EQ(explain::operator_text(plan), row.text);
  }
  // Rows that differ only in a flag, such as Union and UnionAll, fill the same slot, so this
  // proves one row per operator type, not one per display name.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i]) << "operator " << i << " has no row";
  }
}

// The write test looks at the node itself, then through every input, the right side of the
// applies and the bodies of Foreach and PatternList included; read-only leaves never count.
TEST(PlanOperatorTable, ContainsWriteReachesEveryInput) {
  EXPECT_TRUE(filter(create(empty(), {node_part("n")}), var("n"))->contains_write());
  EXPECT_FALSE(box(LP::Project{scan("n"), {{ex(var("n")), "n"}}, false, true})->contains_write());
  // Foreach counts as a write by itself: neither its empty list nor its read-only Argument body
  // changes that.
  EXPECT_TRUE(box(LP::Foreach{empty(), "x", ex(list({})), argument({"x"})})->contains_write());
  // Asks only the left scan, which must not pick up the write on its right. The temporary plan
  // lives until the end of the full expression, so the pointer to its left input stays valid.
  EXPECT_FALSE(box(LP::Apply{scan("a"),
                             box(LP::Foreach{argument({"a"}), "x", ex(list({})), argument({"x"})})})
                   ->as<LP::Apply>()
                   ->left->contains_write());
  // The same plan asked at its root finds the Foreach through the right side.
  EXPECT_TRUE(box(LP::Apply{scan("a"),
                            box(LP::Foreach{argument({"a"}), "x", ex(list({})), argument({"x"})})})
                  ->contains_write());
}

// Bound names of a Union are those of both branches; nothing above it can rely on a name that
// only one branch binds. Nested unions narrow further.
TEST(PlanOperatorTable, UnionBindsTheNamesOfEveryBranch) {
  // This keeps {b, c}; the outer Union then meets it with {c, d} and leaves {c}.
  PlanBox inner = box(LP::Union{argument({"a", "b", "c"}), argument({"b", "c"}), true});
  PlanBox outer = box(LP::Union{std::move(inner), argument({"c", "d"}), false});
  EXPECT_EQ(outer->bound_variables(), (NameSet{"c"}));
  // The caller's set keeps what it held.
  NameSet names{"z"};
  // The narrowing has to work on sets of its own: intersecting directly in the caller's set would
  // drop z, which neither branch binds. The result {c} is added to {z}.
  outer->bound_variables(names);
  EXPECT_EQ(names, (NameSet{"c", "z"}));
}

}  // namespace
}  // namespace zelkra::query::plan
