// The declarations every expansion of an Expand shares, so that the row Expand
// (expand_operator.h), the factorised Expand (expand_factor.h), the shortest-path search
// (shortest_paths.h), their common steps (expand_traversal.h) and the target views
// (expand_target_view.h) include this header rather than each other: the options of one Expand,
// its hop and memo bounds, the target view of a window of edges and the target label test.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/exec/expand/var_length_range.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {

struct ExpandOptions {
  std::optional<uint64_t> row_limit;  // stop hint
  std::optional<HopRange> range;      // resolved; none for one hop
  bool stub_target = false;           // bind the target as id and labels, unread
  bool distinct_targets = false;      // each target at most once per input row
  uint8_t rel_fetch = 1;              // relationship mode of the plan analysis
  // Bind the target with its identity, labels and these properties alone (the plan reads no
  // more of it); none: the whole node.
  std::optional<std::vector<std::string>> target_projection;
  // A condition on the target alone (one hop, unbound target): an edge to a target that fails it
  // gives no row. Asked once per target node.
  std::function<bool(const RuntimeValue& target)> target_filter;
};

inline constexpr uint32_t kUnboundedExpandHops = 64;
inline constexpr uint64_t kExpandEdgeMemoBudget = 1'000'000;

// The targets of one window of edges (expand_target_view.h says how each form is read).
struct TargetView {
  enum class Form : uint8_t { Screened, Hydrated, Unavailable };
  Form form = Form::Unavailable;
  std::unordered_map<core::NodeId, bool, NodeIdHash> passes;      // Screened
  std::unordered_map<core::NodeId, NodeValue, NodeIdHash> nodes;  // Hydrated
  // Hydrated: every candidate was read, so one missing from `nodes` does not match (it does not
  // exist, or, when `target_projection` was read for one hop, lacks a target label).
  bool complete = false;
};

// Whether `node` carries every one of `labels`.
bool carries_all(const NodeValue& node, const std::vector<std::string>& labels);

}  // namespace zelkra::query::exec
