/*
 * Finds the nodes whose property equals a value computed from each input row, and emits one copy
 * of the row per node found. The unlimited road evaluates the values of all rows first, reads
 * texts and other scalars in one batch each, and deals the answers back by position, so output
 * follows input order. The limited road takes one row at a time, so that it can stop evaluating
 * and reading once its budget is filled. Both fall back to a separate read per value when the
 * batched or index read gives no answer.
 */
#include "zelkra/query/exec/property_value_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::ExecError;
using Lookup = plan::LogicalPlan::NodeByPropertyValue;

std::vector<RuntimeValue> evaluate_values(const std::vector<Row>& rows, const Lookup& n,
                                          const Params& params) {
  std::vector<RuntimeValue> values;
  values.reserve(rows.size());
  run_query_step([&] {
    for (const Row& row : rows) values.push_back(evaluate(n.value, row, params));
  });
  return values;
}

// A null value matches nothing under `=`, so it returns before any read.
std::vector<NodeValue> per_row_read(const GraphReads& reads, const Lookup& n,
                                    const RuntimeValue& value) {
  if (value.is_null()) return {};
  return run_query_step([&] {
    return reads.nodes_by_properties_projected(n.label, {n.property}, {value}, n.projection);
  });
}

// The row is copied for each node because one value can match several; a row without nodes adds
// nothing to `out`, and an existing binding of `variable` is replaced.
void bind_each(std::vector<Row>& out, const Row& row, const std::string& variable,
               std::vector<NodeValue> nodes) {
  for (NodeValue& node : nodes) {
    Row next = row;
    next.insert_or_assign(variable, RuntimeValue::node(std::move(node)));
    out.push_back(std::move(next));
  }
}

// Whether a value goes to the batched read of values other than text: the scalar kinds an
// index keys.
bool batched_by_value(const RuntimeValue& value) {
  switch (value.kind()) {
    case RuntimeValue::Kind::Bool:
    case RuntimeValue::Kind::Integer:
    case RuntimeValue::Kind::Float:
    case RuntimeValue::Kind::Date:
    case RuntimeValue::Kind::DateTime:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Answers come back in the order of `values`, one list each. For "a", 7, null, "b" the texts are
// "a", "b" and the scalars 7; entries 0 and 3 then take text answers 0 and 1, entry 1 takes scalar
// answer 0, and the null gets an empty list from the per-row read.
std::vector<std::vector<NodeValue>> nodes_for_property_values(
    const std::vector<RuntimeValue>& values, const Lookup& n, const GraphReads& reads) {
  std::vector<std::string> texts;
  std::vector<RuntimeValue> scalars;
  for (const RuntimeValue& v : values) {
    if (const std::string* s = v.get_if<std::string>()) {
      texts.push_back(*s);
    } else if (batched_by_value(v)) {
      scalars.push_back(v);
    }
  }
  std::optional<std::vector<std::vector<NodeValue>>> batched;
  if (!texts.empty()) {
    batched = run_query_step([&] {
      return reads.batch_nodes_by_property_projected(n.label, n.property, texts, n.projection);
    });
    // Answers are matched to values by position alone, so a different count would bind nodes to
    // the wrong rows.
    if (batched && batched->size() != texts.size()) {
      throw ExecError::runtime(
          fmt::format("batch property lookup returned {} results for {} values", batched->size(),
                      texts.size()));
    }
  }
  std::optional<std::vector<std::vector<NodeValue>>> by_value;
  if (!scalars.empty()) {
    by_value =
        run_query_step([&] { return reads.batch_nodes_by_values(n.label, n.property, scalars); });
    if (by_value && by_value->size() != scalars.size()) {
      throw ExecError::runtime(
          fmt::format("batch property lookup returned {} results for {} values", by_value->size(),
                      scalars.size()));
    }
  }
  std::vector<std::vector<NodeValue>> found(values.size());
  // One cursor per batch; each must advance under the same test that filled its input list.
  // Repeated values were not merged, so each consumes its own answer.
  size_t next_answer = 0;
  size_t next_value = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    std::vector<NodeValue>& nodes = found[i];
    if (values[i].get_if<std::string>() != nullptr && batched) {
      if (next_answer >= batched->size()) {
        throw ExecError::runtime("batch property lookup result alignment was lost");
      }
      nodes = std::move((*batched)[next_answer++]);
    } else if (by_value && batched_by_value(values[i])) {
      if (next_value >= by_value->size()) {
        throw ExecError::runtime("batch property lookup result alignment was lost");
      }
      nodes = std::move((*by_value)[next_value++]);
    } else {
      nodes = per_row_read(reads, n, values[i]);
    }
    // Every match is kept, also under a unique property: the constraint keeps stored values
    // apart, while `=` meets the integer 1 and the float 1.0 alike.
  }
  return found;
}

std::vector<Row> node_by_property_value(std::vector<Row> rows, const Lookup& n,
                                        const GraphReads& reads, const Params& params) {
  std::vector<std::vector<NodeValue>> found =
      nodes_for_property_values(evaluate_values(rows, n, params), n, reads);
  std::vector<Row> out;
  for (size_t i = 0; i < rows.size(); ++i) bind_each(out, rows[i], n.variable, std::move(found[i]));
  return out;
}

std::vector<Row> index_seek_limited(std::vector<Row> rows, const Lookup& n, const GraphReads& reads,
                                    const Params& params, uint64_t budget) {
  std::vector<Row> out;
  // Capped by the row count, since the budget may be far larger than the input.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(rows.size(), budget)));
  for (const Row& row : rows) {
    if (out.size() >= budget) break;
    const RuntimeValue value = run_query_step([&] { return evaluate(n.value, row, params); });
    // At least 1 here, because a filled budget has already left the loop; the widening below
    // relies on it, as 0 times 4 would not grow.
    const uint64_t want = budget - out.size();
    if (value.is_null()) continue;
    std::optional<core::Value> stored;
    if (const std::string* s = value.get_if<std::string>()) {
      stored = core::Value::str(*s);
    } else {
      stored = runtime_scalar_to_value(value);
    }
    std::optional<std::vector<core::NodeId>> ids;
    if (stored) {
      // The candidate budget grows fourfold while the index neither answers nor reports itself
      // unusable: a want of 10 asks with 10, 40, 160 and so on.
      uint64_t candidates = want;
      for (;;) {
        GraphReads::IndexSeek answer = run_query_step([&] {
          return reads.indexed_node_ids_by_property_value(n.label, n.property, *stored, want,
                                                          candidates);
        });
        if (auto* found = std::get_if<GraphReads::IndexedIds>(&answer)) {
          ids = std::move(found->ids);
          break;
        }
        if (std::holds_alternative<GraphReads::NoUsableIndex>(answer)) break;
        // Saturates instead of overflowing; once the maximum has been tried, `wider` no longer
        // exceeds it and the loop ends with `ids` unset, which leads to the per-row read.
        const uint64_t wider = candidates > UINT64_MAX / 4 ? UINT64_MAX : candidates * 4;
        if (wider <= candidates) break;
        candidates = wider;
        reads.count_widened_lookup();
      }
    }
    std::vector<NodeValue> nodes;
    if (ids) {
      const std::optional<std::string> label =
          n.label.empty() ? std::nullopt : std::optional(n.label);
      for (std::optional<NodeValue>& node :
           run_query_step([&] { return reads.batch_lookup_nodes(label, *ids); })) {
        if (node) nodes.push_back(std::move(*node));
      }
    } else {
      nodes = per_row_read(reads, n, value);
      // The per-row read takes no limit, so its surplus is cut here.
      if (nodes.size() > want) nodes.resize(static_cast<size_t>(want));
    }
    bind_each(out, row, n.variable, std::move(nodes));
  }
  return out;
}

}  // namespace zelkra::query::exec
