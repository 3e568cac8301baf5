/*
 * Runs a read plan bottom-up over factor tables, whose rows are leaves that share the entries
 * above them, and copies rows out for the operators that work on flat rows. A stack of frames
 * drives it: starting a frame may answer it early or swap its inputs, the inputs then run and
 * leave their tables in the frame, and the frame's step turns those into one table for the frame
 * below. What start decides is stored in the frame, and step has to honour it, because the inputs
 * that arrive depend on it. Correlated subplans are run once per row through the row executor,
 * with an outer row that carries the bindings.
 */
#include "zelkra/query/exec/read/factorized_executor.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/exec/executor_rules.h"
#include "zelkra/query/exec/expand/expand_factor.h"
#include "zelkra/query/exec/expand/expand_operator.h"
#include "zelkra/query/exec/node_count_answer.h"
#include "zelkra/query/exec/read/access_paths.h"
#include "zelkra/query/exec/read/edge_type_count.h"
#include "zelkra/query/exec/read/factorized_steps.h"
#include "zelkra/query/exec/read/leapfrog.h"
#include "zelkra/query/exec/read/streamed_aggregate.h"
#include "zelkra/query/exec/unwind_rows.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/expr/values/distinct_rows.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::ExecError;
using plan::LogicalPlan;
using LP = LogicalPlan;
using Rows = std::vector<Row>;

constexpr const char* kMultiwayNotRequired = "MultiwayJoin v0 requires factorize_required=true";
constexpr const char* kMultiwayUnderOuter =
    "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip subtrees "
    "referenced from Argument";

// A table with a root whose children hold one binding each: the nodes a scan or lookup found.
FactorTable node_table(const std::string& variable, std::vector<NodeValue> nodes) {
  // Entry 0 is the empty root, and the 0 in each node's entry names it as parent. The variable
  // name is held once and shared by pointer. With no nodes the root stays but there are no leaves,
  // so the table has no rows.
  FactorTable table;
  table.entries.emplace_back();
  const BindingName name = std::make_shared<const std::string>(variable);
  for (NodeValue& node : nodes) {
    FactorEntry entry{{}, 0};
    entry.bindings.emplace_back(RuntimeValue::node(std::move(node)), name);
    table.leaves.push_back(table.append(std::move(entry)));
  }
  return table;
}

// One running plan node: the inputs it runs first, in running order, the tables they gave, and
// what the node decided before running them.
struct FactorFrame {
  // Not owned: it points into the plan tree given to run, as do the pointers in input_plans.
  const LogicalPlan* plan = nullptr;
  bool started = false;
  std::vector<const LogicalPlan*> input_plans;
  // inputs[i] is the table that input_plans[i] gave, so the size of this list also tells which
  // input runs next.
  std::vector<FactorTable> inputs;
  TopNCounts counts;                    // TopN: resolved before its input runs
  std::optional<FactorTable> answered;  // TopN: the input served by a shortcut; Aggregate: the
                                        // answer of a plain node count
  std::optional<ExpandStepShape> expand_step;  // ProjectDistinct: taken by the expand step
  std::optional<StreamedChain> stream;         // Aggregate: its input streamed, not materialised
};

// The inputs that run before the operator's own step, in running order; correlated subplans
// and subtrees handed to the row executor are not among them.
std::vector<const LogicalPlan*> factor_inputs(const LogicalPlan& p) {
  // The order in these lists fixes the indexes that step reads, so a change here needs the same
  // change there.
  if (const auto* s = p.as<LP::HashSemiJoin>()) return {s->right.get(), s->left.get()};
  if (const auto* s = p.as<LP::SemiApply>()) return {s->left.get()};
  if (const auto* a = p.as<LP::Apply>()) return {a->left.get()};
  if (const auto* l = p.as<LP::PatternList>()) return {l->input.get()};
  // step has no case of its own for these and passes them to the row executor with their subtree;
  // listing their children here would run that work twice.
  if (p.as<LP::NodeByPropertyTuple>() != nullptr || p.as<LP::VectorSearch>() != nullptr ||
      p.as<LP::CallProcedure>() != nullptr) {
    return {};
  }
  std::vector<const LogicalPlan*> out;
  for (const LogicalPlan* child : p.children()) out.push_back(child);
  return out;
}

// Nested plan nodes run as frames on an explicit stack, never as native recursion, so a plan of
// any depth costs no thread stack; inputs run one after the other.
class FactorizedRun {
 public:
  FactorizedRun(const ReadContext& context, const Row* outer) : ctx_(context), outer_(outer) {}

  FactorTable run(const LogicalPlan& root) {
    std::vector<FactorFrame> stack;
    stack.push_back(FactorFrame{&root});
    for (;;) {
      FactorFrame& f = stack.back();
      if (!f.started) start(f);
      // A node with two inputs passes here three times: with 0 and then 1 table delivered it
      // pushes the next input, and with 2 it goes on to its step.
      if (f.inputs.size() < f.input_plans.size()) {
        const LogicalPlan* next = f.input_plans[f.inputs.size()];
        // The push may move the frames in memory, so f must not be used after it; the loop takes
        // the top of the stack again.
        stack.push_back(FactorFrame{next});
        continue;
      }
      // The result is complete before the frame is popped, since step reads and moves out of the
      // frame's own inputs.
      FactorTable out = run_query_step([&] { return step(f); });
      stack.pop_back();
      if (stack.empty()) return out;
      stack.back().inputs.push_back(std::move(out));
    }
  }

 private:
  // Runs once per frame and before its inputs, because it may replace input_plans. A write
  // operator is therefore refused before anything beneath it has run.
  void start(FactorFrame& f) {
    f.started = true;
    check_query_limits();
    const LogicalPlan& p = *f.plan;
    if (p.is_write_operator()) throw ExecError::runtime(kWriteInReadPlan);
    f.input_plans = factor_inputs(p);
    run_query_step([&] {
      if (const auto* t = p.as<LP::TopN>()) {
        f.counts = resolve_top_n_counts(*t, ctx_.params);
        f.answered = top_n_shortcut(*t, f.counts, ctx_);
        // With no input plans left the loop goes straight to step, which still runs the TopN
        // itself over the shortcut's table.
        if (f.answered) f.input_plans.clear();
      } else if (const auto* a = p.as<LP::Aggregate>()) {
        // A plain node count is answered from the store's counts before its scan runs.
        if (std::optional<Rows> counted = count_nodes_answer(*a, ctx_.reads)) {
          f.answered = FactorTable::from_rows(std::move(*counted));
          f.input_plans.clear();
          return;
        }
        f.stream = streamed_chain(*a);
        // The chain's own inputs take the place of the Aggregate's child, and step hands their
        // rows to the streaming aggregate in this same order.
        if (f.stream) f.input_plans = f.stream->inputs;
      } else if (const auto* n = p.as<LP::Project>(); n != nullptr && n->distinct) {
        f.expand_step = expand_step_shape(*n->input, n->items, std::nullopt, ctx_.params);
        // The input of the Expand runs instead of the Project's child, so the Expand gets no
        // frame; run_expand_step does its work as part of the projection.
        if (f.expand_step) f.input_plans = {f.expand_step->expand->input.get()};
      }
    });
  }

  // Gives a reference so that step can move the table out; a table that was moved must not be read
  // again in the same step.
  FactorTable& input(FactorFrame& f, size_t i = 0) { return f.inputs[i]; }

  Rows flat(FactorFrame& f, size_t i = 0) { return factor::materialize_rows(f.inputs[i]); }

  // The operator's own work over its delivered inputs.
  FactorTable step(FactorFrame& f) {
    const LogicalPlan& p = *f.plan;
    if (const auto* n = p.as<LP::NodeScan>()) {
      return node_table(n->variable, scan_nodes_resolved(ctx_.reads, n->label, n->predicates,
                                                         n->projection, std::nullopt, ctx_.params));
    }
    if (const auto* n = p.as<LP::NodeById>()) return node_by_id(*n, std::move(input(f)));
    if (const auto* n = p.as<LP::NodeByPropertyValue>()) {
      return factor_node_by_property_value(std::move(input(f)), *n, ctx_);
    }
    if (const auto* n = p.as<LP::Expand>()) return expand(*n, std::move(input(f)));
    if (const auto* n = p.as<LP::Filter>()) return filter(*n, std::move(input(f)));
    if (const auto* n = p.as<LP::Project>()) return project(*n, f);
    if (p.as<LP::DiscardResult>() != nullptr) {
      FactorTable table = std::move(input(f));
      // The input has run in full by now; dropping the leaves alone leaves a table without rows.
      table.leaves.clear();
      return table;
    }
    if (const auto* n = p.as<LP::Aggregate>()) {
      // Has to come before any use of input(f): an answered Aggregate had its input plans cleared,
      // so f.inputs is empty.
      if (f.answered) return std::move(*f.answered);
      if (f.stream) {
        std::vector<Rows> inputs;
        for (FactorTable& table : f.inputs) {
          inputs.push_back(factor::materialize_rows(table));
          // Releases the factored form as soon as its rows are copied out, so that both forms of
          // the inputs are not held together.
          table = FactorTable{};
        }
        return FactorTable::from_rows(
            aggregate_streamed_chain(*f.stream, std::move(inputs), *n, ctx_.params));
      }
      if (std::optional<Rows> counted = count_leaves(*n, input(f))) {
        return FactorTable::from_rows(std::move(*counted));
      }
      return FactorTable::from_rows(
          aggregate_rows(flat(f), n->group_keys, n->aggregates, ctx_.params));
    }
    if (const auto* n = p.as<LP::TopN>()) {
      // When a shortcut answered, f.inputs is empty; the conditional evaluates only the side it
      // picks, so input(f) is not touched then.
      return factor_top_n(*n, f.answered ? *f.answered : input(f), f.counts, ctx_.params);
    }
    if (p.as<LP::Distinct>() != nullptr) return FactorTable::from_rows(distinct_rows(flat(f)));
    if (const auto* n = p.as<LP::Union>()) {
      Rows rows = flat(f, 0);
      // The second input's rows follow the first's. Inputs {1, 2} and {2, 3} give four rows under
      // ALL and three distinct ones otherwise.
      for (Row& r : flat(f, 1)) rows.push_back(std::move(r));
      return FactorTable::from_rows(n->all ? std::move(rows) : distinct_rows(std::move(rows)));
    }
    if (const auto* n = p.as<LP::Unwind>()) return FactorTable::from_rows(unwind(*n, flat(f)));
    if (p.as<LP::Empty>() != nullptr) return FactorTable::unit();
    if (p.as<LP::CrossProduct>() != nullptr) {
      return cross_product(std::move(input(f, 0)), input(f, 1));
    }
    if (const auto* n = p.as<LP::HashJoin>()) {
      return factor_hash_join(*n, input(f, 0), std::move(input(f, 1)), ctx_.params);
    }
    if (const auto* n = p.as<LP::HashSemiJoin>()) {
      // Inputs ran right first: inputs[0] is `right`, the build side.
      return factor_hash_semi_join(*n, input(f, 0), std::move(input(f, 1)), ctx_.params);
    }
    if (p.as<LP::Argument>() != nullptr) {
      if (outer_ == nullptr) {
        throw ExecError::runtime(
            "Argument operator requires an outer row from a containing SemiApply / PatternList");
      }
      // Exactly one row, so the operators above it in the subplan start from the bindings of the
      // outer row.
      return FactorTable::from_rows(Rows{*outer_});
    }
    if (const auto* n = p.as<LP::SemiApply>()) return semi_apply(*n, flat(f));
    if (const auto* n = p.as<LP::Apply>()) return apply(*n, flat(f));
    if (const auto* n = p.as<LP::PatternList>()) return pattern_list(*n, flat(f));
    if (const auto* n = p.as<LP::MultiwayJoin>()) {
      if (!n->factorize_required) throw ExecError::runtime(kMultiwayNotRequired);
      if (outer_ != nullptr) throw ExecError::runtime(kMultiwayUnderOuter);
      return walker::execute_multiway_join_factor(n->vars, n->ordering, n->edges, ctx_.reads,
                                                  n->distinct_edges);
    }
    if (const auto* n = p.as<LP::EdgeTypeCount>()) {
      const uint64_t total =
          count_joined_edges(ctx_.reads, n->edge_types,
                             {n->source_labels, n->target_labels, n->scans_targets}, ctx_.env);
      return FactorTable::from_rows(
          Rows{Row{{n->alias, RuntimeValue::integer(static_cast<int64_t>(total))}}});
    }
    // Every other operator (NodeByPropertyTuple, and those the row executor refuses) runs with
    // its subtree in the row executor.
    return FactorTable::from_rows(execute_read_plan(p, ctx_, outer_));
  }

  // count(*) without grouping keys counts the table's leaves, one per row, without building the
  // rows: the shared entries above the leaves are never copied out.
  static std::optional<Rows> count_leaves(const LP::Aggregate& n, const FactorTable& table) {
    // A count with an argument is left to aggregate_rows, since it skips nulls and so needs the
    // values. One unsuitable item sends the whole Aggregate there.
    if (!n.group_keys.empty() || n.aggregates.empty()) return std::nullopt;
    for (const plan::AggregateItem& item : n.aggregates) {
      const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call.call);
      if (count == nullptr || count->argument) return std::nullopt;
    }
    // A table with 3 leaves and the aliases a and b gives the single row {a: 3, b: 3}; a table
    // without leaves still gives one row, holding 0.
    const auto rows = static_cast<int64_t>(table.leaves.size());
    Row row;
    for (const plan::AggregateItem& item : n.aggregates) {
      row.insert_or_assign(item.alias, RuntimeValue::integer(rows));
    }
    return Rows{std::move(row)};
  }

  Row leaf_row(const FactorTable& table, uint32_t leaf) const {
    return factor::materialize_row(table.entries, leaf);
  }

  FactorTable node_by_id(const LP::NodeById& n, FactorTable table) {
    const BindingName name = std::make_shared<const std::string>(n.variable);
    std::vector<uint32_t> leaves;
    // append adds an entry but no leaf, so the list being walked does not change; the new leaves
    // are gathered apart and swapped in at the end. The old leaves stay in the table as parents of
    // the new entries.
    for (const uint32_t leaf : table.leaves) {
      const RuntimeValue id = evaluate(n.id, leaf_row(table, leaf), ctx_.params);
      std::optional<NodeValue> node =
          ctx_.reads.lookup_node(n.label, node_id_from_value(id, n.id.span));
      // An id without a matching node drops its row, while an id met in two rows is looked up for
      // each and keeps both.
      if (!node) continue;
      FactorEntry entry{{}, leaf};
      entry.bindings.emplace_back(RuntimeValue::node(std::move(*node)), name);
      leaves.push_back(table.append(std::move(entry)));
    }
    table.leaves = std::move(leaves);
    return table;
  }

  FactorTable expand(const LP::Expand& n, FactorTable input) {
    const ExpandOptions options = plan_expand_options(n, ctx_.params, ctx_.variables);
    // The factored form extends the table in place of copying it, which keeps the shared entries;
    // the other path first builds full rows and then a new table from them.
    if (expand_factorizes(n)) {
      return execute_expand_factor(std::move(input), n, options, ctx_.reads, ctx_.env);
    }
    return FactorTable::from_rows(
        execute_expand(factor::materialize_rows(input), n, options, ctx_.reads, ctx_.env));
  }

  FactorTable filter(const LP::Filter& n, FactorTable table) {
    // Only the list of leaves shrinks, in its old order: leaves {1, 2, 3} with 2 rejected become
    // {1, 3}. Entries are left alone because other leaves may share them as parents.
    std::vector<uint32_t> kept;
    kept.reserve(table.leaves.size());
    for (const uint32_t leaf : table.leaves) {
      if (is_true(evaluate(n.predicate, leaf_row(table, leaf), ctx_.params))) kept.push_back(leaf);
    }
    table.leaves = std::move(kept);
    return table;
  }

  FactorTable project(const LP::Project& n, FactorFrame& f) {
    if (f.expand_step) {
      // The rows passed are those of the Expand's input, not of the Project's. The result is
      // returned as it comes, so the projection and the DISTINCT must both be done inside that
      // call.
      return FactorTable::from_rows(run_expand_step(*f.expand_step, flat(f), n, std::nullopt,
                                                    ctx_.reads, ctx_.params, ctx_.variables,
                                                    ctx_.env));
    }
    Rows rows = project_rows(flat(f), n.items, n.drop_input_bindings, ctx_.params);
    // Duplicates are removed after projecting: {a: 1, b: 2} and {a: 1, b: 3} projected to a alone
    // become one row.
    return FactorTable::from_rows(n.distinct ? distinct_rows(std::move(rows)) : std::move(rows));
  }

  Rows unwind(const LP::Unwind& n, const Rows& rows) const {
    Rows out = unwind_rows(n, rows, ctx_.params);
    check_row_count(out.size());
    return out;
  }

  // Each left row with each right row, left-major. The right rows' bindings go into one entry
  // under the left leaf, so the right-hand value wins a name both sides bind, as in the row
  // executor (executor_rules.h).
  static FactorTable cross_product(FactorTable left, const FactorTable& right) {
    // The product's size is checked from the two leaf counts before any entry is made for it.
    check_cross_product(left.leaves.size(), right.leaves.size());
    const std::vector<uint32_t> left_leaves = std::move(left.leaves);
    // Cleared before the early return below, so that an empty right side yields no rows instead of
    // the left ones.
    left.leaves.clear();
    if (right.leaves.empty()) return left;
    std::vector<FactorEntry> right_rows;
    right_rows.reserve(right.leaves.size());
    for (const uint32_t leaf : right.leaves) {
      FactorEntry entry;
      // Walks from the leaf up to the root, so the binding nearest the leaf is met first and hides
      // one of the same name higher up. Names are compared by their text, since equal names may be
      // held by different pointers.
      for (std::optional<uint32_t> at = leaf; at; at = right.entries[*at].parent) {
        for (const auto& binding : right.entries[*at].bindings) {
          bool shadowed = false;
          for (const auto& kept : entry.bindings)
            shadowed = shadowed || *kept.second == *binding.second;
          if (!shadowed) entry.bindings.push_back(binding);
        }
      }
      right_rows.push_back(std::move(entry));
    }
    // Left leaves 1 and 2 with right rows r0 and r1 give (1, r0), (1, r1), (2, r0), (2, r1); each
    // pair gets its own entry with a copy of the right row's bindings.
    for (const uint32_t l : left_leaves) {
      for (const FactorEntry& r : right_rows) {
        left.leaves.push_back(left.append(FactorEntry{r.bindings, l}));
      }
    }
    return left;
  }

  // The outer row of a subplan run for `row`: the enclosing outer row with the row inserted.
  Row subplan_outer(const Row& row) const {
    // Works on a copy, so the enclosing outer row is unchanged for the next row, and a nested
    // subplan still sees the bindings from further out.
    Row outer = outer_ != nullptr ? *outer_ : Row{};
    insert_bindings(outer, row);
    return outer;
  }

  Rows run_subplan(const LogicalPlan& subplan, const Row& row,
                   std::optional<uint64_t> budget = std::nullopt) const {
    const Row outer = subplan_outer(row);
    return execute_read_plan(subplan, ctx_, &outer, budget);
  }

  FactorTable semi_apply(const LP::SemiApply& n, Rows rows) const {
    Rows kept;
    for (Row& row : rows) {
      // Only whether the subplan has a row counts: the first one settles it.
      if (run_subplan(*n.right, row, 1).empty() == n.anti) kept.push_back(std::move(row));
    }
    return FactorTable::from_rows(std::move(kept));
  }

  FactorTable apply(const LP::Apply& n, const Rows& rows) const {
    Rows out;
    for (const Row& row : rows) {
      // A left row whose subplan gives nothing adds no row; one whose subplan gives three rows
      // adds three.
      for (const Row& r : run_subplan(*n.right, row)) out.push_back(combine_rows(row, r));
      // Checked after each left row, so a growing result stops at the cap without running the
      // remaining subplans.
      check_row_count(out.size());
    }
    return FactorTable::from_rows(std::move(out));
  }

  FactorTable pattern_list(const LP::PatternList& n, Rows rows) const {
    Rows out;
    for (Row& row : rows) {
      // One row out for each row in: a subplan without rows gives an empty list and does not drop
      // the row.
      RuntimeValue::List values;
      for (const Row& r : run_subplan(*n.subplan, row)) {
        values.push_back(evaluate(n.projection, r, ctx_.params));
      }
      // Set only after the subplan ran on the row as it was; a value already bound to the alias is
      // replaced.
      row.insert_or_assign(n.alias, RuntimeValue::list(std::move(values)));
      out.push_back(std::move(row));
    }
    return FactorTable::from_rows(std::move(out));
  }

  // The context and the outer row are borrowed and must outlive the run.
  const ReadContext& ctx_;
  const Row* outer_;
};

}  // namespace

// With no outer row, an Argument in the plan fails; with one, a MultiwayJoin does.
FactorTable execute_factorized(const LogicalPlan& plan, const ReadContext& context,
                               const Row* outer) {
  return FactorizedRun(context, outer).run(plan);
}

std::vector<Row> execute_factorized_rows(const LogicalPlan& plan, const ReadContext& context) {
  return run_query_step([&] {
    std::vector<Row> rows = factor::materialize_rows(execute_factorized(plan, context));
    // Counts the flattened rows, since these are what the caller receives.
    check_row_count(rows.size());
    return rows;
  });
}

}  // namespace zelkra::query::exec
