#include "zelkra/query/exec/read/column_filtered_scan.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/columnar/cell_predicates.h"
#include "zelkra/query/exec/columnar/scan_cells.h"

namespace zelkra::query::exec {

namespace {

constexpr std::string_view kFilteredEveryNodeEvent = "ColumnFilteredScan.every_node";

std::optional<std::vector<NodeValue>> declined() {
  core::profile::record("ColumnFilteredScan.declined", 0);
  return std::nullopt;
}

// The ids of `label`'s nodes that pass, in id order, and how many nodes were read; none when
// the column road declines. With `owner`, a node counts (is read and tested) only where
// `owner(its labels)` is true. Without `owner`, the scan may test the cells first and read the
// ids and labels of the rows that pass only; the rows it tested (of any label, live or not)
// then count as read too.
struct Passed {
  std::vector<core::NodeId> ids;
  size_t scanned = 0;
};

std::optional<Passed> passing_ids(
    const GraphReads& reads, const std::string* label, const std::vector<std::string>& properties,
    const cells::CellPredicates& selection, const std::vector<plan::PropertyPredicate>* predicates,
    const std::function<bool(const std::vector<std::string>*)>& owner = nullptr) {
  // Parts may be visited side by side; each keeps its own ids, joined in part order below.
  std::mutex mutex;
  std::map<size_t, std::vector<core::NodeId>> passed;
  size_t scanned = 0;
  std::atomic<size_t> tested = 0;
  LabelColumnsFilter first;
  if (!owner) {
    // The same test first, on the cells alone.
    first = [&](const LabelColumns& batch, std::vector<uint32_t>& selected) {
      tested += selected.size();
      selection.select(batch, selected);
    };
  }
  const LabelColumnsVisitor visit = [&](size_t part, const LabelColumns& batch) {
    std::vector<uint32_t> selected;
    selected.reserve(batch.rows.size());
    for (uint32_t k = 0; k < batch.rows.size(); ++k) {
      if (!owner || owner(batch.labels[k])) selected.push_back(k);
    }
    const size_t read = selected.size();
    selection.select(batch, selected);
    const std::lock_guard lock(mutex);
    scanned += read;
    std::vector<core::NodeId>& ids = passed[part];
    for (const uint32_t k : selected) ids.push_back(batch.ids[k]);
    return true;
  };
  // Where the test runs first, rows whose page bounds show they cannot pass are left out and
  // counted as tested (with `owner`, every row's labels are read: nothing is left out).
  ScanScreen screen{owner ? nullptr : predicates};
  // `label` null: one scan of every node. The filter reads every column it is handed.
  const bool answered =
      label != nullptr
          ? reads.scan_label_columns(*label, properties, true, visit, first, {}, &screen)
          : reads.scan_every_node_columns(properties, true, visit, first, {}, &screen);
  if (!answered) return std::nullopt;
  Passed out;
  out.scanned = scanned + tested + screen.skipped.load();
  for (auto& [part, part_ids] : passed) {
    out.ids.insert(out.ids.end(), part_ids.begin(), part_ids.end());
  }
  return out;
}

// The nodes of the ids that passed (the first `limit`), looked up in one batch; none where too
// many passed or a lookup misses.
std::optional<std::vector<NodeValue>> looked_up(const GraphReads& reads,
                                                const std::optional<std::string>& label,
                                                std::vector<core::NodeId> ids, size_t scanned,
                                                std::optional<uint64_t> limit) {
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

}  // namespace

std::optional<std::vector<NodeValue>> column_filtered_scan(
    const GraphReads& reads, const std::string& label,
    const std::vector<plan::PropertyPredicate>& predicates, std::optional<uint64_t> limit) {
  const std::vector<std::string> properties = cells::predicate_properties(predicates);
  const cells::CellPredicates selection(predicates, properties);
  std::optional<Passed> passed = passing_ids(reads, &label, properties, selection, &predicates);
  if (!passed) return declined();
  return looked_up(reads, label, std::move(passed->ids), passed->scanned, limit);
}

std::optional<std::vector<NodeValue>> column_filtered_scan_every_label(
    const GraphReads& reads, const std::vector<plan::PropertyPredicate>& predicates,
    std::optional<uint64_t> limit) {
  const std::vector<std::string> properties = cells::predicate_properties(predicates);
  const cells::CellPredicates selection(predicates, properties);
  if (columnar::every_node_scan_on()) {
    // One scan of every node: each node is read once whatever its labels, so the cells can be
    // tested before any row's labels are read.
    if (std::optional<Passed> passed =
            passing_ids(reads, nullptr, properties, selection, &predicates)) {
      core::profile::record(kFilteredEveryNodeEvent, 0);
      return looked_up(reads, std::nullopt, std::move(passed->ids), passed->scanned, limit);
    }
  }
  const std::vector<std::string> names = reads.label_names();
  if (names.empty()) return declined();
  std::vector<core::NodeId> ids;
  size_t scanned = 0;
  for (const std::string& label : names) {
    // A node of several labels is read in the scan of the least of them only.
    const auto owner = [&](const std::vector<std::string>* labels) {
      return labels == nullptr || labels->size() <= 1 ||
             *std::min_element(labels->begin(), labels->end()) == label;
    };
    std::optional<Passed> passed =
        passing_ids(reads, &label, properties, selection, nullptr, owner);
    if (!passed) return declined();
    ids.insert(ids.end(), passed->ids.begin(), passed->ids.end());
    scanned += passed->scanned;
  }
  // Nodes without a label: in no label's columns.
  if (scanned != reads.count_nodes(std::nullopt)) return declined();
  std::sort(ids.begin(), ids.end());
  return looked_up(reads, std::nullopt, std::move(ids), scanned, limit);
}

}  // namespace zelkra::query::exec
