#include "zelkra/query/exec/read/column_filtered_scan.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/read/cell_predicates.h"

namespace zelkra::query::exec {

namespace {

std::vector<std::string> predicate_properties(
    const std::vector<plan::PropertyPredicate>& predicates) {
  std::vector<std::string> names;
  for (const plan::PropertyPredicate& p : predicates) {
    if (std::find(names.begin(), names.end(), p.property) == names.end()) {
      names.push_back(p.property);
    }
  }
  return names;
}

std::optional<std::vector<NodeValue>> declined() {
  core::profile::record("ColumnFilteredScan.declined", 0);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<NodeValue>> column_filtered_scan(
    const GraphReads& reads, const std::string& label,
    const std::vector<plan::PropertyPredicate>& predicates, std::optional<uint64_t> limit) {
  const std::vector<std::string> properties = predicate_properties(predicates);
  const cells::CellPredicates selection(predicates, properties);
  // Parts may be visited side by side; each keeps its own ids, joined in part order below.
  std::mutex mutex;
  std::map<size_t, std::vector<core::NodeId>> passed;
  size_t scanned = 0;
  const bool answered = reads.scan_label_columns(
      label, properties, true, [&](size_t part, const LabelColumns& batch) {
        std::vector<uint32_t> selected(batch.rows.size());
        std::iota(selected.begin(), selected.end(), 0u);
        selection.select(batch, selected);
        const std::lock_guard lock(mutex);
        scanned += batch.rows.size();
        std::vector<core::NodeId>& ids = passed[part];
        for (const uint32_t k : selected) ids.push_back(batch.ids[k]);
        return true;
      });
  if (!answered) return declined();
  std::vector<core::NodeId> ids;
  for (auto& [part, part_ids] : passed) ids.insert(ids.end(), part_ids.begin(), part_ids.end());
  if (limit && ids.size() > *limit) ids.resize(*limit);
  if (ids.size() * kLookupShare > scanned) return declined();
  std::vector<NodeValue> out;
  out.reserve(ids.size());
  for (std::optional<NodeValue>& node : reads.batch_lookup_nodes(label, ids)) {
    // The scan saw each node live in the same snapshot; a lookup that misses one means the two
    // reads disagree, and the record scan is the authority.
    if (!node) return declined();
    out.push_back(std::move(*node));
  }
  core::profile::record("ColumnFilteredScan.answer", 0);
  return out;
}

}  // namespace zelkra::query::exec
