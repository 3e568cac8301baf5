#include "zelkra/query/optimize/rewrite/unique_lookup.h"

#include <gtest/gtest.h>

#include <string>

#include "zelkra/query/optimize/analysis/property_lookup_match.h"
#include "zelkra/query/testing/optimize_test_expressions.h"

namespace zelkra::query::optimize {
namespace {

using LP = plan::LogicalPlan;
using testing::parse_expr;

PlannerStats email_unique() {
  PlannerStats s;
  LabelStats person{"Person", 100, {}};
  person.properties["email"].unique = true;
  s.labels["Person"] = person;
  return s;
}

// The residual keeps the spans of the terms and of the AND nodes that remain, so a rewrite that
// leaves a plan logically unchanged never defeats the fixed point.
TEST(UniqueLookup, ResidualKeepsSpans) {
  const parser::Expr p = parse_expr("n.a = 1 AND n.email = 'x' AND n.b = 2");
  const std::optional<PropertyLookupMatch> m =
      match_property_lookup(p, "n", std::string("Person"), email_unique(), nullptr);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->non_unique);
  ASSERT_TRUE(m->residual);
  EXPECT_EQ(m->residual->to_text(), "((n.a = 1) AND (n.b = 2))");
  EXPECT_EQ(m->residual->span.start, p.span.start);  // the outer AND's own span
  EXPECT_EQ(m->residual->span.end, p.span.end);
  const auto conjuncts = conjunct_refs(*m->residual);
  ASSERT_EQ(conjuncts.size(), 2u);
  EXPECT_TRUE(*conjuncts[1] == *conjunct_refs(p)[2]);
}

// A conjunction of thousands of terms is walked without recursion.
TEST(UniqueLookup, LongConjunctions) {
  std::string text = "n.email = 'x'";
  for (int i = 0; i < 20000; ++i)
    text += " AND n.k" + std::to_string(i) + " = " + std::to_string(i);
  // Past the parser's height limit, so that the rewrite itself is what is shown not to recurse.
  parser::ParserLimits limits;
  limits.max_expression_height = 100000;
  const parser::Expr p = parse_expr(text, limits);
  LP plan{LP::Filter{plan::box(LP::NodeScan{"Person", "n", {}, std::nullopt}), p}};
  const LP out = unique_lookup(std::move(plan), email_unique());
  const auto* f = out.as<LP::Filter>();
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->input->as<LP::NodeByPropertyValue>(), nullptr);
  EXPECT_EQ(conjunct_refs(f->predicate).size(), 20000u);
}

// A scan that already carries scan predicates and a projection is looked up through its Eq
// predicate; the other predicates become the Filter above, the projection goes.
TEST(UniqueLookup, ScanWithPushedPredicates) {
  LP::NodeScan scan{"Person", "n", {}, std::vector<std::string>{"age", "email"}};
  scan.predicates.push_back(plan::PropertyPredicate::compare(
      plan::PropertyPredicate::Op::Gt, "age",
      catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(int64_t{3})));
  scan.predicates.push_back(plan::PropertyPredicate::compare(
      plan::PropertyPredicate::Op::Eq, "email",
      catalog::StatScalar::of<catalog::StatScalar::Type::Utf8>(std::string("x"))));
  const LP out = unique_lookup(LP{scan}, email_unique());
  const auto* f = out.as<LP::Filter>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->predicate.to_text(), "(n.age > 3)");
  const auto* lookup = f->input->as<LP::NodeByPropertyValue>();
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->value.to_text(), "'x'");
  EXPECT_TRUE(unique_lookup(out.clone(), email_unique()) == out);

  scan.predicates.pop_back();  // no equality left: the scan stays as it is
  EXPECT_TRUE(unique_lookup(LP{scan}, email_unique()) == LP{scan});
}

}  // namespace
}  // namespace zelkra::query::optimize
