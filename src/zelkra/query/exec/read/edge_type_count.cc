#include "zelkra/query/exec/read/edge_type_count.h"

#include <algorithm>
#include <span>

#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/query/exec/expand/expand_target_view.h"
#include "zelkra/query/exec/read/node_ordinal_index.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"

namespace zelkra::query::exec {
namespace {

// Ends screened per batch: each batch costs a pass over the label side-cars' pages.
constexpr size_t kScreenBatch = size_t{1} << 16;

// One flag per id of `ids` (ascending, distinct): whether the node is stored.
std::vector<bool> stored_flags(const GraphReads& reads, std::span<const core::NodeId> ids,
                               const core::EnvLookup& env) {
  std::vector<bool> stored(ids.size(), false);
  const std::vector<std::string> no_labels;
  for (size_t first = 0; first < ids.size(); first += kScreenBatch) {
    check_query_limits();
    const size_t end = std::min(ids.size(), first + kScreenBatch);
    const std::vector<core::NodeId> batch(ids.begin() + first, ids.begin() + end);
    const TargetView view = run_query_step(
        [&] { return expand_target_view(reads, no_labels, batch, true, false, env); });
    for (size_t i = first; i < end; ++i) {
      const auto it = view.passes.find(ids[i]);
      stored[i] = it != view.passes.end() && it->second;
    }
  }
  return stored;
}

std::vector<core::NodeId> sorted_distinct(std::vector<core::NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The relationships of one type from the sources `nodes` (ascending) to `partners(i)`, each
// end screened.
template <class PartnersOf>
uint64_t count_screened(const GraphReads& reads, std::span<const core::NodeId> nodes,
                        PartnersOf&& partners_of, std::vector<core::NodeId> ends,
                        const core::EnvLookup& env) {
  ends.insert(ends.end(), nodes.begin(), nodes.end());
  const std::vector<core::NodeId> ids = sorted_distinct(std::move(ends));
  const std::vector<bool> stored = stored_flags(reads, ids, env);
  const NodeOrdinalIndex places(ids);
  const auto is_stored = [&](const core::NodeId& id) {
    const std::optional<uint32_t> at = places.find(id);
    return at && stored[*at];
  };
  uint64_t total = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i % kScreenBatch == 0) check_query_limits();
    if (!is_stored(nodes[i])) continue;
    for (const core::NodeId& p : partners_of(i)) total = core::saturating_add(total, is_stored(p));
  }
  return total;
}

uint64_t joined_edges_of_type(const GraphReads& reads, const std::string& type,
                              const core::EnvLookup& env) {
  const std::shared_ptr<const PartnerTable> table =
      run_query_step([&] { return reads.partner_table(type, false); });
  if (table) {
    std::vector<core::NodeId> ends =
        table->has_distinct
            ? std::vector<core::NodeId>(table->distinct.begin(), table->distinct.end())
            : std::vector<core::NodeId>(table->partners.begin(), table->partners.end());
    return count_screened(
        reads, table->nodes,
        [&](size_t i) {
          return table->partners.subspan(table->offsets[i],
                                         table->offsets[i + 1] - table->offsets[i]);
        },
        std::move(ends), env);
  }
  // Without a table: the partners of every stored node (read without properties), node by node.
  const std::vector<NodeValue> nodes = run_query_step(
      [&] { return reads.scan_nodes_projected(std::nullopt, {}, std::vector<std::string>{}); });
  std::vector<core::NodeId> sources;
  std::vector<PartnerList> lists;
  std::vector<core::NodeId> ends;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i % kScreenBatch == 0) check_query_limits();
    const NodeValue& node = nodes[i];
    PartnerList list = run_query_step([&] { return reads.sorted_partners(node.id, type, false); });
    if (list->empty()) continue;
    sources.push_back(node.id);
    ends.insert(ends.end(), list->begin(), list->end());
    lists.push_back(std::move(list));
  }
  // Scanned nodes are stored; sources are screened anyway (cheaply) to share one walk.
  std::vector<size_t> order(sources.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return sources[a] < sources[b]; });
  std::vector<core::NodeId> ascending(order.size());
  for (size_t i = 0; i < order.size(); ++i) ascending[i] = sources[order[i]];
  return count_screened(
      reads, ascending, [&](size_t i) { return std::span<const core::NodeId>(*lists[order[i]]); },
      std::move(ends), env);
}

}  // namespace

uint64_t count_joined_edges(const GraphReads& reads, const std::vector<std::string>& types,
                            const core::EnvLookup& env) {
  uint64_t total = 0;
  for (const std::string& type : types) {
    total = core::saturating_add(total, joined_edges_of_type(reads, type, env));
  }
  return total;
}

}  // namespace zelkra::query::exec
