/*
 * Builds aggregate plans over chains of products, filters, projections and unwinds, and runs each
 * of them through both execute_read_plan and execute_factorized_rows. The helpers put a count and
 * a sum on top of a chain; the fixture then demands that the two executors return the same texts,
 * or throw ExecError with the same message. Tables of cases cover the results, the row cap and
 * errors raised by a step or by the aggregation. The rows come from unwound lists, so the expected
 * numbers can be worked out from the plans alone.
 */
#include "zelkra/query/exec/read/streamed_aggregate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/query/exec/read/factorized_executor.h"
#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_graph_reads.h"
#include "zelkra/query/testing/test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec {
namespace {

using plan::box;
using plan::PlanBox;
using testing::filter_plan;
using testing::InMemoryGraphReads;
using testing::parse_expression;
using testing::project_plan;
using testing::row_texts;
using testing::unwind_plan;
using LP = plan::LogicalPlan;
using Texts = std::vector<std::string>;

// A chain continues through `left` only, so products nested on the left become several steps of
// one chain, while the `right` plan is run beforehand and its rows are held.
PlanBox product(PlanBox left, PlanBox right) {
  return box(LP::CrossProduct{std::move(left), std::move(right)});
}

// count(*) AS n and sum(<summed>) AS s, grouped by `key` AS k when one is given.
PlanBox count_and_sum(PlanBox input, std::string_view summed, std::string_view key = {}) {
  LP::Aggregate a;
  a.input = std::move(input);
  // Without a key the rows form one group, which exists even for an empty input: the result is
  // then the row "n=0 s=0", not no row.
  if (!key.empty()) a.group_keys.push_back({parse_expression(key), "k"});
  // Count takes no expression and so counts rows whose summed value is null, which the sum leaves
  // out; n and s together show both the number of rows and their bindings.
  a.aggregates.push_back({"n", plan::AggregateCall{plan::AggregateCall::Count{}}});
  a.aggregates.push_back(
      {"s", plan::AggregateCall{plan::AggregateCall::Sum{parse_expression(summed)}}});
  return box(std::move(a));
}

class StreamedAggregateTest : public ::testing::Test {
 protected:
  // The rows of both executors, which must agree.
  Texts texts(const PlanBox& plan) {
    const PlanVariables variables = analyze_plan_variables(*plan);
    const ReadContext context{graph, params, variables};
    const Texts walked = row_texts(execute_read_plan(*plan, context));
    // A mismatch is recorded without leaving the function, so the caller still compares the walked
    // rows with its own expectation.
    EXPECT_EQ(row_texts(execute_factorized_rows(*plan, context)), walked);
    return walked;
  }

  // Both executors fail with `message`.
  void expect_failure(const PlanBox& plan, const char* message, const char* name) {
    const PlanVariables variables = analyze_plan_variables(*plan);
    const ReadContext context{graph, params, variables};
    EXPECT_THROW_MESSAGE(execute_read_plan(*plan, context), plan::ExecError, message) << name;
    EXPECT_THROW_MESSAGE(execute_factorized_rows(*plan, context), plan::ExecError, message)
        << name << " (factorised)";
  }

  // Stays empty, as do the params: no plan here scans a node or names a parameter.
  InMemoryGraphReads graph;
  Params params;
};

TEST_F(StreamedAggregateTest, ChainsOfStepsAggregateLikeTheirRows) {
  struct Case {
    const char* name;
    PlanBox plan;
    Texts expected;
  };
  // In the first case 3 x 2 x 2 = 12 rows sum to 6 x 4 + 30 x 6 + 300 x 6 = 2004. In the second, 6
  // pairs have x < y and their differences add up to 10, both doubled by z. In the grouped case x
  // = 1 gives p = 3 and 4, unwound to 3, null, 4 and 4, null, 5: six rows, sum 16.
  Case cases[] = {
      {"three-way product",
       count_and_sum(product(product(unwind_plan("range(1, 3)", "x"), unwind_plan("[10, 20]", "y")),
                             unwind_plan("[100, 200]", "z")),
                     "x + y + z"),
       {"n=12 s=2004"}},
      {"filter between products",
       count_and_sum(product(filter_plan(product(unwind_plan("range(1, 4)", "x"),
                                                 unwind_plan("range(1, 4)", "y")),
                                         "x < y"),
                             unwind_plan("[1, 2]", "z")),
                     "y - x"),
       {"n=12 s=20"}},
      {"projection and unwind over a product, grouped",
       count_and_sum(box(LP::Unwind{project_plan(product(unwind_plan("[1, 2]", "x"),
                                                         unwind_plan("[3, 4]", "y")),
                                                 "x * y", "p"),
                                    parse_expression("[p, null, p + 1]"), "v"}),
                     "v", "x"),
       {"k=1 n=6 s=16", "k=2 n=6 s=30"}},
      // The right-hand binding wins a name both sides bind, as in a materialised product.
      {"right side wins a shared name",
       count_and_sum(product(unwind_plan("[1, 2]", "x"), unwind_plan("[10]", "x")), "x"),
       {"n=2 s=20"}},
      {"empty right side",
       count_and_sum(product(unwind_plan("[1, 2]", "x"), unwind_plan("[]", "y")), "x"),
       {"n=0 s=0"}},
  };
  for (Case& c : cases) EXPECT_EQ(texts(c.plan), c.expected) << c.name;
}

TEST_F(StreamedAggregateTest, EveryStepIsHeldToTheRowCap) {
  // Must be in force before a plan runs, since ChainStream reads the installed cap once, in its
  // constructor. A step fails only when its count is greater than the cap, so 40 x 25 = 1000 rows
  // pass.
  RowCapScope cap(1000);
  const char* const over = "query exceeded the configured row cap of 1000";
  // A product of exactly the cap passes.
  EXPECT_EQ(texts(count_and_sum(
                product(unwind_plan("range(1, 40)", "x"), unwind_plan("range(1, 25)", "y")), "1")),
            (Texts{"n=1000 s=1000"}));
  struct Case {
    const char* name;
    PlanBox plan;
  };
  // The sizes are 40 x 26 = 1040, 40 x 40 = 1600 (of which the filter would keep 40), 50 x 21 =
  // 1050, 100 x 11 = 1100 and 900 + 900 = 1800. In the unwind over a product, the product's 100
  // rows are within the cap and only the unwind's own count exceeds it.
  Case cases[] = {
      // Refused before any row is built: the filter above would fail on its first row.
      {"product of known counts",
       count_and_sum(
           filter_plan(product(unwind_plan("range(1, 40)", "x"), unwind_plan("range(1, 26)", "y")),
                       "x / 0 = 1"),
           "1")},
      {"product under a filter that keeps few rows",
       count_and_sum(
           filter_plan(product(unwind_plan("range(1, 40)", "x"), unwind_plan("range(1, 40)", "y")),
                       "x = y"),
           "1")},
      // The left count is only known while streaming.
      {"product over a filtered input",
       count_and_sum(product(filter_plan(unwind_plan("range(1, 100)", "x"), "x > 50"),
                             unwind_plan("range(1, 21)", "y")),
                     "1")},
      {"unwind over a product",
       count_and_sum(box(LP::Unwind{product(unwind_plan("range(1, 10)", "x"),
                                            unwind_plan("range(1, 10)", "y")),
                                    parse_expression("range(1, 11)"), "z"}),
                     "1")},
      {"long unwind", count_and_sum(unwind_plan("range(1, 900) + range(1, 900)", "x"), "x")},
  };
  for (Case& c : cases) expect_failure(c.plan, over, c.name);
}

TEST_F(StreamedAggregateTest, StepFailuresEndTheAggregation) {
  struct Case {
    const char* name;
    PlanBox plan;
    const char* message;
  };
  // The string to unwind fails in the step itself, before it passes on a row. In the sum, x = 1 is
  // a valid value and the failure comes from the second row's 'a', so a partly built aggregate
  // must not be returned.
  Case cases[] = {
      {"unwind of a string",
       count_and_sum(box(LP::Unwind{product(unwind_plan("[1]", "x"), unwind_plan("[2]", "y")),
                                    parse_expression("'a'"), "z"}),
                     "1"),
       "runtime: UNWIND requires a list; got STRING"},
      {"sum of a string",
       count_and_sum(product(unwind_plan("[1, 'a']", "x"), unwind_plan("[2]", "y")), "x"),
       "runtime: sum/avg requires numeric values, got STRING"},
  };
  for (Case& c : cases) expect_failure(c.plan, c.message, c.name);
}

}  // namespace
}  // namespace zelkra::query::exec
