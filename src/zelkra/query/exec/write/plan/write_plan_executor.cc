#include "zelkra/query/exec/write/plan/write_plan_executor.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/exec/read/access_paths.h"
#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/exec/row_joins.h"
#include "zelkra/query/exec/sort_rows.h"
#include "zelkra/query/exec/write/correlated_set.h"
#include "zelkra/query/exec/write/create_pattern.h"
#include "zelkra/query/exec/write/delete_entities.h"
#include "zelkra/query/exec/write/merge/batch_merge.h"
#include "zelkra/query/exec/write/merge/merge_rows.h"
#include "zelkra/query/exec/write/plan/write_plan_reads.h"
#include "zelkra/query/exec/write/remove_items.h"
#include "zelkra/query/exec/write/set_items.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/expr/values/distinct_rows.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {
namespace {

using plan::ExecError;
using plan::LogicalPlan;
using Rows = std::vector<Row>;
using LP = LogicalPlan;
using plan::PlanBox;

class WritePlanRun {
 public:
  WritePlanRun(const WriteContext& context, const PlanVariables& variables)
      : context_(context), variables_(variables) {}

  Rows run(const LogicalPlan& plan, bool rows_wanted) {
    // The element row of the FOREACH body being run.
    if (plan.as<LP::Argument>() != nullptr && argument_ != nullptr) {
      return finish({*argument_}, rows_wanted);
    }
    if (!plan.contains_write()) return finish(read_plan(plan), rows_wanted);
    if (!rows_wanted && run_as_batch(plan)) return {};
    if (const auto* n = plan.as<LP::Create>()) return create(*n, rows_wanted);
    if (const auto* n = plan.as<LP::Set>()) return set(*n, rows_wanted);
    if (const auto* n = plan.as<LP::Remove>()) return remove(*n, rows_wanted);
    if (const auto* n = plan.as<LP::Delete>()) return remove_entities(*n, rows_wanted);
    if (const auto* n = plan.as<LP::Foreach>()) return foreach (*n, rows_wanted);
    if (const auto* n = plan.as<LP::Merge>()) {
      return merge_rows(*n, run(*n->input, true), context_, rows_wanted);
    }
    if (const auto* n = plan.as<LP::DiscardResult>()) {
      run(*n->input, false);
      return {};
    }
    if (const auto* n = plan.as<LP::Filter>()) {
      Rows out;
      for (Row& row : run(*n->input, true)) {
        const RuntimeValue keep = evaluate(n->predicate, row, context_.params);
        const bool* b = keep.get_if<bool>();
        if (b != nullptr && *b) out.push_back(std::move(row));
      }
      return finish(std::move(out), rows_wanted);
    }
    if (const auto* n = plan.as<LP::Project>()) {
      Rows out =
          project_rows(run(*n->input, true), n->items, n->drop_input_bindings, context_.params);
      if (n->distinct && rows_wanted) out = distinct_rows(std::move(out));
      return finish(std::move(out), rows_wanted);
    }
    if (const auto* n = plan.as<LP::Aggregate>()) {
      return finish(
          aggregate_rows(run(*n->input, true), n->group_keys, n->aggregates, context_.params),
          rows_wanted);
    }
    if (const auto* n = plan.as<LP::TopN>()) {
      // SKIP and LIMIT are resolved before the input runs.
      const uint64_t skip = resolve_count_parameter(n->skip.value, context_.params, "SKIP");
      const uint64_t limit = resolve_count_parameter(n->limit.value, context_.params, "LIMIT");
      return finish(order_and_cut(run(*n->input, true), n->keys, context_.params, skip, limit),
                    rows_wanted);
    }
    if (const auto* n = plan.as<LP::Distinct>()) {
      Rows in = run(*n->input, rows_wanted);
      return rows_wanted ? distinct_rows(std::move(in)) : Rows{};
    }
    if (const auto* n = plan.as<LP::Unwind>()) return finish(unwind(*n), rows_wanted);
    if (const auto* n = plan.as<LP::CrossProduct>()) {
      Rows left = run(*n->left, rows_wanted);
      Rows right = run(*n->right, rows_wanted);
      if (!rows_wanted) return {};
      check_cross_product(left.size(), right.size());
      return cross_product(std::move(left), std::move(right));
    }
    if (const auto* n = plan.as<LP::Union>()) {
      Rows out = run(*n->left, rows_wanted);
      for (Row& row : run(*n->right, rows_wanted)) out.push_back(std::move(row));
      if (!rows_wanted) return {};
      return n->all ? std::move(out) : distinct_rows(std::move(out));
    }
    if (auto rows = correlated_read(plan, rows_wanted)) return std::move(*rows);
    throw ExecError::runtime(fmt::format("{} is not supported in write queries yet", plan.name()));
  }

 private:
  static Rows finish(Rows rows, bool rows_wanted) { return rows_wanted ? std::move(rows) : Rows{}; }

  // The chunked forms of SET and MERGE over an UNWIND of a list parameter (correlated_set.h,
  // batch_merge.h), for a statement that wants no rows; false when they decline, having written
  // nothing.
  bool run_as_batch(const LogicalPlan& plan) {
    static const std::vector<plan::SetItem> kNoItems;
    if (const auto* n = plan.as<LP::Set>()) {
      if (correlated_set_chunks(n->items, *n->input, context_)) return true;
      const auto* merge = n->input->as<LP::Merge>();
      return merge != nullptr && batch_merge_lookup(merge->parts, merge->on_match, merge->on_create,
                                                    n->items, *merge->input, context_);
    }
    if (const auto* n = plan.as<LP::Merge>()) {
      return batch_merge_lookup(n->parts, n->on_match, n->on_create, kNoItems, *n->input, context_);
    }
    return false;
  }

  // A subtree without writes, read with the writes staged so far.
  Rows read_plan(const LogicalPlan& plan) const {
    const std::unique_ptr<storage::Snapshot> snapshot = context_.writer.snapshot_with_staged();
    const WritePlanGraphReads reads(*snapshot, context_.writer);
    return execute_read_plan(plan, {reads, context_.params, variables_});
  }

  Rows create(const LP::Create& n, bool rows_wanted) {
    Rows in = run(*n.input, true);
    Rows out;
    if (rows_wanted) out.reserve(in.size());
    for (Row& row : in) {
      // Before the row's first write, so that a row is written wholly or not at all.
      check_query_limits();
      Row created = execute_create(n.parts, std::move(row), context_);
      if (rows_wanted) out.push_back(std::move(created));
    }
    return out;
  }

  // A read operator over an input with writes (an Expand, an optional match or an existence
  // test after a SET, say): the input runs here, then the operator runs in the read executor
  // once per input row, its input replaced by an Argument that yields that row, over one
  // snapshot that includes what the input staged. None for an operator that has a write
  // elsewhere than in its input (or left side).
  std::optional<Rows> correlated_read(const LogicalPlan& plan, bool rows_wanted) {
    LogicalPlan step = plan.clone();
    const PlanBox* written = nullptr;
    PlanBox taken;
    std::visit(
        [&](auto& op) {
          if constexpr (requires { op.input; }) {
            if constexpr (std::is_same_v<std::decay_t<decltype(op.input)>, PlanBox>) {
              taken = std::exchange(op.input, plan::box(LP::Argument{}));
              written = &taken;
            }
          } else if constexpr (requires { op.left; }) {
            if constexpr (std::is_same_v<std::decay_t<decltype(op.left)>, PlanBox>) {
              taken = std::exchange(op.left, plan::box(LP::Argument{}));
              written = &taken;
            }
          }
        },
        step.node);
    if (written == nullptr || step.contains_write()) return std::nullopt;
    Rows in = run(**written, true);
    const std::unique_ptr<storage::Snapshot> snapshot = context_.writer.snapshot_with_staged();
    const WritePlanGraphReads reads(*snapshot, context_.writer);
    const ReadContext read_context{reads, context_.params, variables_};
    Rows out;
    for (const Row& row : in) {
      check_query_limits();
      for (Row& next : execute_read_plan(step, read_context, &row)) {
        if (rows_wanted) out.push_back(std::move(next));
      }
    }
    return out;
  }

  // Runs `input`, then `step` on each of its rows (the limits checked before each), keeping
  // the stepped rows when the caller wants rows.
  template <typename Step>
  Rows map_rows(const LogicalPlan& input, bool rows_wanted, Step step) {
    Rows in = run(input, true);
    Rows out;
    if (rows_wanted) out.reserve(in.size());
    for (Row& row : in) {
      check_query_limits();
      Row next = step(std::move(row));
      if (rows_wanted) out.push_back(std::move(next));
    }
    return out;
  }

  Rows set(const LP::Set& n, bool rows_wanted) {
    return map_rows(*n.input, rows_wanted, [&](Row row) {
      for (const plan::SetItem& item : n.items) {
        row = execute_set_item(item, std::move(row), context_);
      }
      return row;
    });
  }

  Rows remove(const LP::Remove& n, bool rows_wanted) {
    return map_rows(*n.input, rows_wanted,
                    [&](Row row) { return execute_remove(n.items, std::move(row), context_); });
  }

  Rows remove_entities(const LP::Delete& n, bool rows_wanted) {
    Rows in = run(*n.input, true);
    for (const Row& row : in) {
      check_query_limits();
      execute_delete(n.expressions, row, context_, n.detach);
    }
    return finish(std::move(in), rows_wanted);
  }

  // The body runs once per element on a copy of the row with the loop variable bound; the
  // bindings of the outer row that the body changed (a node it set, say) carry over to the
  // next element, while the row after the clause is the input row.
  Rows foreach (const LP::Foreach& n, bool rows_wanted) {
    Rows in = run(*n.input, true);
    for (const Row& row : in) {
      check_query_limits();
      RuntimeValue list = evaluate(n.list, row, context_.params);
      if (list.is_null()) continue;
      auto* items = std::get_if<RuntimeValue::List>(&list.data());
      if (items == nullptr) {
        throw ExecError::runtime(
            fmt::format("FOREACH requires a list; got {}", RuntimeValue::type_name(list)));
      }
      Row working = row;
      for (RuntimeValue& item : *items) {
        check_query_limits();
        Row element = working;
        element.insert_or_assign(n.variable, std::move(item));
        const Row* outer = argument_;
        argument_ = &element;
        Rows body;
        try {
          body = run(*n.body, true);
        } catch (...) {
          argument_ = outer;
          throw;
        }
        argument_ = outer;
        if (body.empty()) continue;
        Row& last = body.back();
        for (auto& [name, value] : working) {
          if (name == n.variable) continue;
          const auto found = last.find(name);
          if (found != last.end()) value = std::move(found->second);
        }
      }
    }
    return finish(std::move(in), rows_wanted);
  }

  Rows unwind(const LP::Unwind& n) {
    Rows out;
    LoopLimitCheck limits;
    for (const Row& row : run(*n.input, true)) {
      check_query_limits();
      RuntimeValue list = evaluate(n.list, row, context_.params);
      if (list.is_null()) continue;
      auto* items = std::get_if<RuntimeValue::List>(&list.data());
      if (items == nullptr) {
        throw ExecError::runtime(
            fmt::format("UNWIND requires a list; got {}", RuntimeValue::type_name(list)));
      }
      for (RuntimeValue& item : *items) {
        limits.before_item();
        Row next = row;
        next.insert_or_assign(n.alias, std::move(item));
        out.push_back(std::move(next));
      }
    }
    return out;
  }

  const WriteContext& context_;
  const PlanVariables& variables_;
  const Row* argument_ = nullptr;
};

}  // namespace

std::vector<Row> execute_write(const LogicalPlan& plan, const WriteContext& context,
                               const PlanVariables& variables, bool rows_wanted) {
  return run_query_step([&] { return WritePlanRun(context, variables).run(plan, rows_wanted); });
}

}  // namespace zelkra::query::exec::write
