/*
 * Recognises two plan shapes that can be answered with less reading, and holds the projection
 * step. The expand step works in two calls: expand_step_shape inspects the plan without reading
 * the graph, then run_expand_step takes its result together with the Expand's input rows. The
 * shape holds pointers into the plan, so the plan must outlive it. ordered_index_top_n checks and
 * reads in one call, and an empty optional means declined, while an empty vector is a real answer.
 */
#include "zelkra/query/exec/read/access_paths.h"

#include <set>
#include <string>
#include <utility>

#include "zelkra/query/exec/expand/expand_operator.h"
#include "zelkra/query/exec/sort_rows.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/values/distinct_rows.h"

namespace zelkra::query::exec {
namespace {

using LP = plan::LogicalPlan;

}  // namespace

std::optional<ExpandStepShape> expand_step_shape(const LP& input,
                                                 const std::vector<plan::ProjectItem>& items,
                                                 std::optional<uint64_t> row_limit,
                                                 const Params& params) {
  const LP* candidate = &input;
  const std::vector<plan::SortKey>* sort_keys = nullptr;
  // Only a TopN with keys, SKIP 0 and no limit is looked through. Any other stays the candidate,
  // fails the Expand test below and declines.
  if (const auto* t = input.as<LP::TopN>()) {
    const uint64_t* skip = t->skip.as_literal();
    const uint64_t* limit = t->limit.as_literal();
    if (skip != nullptr && *skip == 0 && limit != nullptr && *limit == plan::CountValue::kNoLimit &&
        !t->keys.empty()) {
      // A row limit could stop the expansion before it reaches the rows that sort first.
      if (row_limit) return std::nullopt;
      sort_keys = &t->keys;
      candidate = t->input.get();
    }
  }
  const auto* e = candidate->as<LP::Expand>();
  if (e == nullptr || e->optional || e->target_bound ||
      e->shortest_path != plan::ShortestPathKind::None || e->path_variable || !e->var_length) {
    return std::nullopt;
  }
  std::set<std::string> used;
  for (const plan::ProjectItem& item : items) collect_expr_variables(item.expr, used);
  if (sort_keys != nullptr) {
    for (const plan::SortKey& k : *sort_keys) collect_expr_variables(k.expr, used);
  }
  // Items and sort keys together must name the target alone: b.name passes, n.name + b.name and
  // the constant 1 decline.
  if (used.empty() || used.size() != 1 || *used.begin() != e->target) return std::nullopt;
  const std::optional<HopRange> range = resolve_var_length_range(e->var_length, params);
  // 1..3 and 0..2 pass; 2..3 and 1..1 decline.
  if (range->min > 1 || range->max < 2) return std::nullopt;
  return ExpandStepShape{e, sort_keys, *range};
}

std::vector<Row> run_expand_step(const ExpandStepShape& shape, std::vector<Row> input_rows,
                                 const LP::Project& projection, std::optional<uint64_t> row_limit,
                                 const GraphReads& reads, const Params& params,
                                 const PlanVariables& variables, const core::EnvLookup& env) {
  const LP::Expand& e = *shape.expand;
  ExpandOptions options;
  options.row_limit = row_limit;
  options.range = shape.range;
  options.stub_target =
      variables.target_can_be_stub(e.target, std::nullopt, shape.range.max, false);
  options.distinct_targets = true;
  options.rel_fetch = variables.relationship_mode(e.rel_variable, std::nullopt);
  std::vector<Row> rows = execute_expand(std::move(input_rows), e, options, reads, env);
  // Sorting comes before projecting because the keys read the target's binding, which the
  // projection may drop.
  if (shape.sort_keys != nullptr) sort_rows(rows, *shape.sort_keys, params);
  // Still needed after distinct targets: two input rows can reach the same node, and different
  // nodes can project to equal values.
  return distinct_rows(
      project_rows(std::move(rows), projection.items, projection.drop_input_bindings, params));
}

std::optional<std::vector<Row>> ordered_index_top_n(const LP& input,
                                                    const std::vector<plan::SortKey>& keys,
                                                    uint64_t n, const GraphReads& reads) {
  const auto* scan = input.as<LP::NodeScan>();
  // Predicates decline because the index cuts to n ids first; filtering those afterwards could
  // leave fewer than n rows.
  if (keys.size() != 1 || keys[0].descending || scan == nullptr || !scan->label ||
      !scan->predicates.empty()) {
    return std::nullopt;
  }
  const auto* access = keys[0].expr.as<parser::Expr::Property>();
  if (access == nullptr) return std::nullopt;
  const auto* object = access->base->as<parser::Expr::Variable>();
  if (object == nullptr || object->name != scan->variable) return std::nullopt;
  const std::string& name = access->key.name;
  return run_query_step([&]() -> std::optional<std::vector<Row>> {
    const std::optional<std::vector<core::NodeId>> ids =
        reads.ordered_node_ids_by_string_property(*scan->label, name, n);
    if (!ids) return std::nullopt;
    std::vector<Row> out;
    for (std::optional<NodeValue>& node : reads.batch_lookup_nodes(scan->label, *ids)) {
      // One unusable node rejects the whole answer, since skipping it would leave a gap in the
      // first n.
      if (!node) return std::nullopt;
      const auto it = node->properties.find(name);
      if (it == node->properties.end() || it->second.get_if<std::string>() == nullptr) {
        return std::nullopt;
      }
      // The node is moved only after the checks, as `it` points into its properties.
      out.push_back(Row{{scan->variable, RuntimeValue::node(std::move(*node))}});
    }
    return out;
  });
}

Row project_row(const Row& row, const std::vector<plan::ProjectItem>& items,
                bool drop_input_bindings, const Params& params) {
  Row next = drop_input_bindings ? Row{} : row;
  for (const plan::ProjectItem& item : items) {
    // Items read the input row, not `next`, so they cannot see each other's aliases: a AS b, b AS
    // a over {a: 1, b: 2} gives {a: 2, b: 1}.
    next.insert_or_assign(item.alias, evaluate(item.expr, row, params));
  }
  return next;
}

std::vector<Row> project_rows(std::vector<Row> rows, const std::vector<plan::ProjectItem>& items,
                              bool drop_input_bindings, const Params& params) {
  std::vector<Row> out;
  out.reserve(rows.size());
  run_query_step([&] {
    for (const Row& row : rows) out.push_back(project_row(row, items, drop_input_bindings, params));
  });
  return out;
}

}  // namespace zelkra::query::exec
