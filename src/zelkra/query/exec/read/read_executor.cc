#include "zelkra/query/exec/read/read_executor.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/columnar/call_answers.h"
#include "zelkra/query/exec/columnar/column_pipeline.h"
#include "zelkra/query/exec/columnar/later_screen.h"
#include "zelkra/query/exec/columnar/unique_groups.h"
#include "zelkra/query/exec/executor_rules.h"
#include "zelkra/query/exec/expand/expand_operator.h"
#include "zelkra/query/exec/group_having.h"
#include "zelkra/query/exec/node_count_answer.h"
#include "zelkra/query/exec/property_value_lookup.h"
#include "zelkra/query/exec/read/access_paths.h"
#include "zelkra/query/exec/read/column_scan_answers.h"
#include "zelkra/query/exec/read/counted_expansion.h"
#include "zelkra/query/exec/read/counted_expansion_top_n.h"
#include "zelkra/query/exec/read/edge_type_count.h"
#include "zelkra/query/exec/read/no_rows.h"
#include "zelkra/query/exec/read/optional_join.h"
#include "zelkra/query/exec/read/optional_join_hop.h"
#include "zelkra/query/exec/read/streamed_aggregate.h"
#include "zelkra/query/exec/row_joins.h"
#include "zelkra/query/exec/sort_rows.h"
#include "zelkra/query/exec/unwind_rows.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/expr/row_predicate.h"
#include "zelkra/query/expr/values/distinct_rows.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/plan/rels_distinct.h"

namespace zelkra::query::exec {
namespace {

using plan::ExecError;
using plan::LogicalPlan;
using LP = LogicalPlan;
using Rows = std::vector<Row>;
using OuterRow = std::shared_ptr<const Row>;

// The rows that one Argument of an OPTIONAL MATCH run as an outer join returns: the batch of
// distinct bindings. Lent to every frame below the join, as the Argument lies on their path.
struct ArgumentBatch {
  const LogicalPlan* argument = nullptr;
  Rows rows;
};
using SharedBatch = std::shared_ptr<ArgumentBatch>;

constexpr const char* kMultiwayInWalker =
    "MultiwayJoin requires the factorised executor; set ZELKRA_FACTORIZE=1 (RFC-024)";

// One running plan node: the plans whose rows it needs first and the rows delivered so far,
// and, for a correlated operator, the input row whose subplan is running and the output built
// so far.
//
// A row budget (a LIMIT without ORDER BY above, through plain projections) reaches a frame as
// `budget`: the rows its parent keeps at most. A frame may return more, never fewer than its
// plan has up to the budget. Scans, index seeks, expansions and the expand step use it to stop
// early; plain projections and PatternList pass it to their input; the correlated operators
// stop running their subplan once their output meets it; every other operator ignores it. A
// SemiApply runs its subplan under a budget of one row: only whether a row exists counts.
struct Frame {
  const LogicalPlan* plan = nullptr;
  OuterRow outer;
  std::optional<uint64_t> budget;
  bool started = false;
  std::vector<const LogicalPlan*> input_plans;
  std::vector<std::optional<uint64_t>> input_budgets;
  std::vector<Rows> inputs;
  size_t next = 0;
  Rows out;
  uint64_t skip = 0;  // TopN: resolved before its input runs
  uint64_t limit = plan::CountValue::kNoLimit;
  std::optional<Rows> answered;                // TopN: rows of the ordered-index access path
  std::optional<ExpandStepShape> expand_step;  // ProjectDistinct: taken by the expand step
  std::optional<StreamedChain> stream;      // Aggregate, TopN: its input streamed, not materialised
  std::optional<CountedExpansion> counted;  // Aggregate: its last hops counted, not built
  // Aggregate, DISTINCT, TopN: the pipeline over the rows of its chain's input
  bool rows_fed = false;
  SharedBatch batch;                               // below an outer join: its Argument's rows
  std::optional<OptionalJoinShape> optional_join;  // Apply: run as an outer join
  std::optional<OptionalJoinBatch> join_batch;     // ... once its input has run
  std::optional<OptionalHop> optional_hop;         // ... its pattern one hop, run over ids
  const LP::Expand* filtered_expand = nullptr;  // Filter: the Expand it runs, its target screened
  std::optional<GroupTopN> top;       // Aggregate: the ordered SKIP + LIMIT right above it
  std::optional<GroupHaving> having;  // Aggregate: the condition of the Filter right above it
  bool ordered = false;  // TopN: `answered` is in its final order (the columnar pipeline's)
  std::optional<columnar::LaterScreen> later;  // the sources the hop above may match from
};

// What a frame asks for next: a nested plan with its outer row and budget, or nothing.
struct Request {
  const LogicalPlan* plan = nullptr;
  OuterRow outer;
  std::optional<uint64_t> budget;
  SharedBatch batch;
  std::optional<GroupTopN> top;
  std::optional<GroupHaving> having;
};

using core::saturating_add;

bool is_correlated(const LogicalPlan& p) {
  return p.as<LP::SemiApply>() != nullptr || p.as<LP::Apply>() != nullptr ||
         p.as<LP::PatternList>() != nullptr;
}

// The inputs run before the operator's own step, in running order.
std::vector<const LogicalPlan*> leading_inputs(const LogicalPlan& p) {
  if (const auto* s = p.as<LP::HashSemiJoin>()) return {s->right.get(), s->left.get()};
  if (const auto* s = p.as<LP::SemiApply>()) return {s->left.get()};
  if (const auto* a = p.as<LP::Apply>()) return {a->left.get()};
  if (const auto* l = p.as<LP::PatternList>()) return {l->input.get()};
  std::vector<const LogicalPlan*> out;
  for (const LogicalPlan* child : p.children()) out.push_back(child);
  return out;
}

const LogicalPlan& subplan_of(const LogicalPlan& p) {
  if (const auto* s = p.as<LP::SemiApply>()) return *s->right;
  if (const auto* a = p.as<LP::Apply>()) return *a->right;
  return *p.as<LP::PatternList>()->subplan;
}

class Walker {
 public:
  static constexpr size_t kFramesReserved = 8;

  explicit Walker(const ReadContext& context) : ctx_(context) {}

  Rows run(const LogicalPlan& root, OuterRow outer, std::optional<uint64_t> budget) {
    root_ = &root;
    std::vector<Frame> stack;
    // Room for the operators of most plans: growing moves every frame held.
    stack.reserve(kFramesReserved);
    stack.push_back(Frame{&root, std::move(outer), budget});
    for (;;) {
      std::optional<Request> request = advance(stack.back());
      if (request) {
        Frame& next = stack.emplace_back();
        next.plan = request->plan;
        next.outer = std::move(request->outer);
        next.budget = request->budget;
        next.batch = std::move(request->batch);
        next.top = request->top;
        next.having = request->having;
        continue;
      }
      Rows rows = std::move(stack.back().out);
      if (stack.back().later) columnar::drop_screened_rows(*stack.back().later, rows);
      check_row_count(rows.size());
      stack.pop_back();
      if (stack.empty()) return rows;
      deliver(stack.back(), std::move(rows));
    }
  }

 private:
  // Runs the frame as far as it can: a request for a nested plan, or none with `out` final.
  std::optional<Request> advance(Frame& f) {
    if (!f.started) {
      f.started = true;
      check_query_limits();
      if (f.plan->is_write_operator()) throw ExecError::runtime(kWriteInReadPlan);
      if (f.plan->as<LP::MultiwayJoin>() != nullptr) throw ExecError::runtime(kMultiwayInWalker);
      if (known_empty(f)) return std::nullopt;
      // The rows of a plan under a plain hop whose far condition few far nodes or no edge pass
      // (later_screen.h): when no source can match, the plan does not run.
      if (f.outer == nullptr && f.batch == nullptr && columnar::later_screen_on(ctx_.env)) {
        if (!parents_) parents_ = columnar::plan_parents(*root_);
        f.later = run_query_step([&] {
          return columnar::later_screen(*f.plan, *parents_, ctx_.reads, ctx_.params, ctx_.env);
        });
        if (f.later && f.later->unrun) return std::nullopt;
      }
      // An aggregation or projection over a procedure call reads the call's answer as columns.
      if (std::optional<Rows> answered = run_query_step([&] {
            return columnar::call_columns_answer(*f.plan, ctx_.reads, ctx_.params, ctx_.variables,
                                                 ctx_.env, f.top ? &*f.top : nullptr);
          })) {
        f.out = std::move(*answered);
        return std::nullopt;
      }
      // A plain node count is answered from the store's counts before its scan runs.
      if (const auto* a = f.plan->as<LP::Aggregate>()) {
        std::optional<Rows> counted =
            run_query_step([&] { return count_nodes_answer(*a, ctx_.reads); });
        // A grouping by a key each node holds alone goes to the pipeline first, which then
        // holds no group table (unique_groups.h).
        if (!counted && columnar::columnar_mode(ctx_.env) == columnar::Mode::On &&
            run_query_step([&] {
              return columnar::unique_groups_first(*a, ctx_.reads, ctx_.env,
                                                   f.top ? &*f.top : nullptr);
            })) {
          counted = run_query_step([&] {
            return columnar::aggregate_answer(*a, ctx_.reads, ctx_.params, ctx_.variables, ctx_.env,
                                              &*f.top, f.having ? &*f.having : nullptr,
                                              f.later ? &*f.later : nullptr);
          });
        }
        if (!counted) {
          counted = column_aggregate_answer(*a, ctx_.reads, ctx_.params, f.top ? &*f.top : nullptr);
        }
        // Where the pipeline counts the last hop and the counted expansion closes no cycle, the
        // pipeline is tried first (counts_last_hop gives the figures), and the counted
        // expansion answers if it declines.
        const std::optional<CountedExpansion> row_counted = counted_expansion(*a);
        if (!counted && (!row_counted || (row_counted->close == nullptr &&
                                          columnar::columnar_mode(ctx_.env) == columnar::Mode::On &&
                                          columnar::counts_last_hop(*a, ctx_.reads, ctx_.params,
                                                                    ctx_.variables, ctx_.env)))) {
          counted = run_query_step([&] {
            return columnar::aggregate_answer(
                *a, ctx_.reads, ctx_.params, ctx_.variables, ctx_.env, f.top ? &*f.top : nullptr,
                f.having ? &*f.having : nullptr, f.later ? &*f.later : nullptr);
          });
        }
        if (counted) {
          f.out = std::move(*counted);
          return std::nullopt;
        }
      }
      // The expand step, where it applies, is faster than the columnar pipeline.
      if (const auto* pr = f.plan->as<LP::Project>();
          pr != nullptr && pr->distinct &&
          !expand_step_shape(*pr->input, pr->items, f.budget, ctx_.params)) {
        // Property reads of the scanned node alone are kept as distinct cells, part by part,
        // while the scan reads them.
        std::optional<Rows> distinct = column_distinct_rows(*pr, ctx_.reads);
        if (!distinct) {
          distinct = run_query_step([&] {
            return columnar::distinct_answer(*pr, ctx_.reads, ctx_.params, ctx_.variables, ctx_.env,
                                             f.later ? &*f.later : nullptr);
          });
        }
        if (distinct) {
          f.out = std::move(*distinct);
          return std::nullopt;
        }
      }
      f.input_plans = leading_inputs(*f.plan);
      f.input_budgets.assign(f.input_plans.size(), std::nullopt);
      run_query_step([&] { plan_inputs(f); });
    }
    if (f.inputs.size() < f.input_plans.size()) {
      const size_t i = f.inputs.size();
      return Request{f.input_plans[i], f.outer,         f.input_budgets[i],
                     f.batch,          input_top(f, i), input_having(f, i)};
    }
    if (f.optional_join) return run_optional_join(f);
    if (is_correlated(*f.plan)) {
      const Rows& input = f.inputs.front();
      // Each input row gives at most one row (SemiApply, PatternList) or some rows (Apply) in
      // input order, so once the budget is met the remaining input rows need not run.
      const bool budget_met = f.budget && f.out.size() >= *f.budget;
      if (f.next < input.size() && !budget_met) {
        auto outer = std::make_shared<Row>(f.outer ? *f.outer : Row{});
        insert_bindings(*outer, input[f.next]);
        // A semi join asks only whether its subplan has a row: the first one settles it.
        std::optional<uint64_t> budget;
        if (f.plan->as<LP::SemiApply>() != nullptr) budget = 1;
        return Request{&subplan_of(*f.plan), std::move(outer), budget};
      }
      return std::nullopt;  // `out` holds the kept rows
    }
    f.out = run_query_step([&] { return step(f); });
    return std::nullopt;
  }

  // A plan known to yield no rows runs nothing: `out` stays empty. An aggregation without
  // grouping over such an input gets no rows and gives its one row (count 0, max Null).
  bool known_empty(Frame& f) {
    if (!screens_empty_plans()) return false;
    if (yields_no_rows(*f.plan)) {
      core::profile::record("Plan.known_empty", 0);
      return true;
    }
    const auto* a = f.plan->as<LP::Aggregate>();
    if (a == nullptr || !yields_no_rows(*a->input)) return false;
    core::profile::record("Plan.known_empty", 0);
    f.input_plans = {a->input.get()};
    f.inputs.emplace_back();
    f.out = run_query_step([&] { return step(f); });
    return true;
  }

  // The TopN's sort and SKIP + LIMIT handed to the Aggregate right below it, which then builds
  // the rows of the groups the TopN keeps only (ZELKRA_GROUP_TOP_N=0 turns that off).
  std::optional<GroupTopN> input_top(const Frame& f, size_t input) const {
    const auto* t = f.plan->as<LP::TopN>();
    if (t == nullptr || t->keys.empty() || f.answered || f.stream || input != 0 ||
        f.limit == plan::CountValue::kNoLimit || f.input_plans[0] != t->input.get() ||
        t->input->as<LP::Aggregate>() == nullptr) {
      return std::nullopt;
    }
    const std::optional<std::string> on = ctx_.env("ZELKRA_GROUP_TOP_N");
    if (on && *on == "0") return std::nullopt;
    return GroupTopN{&t->keys, saturating_add(f.skip, f.limit)};
  }

  // The condition of a Filter handed to the Aggregate right below it, which then builds the rows
  // of the groups it keeps only (group_having.h).
  std::optional<GroupHaving> input_having(const Frame& f, size_t input) const {
    const auto* filter = f.plan->as<LP::Filter>();
    if (filter == nullptr || input != 0 || f.filtered_expand != nullptr ||
        f.input_plans[0] != filter->input.get()) {
      return std::nullopt;
    }
    return group_having(*filter, ctx_.params, ctx_.env);
  }

  // Decides, before any input runs, which plans the frame runs first and under which budget:
  // the TopN's SKIP and LIMIT, its ordered-index answer or streamed input, the budget of a
  // LIMIT without ORDER BY, the expand step of a DISTINCT projection and the inputs of a
  // streamed aggregation.
  void plan_inputs(Frame& f) {
    const LogicalPlan& p = *f.plan;
    if (const auto* t = p.as<LP::TopN>()) {
      f.skip = resolve_count_parameter(t->skip.value, ctx_.params, "SKIP");
      f.limit = resolve_count_parameter(t->limit.value, ctx_.params, "LIMIT");
      if (f.limit == plan::CountValue::kNoLimit) return;
      const uint64_t n = saturating_add(f.skip, f.limit);
      if (t->keys.empty()) {
        f.input_budgets[0] = n;
      } else if (top_n_evaluates_keys(n)) {
        f.answered = ordered_index_top_n(*t->input, t->keys, n, ctx_.reads);
        if (!f.answered) f.answered = column_top_n_rows(*t, n, ctx_.reads);
        if (!f.answered) f.answered = column_distinct_top_n_rows(*t, n, ctx_.reads);
        if (!f.answered) f.answered = counted_top_n_rows(*t, n, ctx_.reads);
        if (!f.answered) {
          f.answered =
              columnar::top_n_answer(*t, n, ctx_.reads, ctx_.params, ctx_.variables, ctx_.env);
          f.ordered = f.answered.has_value();
        }
        if (f.answered) {
          f.input_plans.clear();
          f.input_budgets.clear();
        } else if (const LogicalPlan* fed = columnar::top_n_rows_input(
                       *t, n, ctx_.reads, ctx_.params, ctx_.variables, ctx_.env)) {
          f.rows_fed = true;
          f.input_plans = {fed};
          f.input_budgets = {std::nullopt};
        } else if ((f.stream = streamed_chain(*t->input))) {
          f.input_plans = f.stream->inputs;
          f.input_budgets.assign(f.input_plans.size(), std::nullopt);
        }
      }
      return;
    }
    if (const auto* a = p.as<LP::Aggregate>()) {
      f.counted = counted_expansion(*a);
      // The pipeline over a WITH's rows that counts its last hop is preferred to counting the
      // same hop row by row.
      if (f.counted && f.counted->close == nullptr && f.counted->first == nullptr &&
          columnar::rows_count_last_hop(*a, ctx_.reads, ctx_.params, ctx_.variables, ctx_.env)) {
        f.counted.reset();
      }
      if (f.counted) {
        f.input_plans.clear();
        if (f.counted->input != nullptr) f.input_plans.push_back(f.counted->input);
        f.input_budgets.assign(f.input_plans.size(), std::nullopt);
        return;
      }
      if (const LogicalPlan* fed = columnar::aggregate_rows_input(*a, ctx_.reads, ctx_.params,
                                                                  ctx_.variables, ctx_.env)) {
        f.rows_fed = true;
        f.input_plans = {fed};
        f.input_budgets = {std::nullopt};
        return;
      }
      f.stream = streamed_chain(*a);
      if (f.stream) {
        f.input_plans = f.stream->inputs;
        f.input_budgets.assign(f.input_plans.size(), std::nullopt);
      }
      return;
    }
    if (p.as<LP::PatternList>() != nullptr) {
      f.input_budgets[0] = f.budget;  // one row out per input row
      return;
    }
    // Under a budget the correlated form stops early; within another subplan it also sees the
    // enclosing outer row.
    if (const auto* a = p.as<LP::Apply>();
        a != nullptr && !f.budget && !f.outer && optional_join_enabled(ctx_.env)) {
      f.optional_join = optional_join_shape(*a);
      if (f.optional_join && optional_hop_enabled(ctx_.env)) {
        f.optional_hop = optional_hop_of_join(*f.optional_join);
      }
      return;
    }
    if (const auto* fl = p.as<LP::Filter>()) {
      const auto* e = fl->input->as<LP::Expand>();
      const std::optional<std::string> screen = ctx_.env("ZELKRA_EXPAND_TARGET_SCREEN");
      if (e != nullptr && !(screen && *screen == "0") && screens_target(*e) &&
          !target_terms(fl->predicate, e->target).empty()) {
        f.filtered_expand = e;
        f.input_plans = {e->input.get()};
      }
      return;
    }
    if (const auto* pr = p.as<LP::Project>()) {
      if (!pr->distinct) {
        f.input_budgets[0] = f.budget;
        return;
      }
      f.expand_step = expand_step_shape(*pr->input, pr->items, f.budget, ctx_.params);
      if (f.expand_step) {
        f.input_plans = {f.expand_step->expand->input.get()};
        f.input_budgets = {std::nullopt};
      } else if (const LogicalPlan* fed = columnar::distinct_rows_input(
                     *pr, ctx_.reads, ctx_.params, ctx_.variables, ctx_.env)) {
        f.rows_fed = true;
        f.input_plans = {fed};
        f.input_budgets = {std::nullopt};
      }
    }
  }

  // The outer join: the matches run once over the batch of distinct bindings, then join the
  // input rows.
  std::optional<Request> run_optional_join(Frame& f) {
    if (f.join_batch) return std::nullopt;  // `out` holds the joined rows
    if (f.optional_hop) {
      std::optional<Rows> joined = run_query_step([&] {
        return run_optional_hop(f.inputs.front(), *f.optional_hop, ctx_.reads, ctx_.params,
                                ctx_.variables, ctx_.env);
      });
      if (joined) {
        core::profile::record("OptionalMatch.outer_join", 0);
        f.out = std::move(*joined);
        f.join_batch.emplace();
        return std::nullopt;
      }
    }
    f.join_batch = optional_join_batch(f.inputs.front(), *f.optional_join);
    if (f.join_batch->distinct.empty()) return std::nullopt;
    core::profile::record("OptionalMatch.outer_join", 0);
    auto batch = std::make_shared<ArgumentBatch>(
        ArgumentBatch{f.optional_join->argument, std::move(f.join_batch->distinct)});
    return Request{f.optional_join->matches, nullptr, std::nullopt, std::move(batch)};
  }

  void deliver(Frame& f, Rows rows) {
    if (f.inputs.size() < f.input_plans.size()) {
      f.inputs.push_back(std::move(rows));
      return;
    }
    if (f.optional_join) {
      f.out = run_query_step([&] {
        return join_optional_matches(std::move(f.inputs.front()), *f.join_batch, std::move(rows),
                                     *f.optional_join);
      });
      check_row_count(f.out.size());
      return;
    }
    Row& input = f.inputs.front()[f.next++];
    if (const auto* s = f.plan->as<LP::SemiApply>()) {
      if (rows.empty() == s->anti) f.out.push_back(std::move(input));
    } else if (f.plan->as<LP::Apply>() != nullptr) {
      for (const Row& r : rows) f.out.push_back(combine_rows(input, r));
      check_row_count(f.out.size());
    } else {
      const auto& p = *f.plan->as<LP::PatternList>();
      RuntimeValue::List values;
      run_query_step([&] {
        for (const Row& r : rows) values.push_back(evaluate(p.projection, r, ctx_.params));
      });
      input.insert_or_assign(p.alias, RuntimeValue::list(std::move(values)));
      f.out.push_back(std::move(input));
    }
  }

  RuntimeValue eval(const parser::Expr& e, const Row& row) const {
    return evaluate(e, row, ctx_.params);
  }

  // The operator's own work over its delivered inputs.
  Rows step(Frame& f) {
    const LogicalPlan& p = *f.plan;
    Rows* in = f.inputs.empty() ? nullptr : &f.inputs.front();
    if (const auto* n = p.as<LP::NodeScan>()) {
      Rows out;
      std::optional<std::vector<std::string>> projection = n->projection;
      if (ctx_.variables.deferred_whole.count(n->variable) != 0) {
        projection = ctx_.variables.read_properties(n->variable);
      }
      std::vector<NodeValue> nodes = scan_nodes_resolved(ctx_.reads, n->label, n->predicates,
                                                         projection, f.budget, ctx_.params);
      out.reserve(nodes.size());
      for (NodeValue& node : nodes) {
        out.push_back(Row{{n->variable, RuntimeValue::node(std::move(node))}});
      }
      return out;
    }
    if (const auto* n = p.as<LP::NodeById>()) return node_by_id(*n, std::move(*in));
    if (const auto* n = p.as<LP::NodeByPropertyValue>()) {
      if (f.budget && n->non_unique) {
        return index_seek_limited(std::move(*in), *n, ctx_.reads, ctx_.params, *f.budget);
      }
      return node_by_property_value(std::move(*in), *n, ctx_.reads, ctx_.params);
    }
    if (const auto* n = p.as<LP::NodeByPropertyTuple>()) {
      return per_row(std::move(*in), [&](Row& row, Rows& out) {
        std::vector<RuntimeValue> values;
        for (const parser::Expr& e : n->values) values.push_back(eval(e, row));
        for (Row& r : by_properties(row, n->label, n->variable, n->properties, values)) {
          out.push_back(std::move(r));
        }
      });
    }
    if (const auto* n = p.as<LP::Expand>()) {
      // An optional hop without a row budget runs over its distinct sources.
      if (n->optional && !f.budget && optional_hop_enabled(ctx_.env)) {
        if (const std::optional<OptionalHop> hop = optional_hop_of_expand(*n)) {
          if (std::optional<Rows> rows =
                  run_optional_hop(*in, *hop, ctx_.reads, ctx_.params, ctx_.variables, ctx_.env))
            return std::move(*rows);
        }
      }
      return expand(*n, std::move(*in), f.budget);
    }
    if (const auto* n = p.as<LP::Filter>()) {
      const RowPredicate predicate(n->predicate, ctx_.params);
      if (f.filtered_expand != nullptr) {
        *in = expand_screened(*f.filtered_expand, n->predicate, std::move(*in));
      }
      return per_row(std::move(*in), [&](Row& row, Rows& out) {
        if (predicate.holds(row)) out.push_back(std::move(row));
      });
    }
    if (const auto* n = p.as<LP::Project>()) {
      if (f.expand_step) {
        return run_expand_step(*f.expand_step, std::move(*in), *n, f.budget, ctx_.reads,
                               ctx_.params, ctx_.variables, ctx_.env);
      }
      if (f.rows_fed) {
        return columnar::distinct_rows_answer(*n, std::move(*in), ctx_.reads, ctx_.params,
                                              ctx_.variables, ctx_.env);
      }
      return project(*n, std::move(*in));
    }
    if (p.as<LP::DiscardResult>() != nullptr) return {};
    if (const auto* n = p.as<LP::Aggregate>()) {
      if (f.counted) {
        return aggregate_counted_expansion(*f.counted, in != nullptr ? std::move(*in) : Rows{}, *n,
                                           ctx_.reads, ctx_.params, ctx_.env,
                                           f.top ? &*f.top : nullptr);
      }
      if (f.rows_fed) {
        return columnar::aggregate_rows_answer(*n, std::move(*in), ctx_.reads, ctx_.params,
                                               ctx_.variables, ctx_.env,
                                               f.having ? &*f.having : nullptr);
      }
      if (f.stream)
        return aggregate_streamed_chain(*f.stream, std::move(f.inputs), *n, ctx_.params);
      return aggregate_rows(std::move(*in), n->group_keys, n->aggregates, ctx_.params,
                            f.top ? &*f.top : nullptr, f.having ? &*f.having : nullptr);
    }
    if (const auto* n = p.as<LP::TopN>()) {
      if (f.stream) {
        const uint64_t kept = saturating_add(f.skip, f.limit);
        Rows rows =
            top_n_streamed_chain(*f.stream, std::move(f.inputs), n->keys, ctx_.params, kept);
        return order_and_cut(std::move(rows), {}, ctx_.params, f.skip, f.limit);
      }
      if (f.rows_fed) {
        f.answered =
            columnar::top_n_rows_answer(*n, saturating_add(f.skip, f.limit), std::move(*in),
                                        ctx_.reads, ctx_.params, ctx_.variables, ctx_.env);
        f.ordered = true;
      }
      Rows rows = f.answered ? std::move(*f.answered) : std::move(*in);
      static const std::vector<plan::SortKey> kInOrder;
      return order_and_cut(std::move(rows), f.ordered ? kInOrder : n->keys, ctx_.params, f.skip,
                           f.limit);
    }
    if (p.as<LP::Distinct>() != nullptr) return distinct_rows(std::move(*in));
    if (const auto* n = p.as<LP::Union>()) {
      Rows out = std::move(f.inputs[0]);
      for (Row& r : f.inputs[1]) out.push_back(std::move(r));
      return n->all ? std::move(out) : distinct_rows(std::move(out));
    }
    if (const auto* n = p.as<LP::Unwind>()) return unwind(*n, std::move(*in));
    if (p.as<LP::Empty>() != nullptr) return Rows{Row{}};
    if (p.as<LP::CrossProduct>() != nullptr) {
      check_cross_product(f.inputs[0].size(), f.inputs[1].size());
      return cross_product(std::move(f.inputs[0]), std::move(f.inputs[1]));
    }
    if (const auto* n = p.as<LP::HashJoin>()) {
      return hash_join(std::move(f.inputs[0]), std::move(f.inputs[1]), n->keys, n->residual,
                       ctx_.params);
    }
    if (const auto* n = p.as<LP::HashSemiJoin>()) {
      // Inputs ran right first: inputs[0] is `right`, inputs[1] is `left`.
      return hash_semi_join(std::move(f.inputs[1]), f.inputs[0], n->keys, n->residual, n->anti,
                            ctx_.params);
    }
    if (p.as<LP::Argument>() != nullptr) {
      if (f.batch && f.batch->argument == &p) return std::move(f.batch->rows);
      if (!f.outer) {
        throw ExecError::runtime(
            "Argument operator requires an outer row from a containing SemiApply / PatternList");
      }
      return Rows{*f.outer};
    }
    if (const auto* n = p.as<LP::CallProcedure>())
      return ctx_.reads.call_procedure(*n, ctx_.params);
    if (const auto* n = p.as<LP::VectorSearch>()) return ctx_.reads.vector_search(*n, ctx_.params);
    if (const auto* n = p.as<LP::EdgeTypeCount>()) {
      const uint64_t total =
          count_joined_edges(ctx_.reads, n->edge_types,
                             {n->source_labels, n->target_labels, n->scans_targets}, ctx_.env);
      return Rows{Row{{n->alias, RuntimeValue::integer(static_cast<int64_t>(total))}}};
    }
    throw ExecError::runtime(fmt::format("{} is not supported by the read executor", p.name()));
  }

  template <typename Each>
  static Rows per_row(Rows rows, Each&& each) {
    Rows out;
    for (Row& row : rows) each(row, out);
    return out;
  }

  Rows node_by_id(const LP::NodeById& n, Rows rows) const {
    return per_row(std::move(rows), [&](Row& row, Rows& out) {
      const core::NodeId id = node_id_from_value(eval(n.id, row), n.id.span);
      std::optional<NodeValue> node = ctx_.reads.lookup_node(n.label, id);
      if (!node) return;
      row.insert_or_assign(n.variable, RuntimeValue::node(std::move(*node)));
      out.push_back(std::move(row));
    });
  }

  Rows by_properties(const Row& row, const std::string& label, const std::string& variable,
                     const std::vector<std::string>& properties,
                     const std::vector<RuntimeValue>& values) const {
    Rows out;
    for (NodeValue& node : ctx_.reads.nodes_by_properties(label, properties, values)) {
      Row next = row;
      next.insert_or_assign(variable, RuntimeValue::node(std::move(node)));
      out.push_back(std::move(next));
    }
    return out;
  }

  Rows project(const LP::Project& n, Rows rows) const {
    Rows out = project_rows(std::move(rows), n.items, n.drop_input_bindings, ctx_.params);
    return n.distinct ? distinct_rows(std::move(out)) : out;
  }

  Rows expand(const LP::Expand& n, Rows rows, std::optional<uint64_t> budget) const {
    ExpandOptions options = plan_expand_options(n, ctx_.params, ctx_.variables);
    options.row_limit = budget;
    if (!options.stub_target && !options.target_projection && !n.path_variable && !n.target_bound &&
        ctx_.variables.deferred_whole.count(n.target) != 0) {
      options.target_projection = ctx_.variables.read_properties(n.target);
    }
    return execute_expand(std::move(rows), n, options, ctx_.reads, ctx_.env);
  }

  // A single hop to an unbound target, the kind whose targets a Filter above may screen.
  static bool screens_target(const LP::Expand& e) {
    return !e.var_length && !e.optional && !e.target_bound && !e.path_variable &&
           e.shortest_path == plan::ShortestPathKind::None;
  }

  // The terms of `predicate` that read `target` alone.
  static std::vector<const parser::Expr*> target_terms(const parser::Expr& predicate,
                                                       const std::string& target) {
    std::vector<const parser::Expr*> out;
    for (const parser::Expr* term : plan::and_terms(predicate)) {
      std::set<std::string> names;
      collect_expr_variables(*term, names);
      if (names.size() == 1 && *names.begin() == target) out.push_back(term);
    }
    return out;
  }

  // The Expand under a Filter, its targets screened by the Filter's terms on the target alone,
  // so that no row is built for an edge to a target they reject. The Filter still tests every
  // row it keeps.
  Rows expand_screened(const LP::Expand& n, const parser::Expr& predicate, Rows rows) const {
    ExpandOptions options = plan_expand_options(n, ctx_.params, ctx_.variables);
    if (!options.stub_target && !options.target_projection &&
        ctx_.variables.deferred_whole.count(n.target) != 0) {
      options.target_projection = ctx_.variables.read_properties(n.target);
    }
    std::vector<RowPredicate> tests;
    for (const parser::Expr* term : target_terms(predicate, n.target)) {
      tests.emplace_back(*term, ctx_.params);
    }
    Row probe;
    options.target_filter = [&](const RuntimeValue& target) {
      probe.insert_or_assign(n.target, target);
      for (const RowPredicate& test : tests) {
        if (!test.holds(probe)) return false;
      }
      return true;
    };
    return execute_expand(std::move(rows), n, options, ctx_.reads, ctx_.env);
  }

  Rows unwind(const LP::Unwind& n, const Rows& rows) const {
    return unwind_rows(n, rows, ctx_.params);
  }

  // Whether known_empty screens plans: unless ZELKRA_UNSATISFIABLE_FILTER is exactly "0". Read
  // once per run, not once per operator.
  bool screens_empty_plans() {
    if (!screens_empty_plans_) {
      const std::optional<std::string> on = ctx_.env("ZELKRA_UNSATISFIABLE_FILTER");
      screens_empty_plans_ = !(on && *on == "0");
    }
    return *screens_empty_plans_;
  }

  const ReadContext& ctx_;
  const LogicalPlan* root_ = nullptr;             // the plan run()
  std::optional<columnar::PlanParents> parents_;  // ... its operators' parents, once asked
  std::optional<bool> screens_empty_plans_;
};

// The nodes of the deferred names (PlanVariables::deferred_whole), bound with some of their
// properties, read whole for the rows returned: one batch per name.
void read_deferred_nodes(Rows& rows, const ReadContext& ctx) {
  for (const std::string& name : ctx.variables.deferred_whole) {
    std::vector<core::NodeId> ids;
    std::vector<RuntimeValue*> slots;
    for (Row& row : rows) {
      const auto it = row.find(name);
      const NodeValue* node = it != row.end() ? it->second.as_node() : nullptr;
      if (node == nullptr) continue;
      ids.push_back(node->id);
      slots.push_back(&it->second);
    }
    if (ids.empty()) continue;
    std::vector<std::optional<NodeValue>> found = ctx.reads.batch_lookup_nodes(std::nullopt, ids);
    if (found.size() != ids.size()) {
      throw ExecError::runtime("batched node lookup returned a misaligned result");
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!found[i]) {
        throw ExecError::runtime(
            fmt::format("node {} bound to `{}` was not found again", ids[i].to_string(), name));
      }
      *slots[i] = RuntimeValue::node(std::move(*found[i]));
    }
  }
}

}  // namespace

std::vector<Row> execute_read_plan(const LogicalPlan& plan, const ReadContext& context,
                                   const Row* outer, std::optional<uint64_t> budget) {
  OuterRow shared = outer == nullptr ? nullptr : std::make_shared<const Row>(*outer);
  return run_query_step([&] {
    Rows rows = Walker(context).run(plan, std::move(shared), budget);
    read_deferred_nodes(rows, context);
    return rows;
  });
}

}  // namespace zelkra::query::exec
