/*
 * Checks the logical plan tree as a value: deep copy, equality, bound names and the write test,
 * plus the helpers that turn parser values into plan values. The copy and equality tests share one
 * plan from sample(), which builds a fresh tree on each call, then clone it, change the clone and
 * compare. Another test repeats the copy, comparison and walks on a very deep plan. The remaining
 * tests compare helper results with fixed expected values.
 */
#include "zelkra/query/plan/logical_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::plan {
namespace {

using namespace testing;  // NOLINT
using B = parser::BinaryOp;
using LP = LogicalPlan;
using catalog::StatScalar;

// A plan with a field of every kind the equality covers: lists of items, optional fields,
// counts, spans, flags and pushed-down predicates.
PlanBox sample() {
  // The 0.0 is a Float64 and the projection is absent; the equality cases swap in a Float32 zero
  // and an empty projection, so both starting values matter.
  PlanBox s =
      box(LP::NodeScan{"P",
                       "n",
                       {PropertyPredicate::compare(PropertyPredicate::Op::Ge, "x",
                                                   StatScalar::of<StatScalar::Type::Float64>(0.0))},
                       {}});
  PlanBox f =
      filter(std::move(s), binary(B::Eq, prop(var("n", {7, 8}), "name"), str_lit("Bob"), {7, 20}));
  PlanBox set = box(LP::Set{
      std::move(f), {set_property("n", "a", int_lit(1)), set_property("n", "b", int_lit(2))}});
  PlanBox create =
      plan::testing::create(std::move(set), {node_part("m"), rel_part("n", "T", "m", "r")});
  // The first key must start ascending, because the sort direction case sets keys[0].descending to
  // true and would otherwise change nothing.
  return box(LP::TopN{std::move(create),
                      {{ex(var("n")), false}, {ex(var("m")), true}},
                      CountValue::literal(0),
                      CountValue::literal(5)});
}

TEST(LogicalPlan, CloneIsEqualAndIndependent) {
  PlanBox a = sample();
  LogicalPlan b = a->clone();
  EXPECT_EQ(*a, b);
  // Only the clone's root changes, from 5 to 6. The original must still read 5, which fails if the
  // two share the root node.
  b.as<LP::TopN>()->limit = CountValue::literal(6);
  EXPECT_NE(*a, b);
  EXPECT_EQ(a->as<LP::TopN>()->limit, CountValue::literal(5));
}

// Each mutation changes one field deep in the tree; every one makes the plans unequal.
TEST(LogicalPlan, EqualityCoversEveryField) {
  const PlanBox base = sample();
  // These accessors walk down in the order sample() nests its operators: TopN, Create, Set,
  // Filter, NodeScan. They dereference the as<> result unchecked, so a new nesting in sample()
  // needs matching changes here.
  auto set_node = [](LP& p) -> LP::Set& {
    return *p.as<LP::TopN>()->input->as<LP::Create>()->input->as<LP::Set>();
  };
  auto filter_node = [&](LP& p) -> LP::Filter& { return *set_node(p).input->as<LP::Filter>(); };
  auto scan_node = [&](LP& p) -> LP::NodeScan& {
    return *filter_node(p).input->as<LP::NodeScan>();
  };
  struct Case {
    const char* name;
    std::function<void(LP&)> change;
  };
  const Case cases[] = {
      {"order of SET items", [&](LP& p) { std::swap(set_node(p).items[0], set_node(p).items[1]); }},
      {"order of sort keys",
       [](LP& p) {
         auto& k = p.as<LP::TopN>()->keys;
         std::swap(k[0], k[1]);
       }},
      {"order of create parts",
       [](LP& p) {
         auto& parts = p.as<LP::TopN>()->input->as<LP::Create>()->parts;
         std::swap(parts[0], parts[1]);
       }},
      {"span of a variable",
       [&](LP& p) {
         auto& b = *filter_node(p).predicate.as<parser::Expr::Binary>();
         b.lhs->as<parser::Expr::Property>()->base->span = {8, 9};
       }},
      {"span of the predicate",
       [&](LP& p) {
         filter_node(p).predicate.span = {7, 21};
       }},
      {"literal limit against a parameter",
       [](LP& p) { p.as<LP::TopN>()->limit = CountValue::parameter("n"); }},
      {"absent against present projection",
       [&](LP& p) { scan_node(p).projection = std::vector<std::string>{}; }},
      {"predicate value kind",
       [&](LP& p) {
         // Zero is the same number in both types, so only the stored type tells the two predicates
         // apart.
         scan_node(p).predicates[0].values[0] = StatScalar::of<StatScalar::Type::Float32>(0.0f);
       }},
      {"predicate operator",
       [&](LP& p) { scan_node(p).predicates[0].op = PropertyPredicate::Op::Gt; }},
      {"sort direction", [](LP& p) { p.as<LP::TopN>()->keys[0].descending = true; }},
      {"relationship variable",
       [](LP& p) {
         auto& parts = p.as<LP::TopN>()->input->as<LP::Create>()->parts;
         // Part 1 must stay the relationship, since std::get throws on a different alternative.
         std::get<CreatePatternPart::Relationship>(parts[1].part).variable.reset();
       }},
  };
  for (const Case& c : cases) {
    // A new clone per case keeps changes from piling up, so a failure points at the one field
    // named in the message.
    LogicalPlan changed = base->clone();
    c.change(changed);
    EXPECT_NE(*base, changed) << c.name;
  }
}

TEST(LogicalPlan, FloatsCompareAsNumbers) {
  auto filter_on = [](double v) { return filter(scan("n"), float_lit(v)); };
  EXPECT_EQ(*filter_on(0.0), *filter_on(-0.0));
  // NaN differs from itself, so two plans built alike from NaN literals are unequal.
  EXPECT_NE(*filter_on(std::nan("")), *filter_on(std::nan("")));
  // Repeats both checks on a scalar inside a pushed-down predicate rather than on an expression
  // literal.
  auto scan_ge = [](double v) {
    return box(
        LP::NodeScan{{},
                     "n",
                     {PropertyPredicate::compare(PropertyPredicate::Op::Ge, "x",
                                                 StatScalar::of<StatScalar::Type::Float64>(v))},
                     {}});
  };
  EXPECT_EQ(*scan_ge(0.0), *scan_ge(-0.0));
  EXPECT_NE(*scan_ge(std::nan("")), *scan_ge(std::nan("")));
}

// Copy, equality, destruction and the walks must not recurse with the depth of the plan.
TEST(LogicalPlan, DeepPlansStayOffTheCallStack) {
  // At just 64 bytes a frame, 200000 nested calls would need 12.8 MB, more than the usual 8 MB
  // main stack on Linux.
  constexpr int kDepth = 200000;
  PlanBox plan = argument({"a"});
  for (int i = 0; i < kDepth; ++i) {
    plan = filter(std::move(plan), var("a"));
  }
  // The Union binds what both branches share: {a} from the chain and {a, b} from the Argument give
  // {a}.
  plan = box(LP::Union{std::move(plan), argument({"a", "b"}), false});
  LogicalPlan copy = plan->clone();
  EXPECT_EQ(*plan, copy);
  EXPECT_EQ(copy.bound_variables(), (NameSet{"a"}));
  EXPECT_FALSE(copy.contains_write());
}

TEST(LogicalPlan, VarLengthFromPatternRange) {
  using parser::RangeBound;
  // An open range becomes 1 up to unbounded.
  EXPECT_EQ(VarLength::from_range({}), (VarLength{{}, {}, 1, VarLength::kUnbounded}));
  EXPECT_EQ(VarLength::from_range({RangeBound::hops(2), RangeBound::hops(5)}),
            (VarLength{{}, {}, 2, 5}));
  // A parameter bound keeps its name and leaves the number at its open default, here a minimum of
  // 1.
  EXPECT_EQ(VarLength::from_range({RangeBound::parameter("lo"), RangeBound::hops(5)}),
            (VarLength{"lo", {}, 1, 5}));
  EXPECT_EQ(VarLength::from_range({RangeBound::hops(3), RangeBound::parameter("hi")}),
            (VarLength{{}, "hi", 3, VarLength::kUnbounded}));
}

TEST(LogicalPlan, ShortestPathCodes) {
  EXPECT_EQ(shortest_path_kind(parser::ShortestPathKind::None), ShortestPathKind::None);
  EXPECT_EQ(shortest_path_kind(parser::ShortestPathKind::Shortest), ShortestPathKind::Shortest);
  EXPECT_EQ(shortest_path_kind(parser::ShortestPathKind::AllShortest),
            ShortestPathKind::AllShortest);
  // Pins the numbers themselves, so reordering the enumerators fails here even if the mapping
  // above still holds.
  EXPECT_EQ(static_cast<int>(ShortestPathKind::None), 0);
  EXPECT_EQ(static_cast<int>(ShortestPathKind::Shortest), 1);
  EXPECT_EQ(static_cast<int>(ShortestPathKind::AllShortest), 2);
}

TEST(LogicalPlan, JoinsQualifiedNames) {
  EXPECT_EQ(join_qualified_name({id("db"), id("index"), id("vector"), id("queryNodes")}),
            "db.index.vector.queryNodes");
  EXPECT_EQ(join_qualified_name({id("f")}), "f");
  EXPECT_EQ(join_qualified_name({}), "");
}

}  // namespace
}  // namespace zelkra::query::plan
