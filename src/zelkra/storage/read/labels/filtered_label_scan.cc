#include <algorithm>
#include <set>

#include "zelkra/storage/read/labels/label_membership_scan.h"
#include "zelkra/storage/read/labels/label_memtable_entries.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_table_scan.h"
#include "zelkra/storage/record/version_merge.h"

namespace zelkra::storage {
namespace {

// The requested names with the predicates' properties: what the tables must materialise.
std::optional<std::vector<std::string>> columns_to_read(
    const std::optional<std::vector<std::string>>& requested,
    std::span<const sst::predicates::PropertyPredicate> predicates) {
  if (!requested) return std::nullopt;
  std::set<std::string> names(requested->begin(), requested->end());
  for (const auto& p : predicates) names.insert(p.property);
  return std::vector<std::string>(names.begin(), names.end());
}

void strip_to(NodeRecord& record, const std::optional<std::vector<std::string>>& requested) {
  if (!requested) return;
  std::erase_if(record.properties, [&](const auto& entry) {
    return std::find(requested->begin(), requested->end(), entry.first) == requested->end();
  });
}

}  // namespace

bool LabelScanReader::merge_bounded(const std::optional<std::string>& label,
                                    const std::optional<std::vector<std::string>>& columns,
                                    std::span<const sst::predicates::PropertyPredicate> predicates,
                                    uint64_t limit, const std::function<void(NodeRecord)>& keep,
                                    std::vector<NodeRecord>& out) const {
  // One cursor per node table in manifest order, so that among equal LSNs the memtable's
  // version, then the first table's, wins as in the whole merge.
  std::vector<NodeTableCursor> tables;
  for (const size_t position : node_tables()) {
    tables.emplace_back(state_, state_.sst_at(position), columns);
  }
  std::optional<LabelMemtableEntries> walk;
  if (label) walk.emplace(state_, *label);
  MemtableCursor memtable = state_.memtable_cursor();
  // The memtable view's next node entry: its id and entry (null at the end).
  core::NodeId pending_id;
  const MemtableEntry* pending = nullptr;
  const auto advance = [&] {
    pending = nullptr;
    if (const std::optional<MemtableItem> item = walk ? walk->next() : memtable.next()) {
      pending_id = item->first->as_node()->id;
      pending = item->second;
    }
  };
  advance();
  std::vector<std::optional<core::NodeId>> last(tables.size());
  while (out.size() < limit) {
    // The smallest id any source holds next.
    std::optional<core::NodeId> id;
    if (pending != nullptr) id = pending_id;
    for (size_t t = 0; t < tables.size(); ++t) {
      const ProjectedTableRow* row = tables[t].peek();
      if (row == nullptr) continue;
      // Rows out of id order cannot be merged as a stream: the whole merge answers.
      if (last[t] && !(*last[t] < row->id)) return false;
      if (!id || row->id < *id) id = row->id;
    }
    if (!id) break;
    VersionCandidate<NodeRecord> newest;
    if (pending != nullptr && pending_id == *id) {
      if (pending->is_tombstone()) {
        newest.offer(pending->lsn, std::nullopt);
      } else {
        newest.offer(pending->lsn, state_.decode_memtable_node(*id, *pending));
      }
      advance();
    } else if (walk) {
      // An entry outside the walk: the node is not of the label in the memtable.
      if (const MemtableEntry* outside = walk->outside_entry(*id)) {
        newest.offer(outside->lsn, std::nullopt);
      }
    }
    for (size_t t = 0; t < tables.size(); ++t) {
      ProjectedTableRow* row = tables[t].peek();
      if (row == nullptr || row->id != *id) continue;
      newest.offer(row->lsn, std::move(row->record));
      last[t] = row->id;
      tables[t].pop();
    }
    std::optional<NodeRecord> record = newest.take_live();
    if (!record) continue;
    if (!sst::predicates::matches_properties(record->properties, predicates)) continue;
    keep(std::move(*record));
  }
  return true;
}

std::vector<NodeRecord> LabelScanReader::scan_filtered(
    const std::optional<std::string>& label,
    const std::optional<std::vector<std::string>>& requested,
    std::span<const sst::predicates::PropertyPredicate> predicates, uint64_t limit,
    const std::function<bool(const NodeRecord&)>& accept) const {
  const SnapshotState& snapshot = state_;
  std::vector<NodeRecord> out;
  if (limit == 0) return out;
  const std::optional<std::vector<std::string>> columns = columns_to_read(requested, predicates);
  const auto keep = [&](NodeRecord record) {
    if (out.size() >= limit) return;
    if (label && record.labels.count(*label) == 0) return;
    if (accept && !accept(record)) return;
    strip_to(record, requested);
    out.push_back(std::move(record));
  };

  const std::optional<std::vector<size_t>> disjoint = disjoint_tables();
  if (!disjoint) {
    if (merge_bounded(label, columns, predicates, limit, keep, out)) return out;
    out.clear();
    for (NodeRecord& record : scan(label, columns, predicates)) {
      keep(std::move(record));
      if (out.size() >= limit) break;
    }
    return out;
  }
  if (label) {
    if (std::optional<std::vector<NodeRecord>> records =
            label_membership_scan(snapshot, *label, *disjoint, predicates, columns, limit)) {
      const size_t answered = records->size();
      for (NodeRecord& record : *records) keep(std::move(record));
      // Complete unless `accept` dropped rows of an answer cut at the limit.
      if (out.size() >= limit || answered < limit) return out;
      out.clear();
    }
  }
  // One table after another in key order; every node has one version, in one table.
  for (const size_t position : *disjoint) {
    if (label && !sst_has_label(snapshot.manifest(), position, *label)) continue;
    read_node_table_rows(snapshot, snapshot.manifest().ssts.at(position), columns, predicates,
                         [&](const core::NodeId&, uint64_t, std::optional<NodeRecord> record) {
                           if (record) keep(std::move(*record));
                         });
    if (out.size() >= limit) break;
  }
  return out;
}

}  // namespace zelkra::storage
