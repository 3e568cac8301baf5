// LabelScanReader::scan: the label-membership road over disjoint tables, else the merge of the
// memtable view and every node table into one version map, then the final pass.
#include "zelkra/storage/read/labels/label_scan_reader.h"

#include <algorithm>
#include <set>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/read/labels/label_membership_scan.h"
#include "zelkra/storage/read/labels/label_memtable_entries.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/tables/node_table_scan.h"
#include "zelkra/storage/record/version_merge.h"

namespace zelkra::storage {

namespace {

using sst::predicates::PropertyPredicate;

// The properties SST reads must materialise under a projection: its names and those the
// predicates test, sorted by bytes, without repeats.
std::optional<std::vector<std::string>> needed_names(
    const std::optional<std::vector<std::string>>& projection,
    std::span<const PropertyPredicate> predicates) {
  if (!projection) return std::nullopt;
  std::set<std::string> names(projection->begin(), projection->end());
  for (const PropertyPredicate& p : predicates) names.insert(p.property);
  return std::vector<std::string>(names.begin(), names.end());
}

// A batch lookup per node costs many times a row of a table read in order, so the membership
// road answers only a label that holds at most this share of the rows of the tables that may
// hold it.
constexpr uint64_t kMembershipRowsPerPosting = 32;

// Whether the label-membership road is worth asking for `label` over the disjoint run: the
// label's postings (the tables' label counts) are few against the rows read in order. A table
// that may hold the label without counts leaves the choice to the road (which then declines).
bool membership_pays(const catalog::Manifest& manifest, std::string_view label,
                     std::span<const size_t> disjoint) {
  const std::optional<uint32_t> id = manifest.label_dict.id_of(label);
  uint64_t rows = 0, postings = 0;
  for (const size_t position : disjoint) {
    if (!sst_has_label(manifest, position, label)) continue;
    const catalog::SstDescriptor& sst = manifest.ssts[position];
    if (!sst.label_index || !id) return true;
    rows += sst.row_count;
    for (const auto& [label_id, count] : sst.label_index->per_label_counts) {
      if (label_id == *id) postings += count;
    }
  }
  return postings <= rows / kMembershipRowsPerPosting;
}

}  // namespace

std::vector<NodeRecord> LabelScanReader::scan(
    const std::optional<std::string>& label,
    const std::optional<std::vector<std::string>>& projection,
    std::span<const PropertyPredicate> predicates) const {
  if (label) {
    if (const std::optional<std::vector<size_t>> disjoint = disjoint_tables()) {
      if (std::optional<std::vector<NodeRecord>> records =
              label_membership_scan(state_, *label, *disjoint, predicates, projection)) {
        return std::move(*records);
      }
    }
  }
  return scan_merged(label, projection, predicates);
}

std::vector<NodeRecord> LabelScanReader::scan_in_order(
    const std::optional<std::string>& label,
    const std::optional<std::vector<std::string>>& projection,
    std::span<const PropertyPredicate> predicates) const {
  if (label) {
    const std::optional<std::vector<size_t>> disjoint = disjoint_tables();
    if (disjoint && membership_pays(state_.manifest(), *label, *disjoint)) {
      if (std::optional<std::vector<NodeRecord>> records =
              label_membership_scan(state_, *label, *disjoint, predicates, projection)) {
        return std::move(*records);
      }
    }
  }
  return scan_merged(label, projection, predicates);
}

std::vector<NodeRecord> LabelScanReader::scan_merged(
    const std::optional<std::string>& label,
    const std::optional<std::vector<std::string>>& projection,
    std::span<const PropertyPredicate> predicates) const {
  const std::optional<std::vector<size_t>> disjoint = disjoint_tables();
  const std::optional<std::vector<std::string>> needed = needed_names(projection, predicates);

  VersionMap<core::NodeId, NodeRecord> versions;
  // A label's scan decodes only the memtable entries that may be of the label; the others are
  // settled against the table rows in the final pass.
  std::optional<LabelMemtableEntries> walk;
  if (label) walk.emplace(state_, *label);
  MemtableCursor cursor = state_.memtable_cursor();
  while (std::optional<MemtableItem> item = walk ? walk->next() : cursor.next()) {
    const core::NodeId id = item->first->as_node()->id;
    const MemtableEntry& entry = *item->second;
    if (entry.is_tombstone()) {
      versions.offer(id, entry.lsn, std::nullopt);
    } else {
      versions.offer(id, entry.lsn, state_.decode_memtable_node(id, entry));
    }
  }

  // Over the disjoint run every node has one version, so the tables are read in key order (the
  // map stays sorted) and the predicates can drop rows while they are decoded. Otherwise in
  // manifest order, so that equal LSNs settle as in the lookups.
  const std::vector<size_t> tables = disjoint ? *disjoint : node_tables();
  const std::span<const PropertyPredicate> pushed =
      disjoint ? predicates : std::span<const PropertyPredicate>{};
  const auto offer = [&](const core::NodeId& id, uint64_t lsn, std::optional<NodeRecord> record) {
    versions.offer(id, lsn, std::move(record));
  };
  for (const size_t position : tables) {
    const catalog::SstDescriptor& sst = state_.sst_at(position);
    if (needed) {
      if (std::optional<std::vector<ProjectedTableRow>> rows =
              projected_node_scan(state_, sst, *needed)) {
        for (ProjectedTableRow& row : *rows) offer(row.id, row.lsn, std::move(row.record));
        continue;
      }
    }
    read_node_table_rows(state_, sst, needed, pushed, offer);
  }

  std::optional<std::set<std::string, std::less<>>> kept;
  if (projection) kept.emplace(projection->begin(), projection->end());
  std::vector<NodeRecord> records;
  versions.for_each_live([&](const core::NodeId& id, NodeRecord& record) {
    if (label && !record.labels.contains(*label)) return;
    if (walk && walk->committed_stands_over(id, record.lsn)) return;
    if (!sst::predicates::matches_properties(record.properties, predicates)) return;
    if (kept) {
      std::erase_if(record.properties,
                    [&](const auto& property) { return !kept->contains(property.first); });
    }
    records.push_back(std::move(record));
  });
  return records;
}

std::vector<FlatNodeRecord> LabelScanReader::scan_tables_flat(const std::string& label) const {
  std::vector<NodeRecord> records = scan(label);
  std::vector<FlatNodeRecord> flat;
  flat.reserve(records.size());
  for (NodeRecord& record : records) {
    core::PropertyList properties;
    properties.reserve(record.properties.size());
    for (auto& [name, value] : record.properties) properties.emplace_back(name, std::move(value));
    flat.push_back(FlatNodeRecord{record.id, std::move(record.labels), std::move(properties),
                                  record.lsn, record.schema_version});
  }
  return flat;
}

std::optional<std::vector<size_t>> LabelScanReader::disjoint_tables() const {
  // Any node entry, live or tombstone, of any label, means a merge; the first one decides.
  if (state_.memtable_cursor().next()) return std::nullopt;
  return disjoint_table_run();
}

std::optional<std::vector<size_t>> LabelScanReader::disjoint_table_run() const {
  const catalog::Manifest& m = state_.manifest();
  std::vector<size_t> run;
  for (size_t position : node_tables()) {
    if (m.ssts[position].row_count != 0) run.push_back(position);
  }
  for (size_t position : run) {
    if (m.ssts[position].min_key > m.ssts[position].max_key) return std::nullopt;
  }
  if (run.size() >= 2) sort_sst_indices_by_id_range(m, run);
  for (size_t i = 1; i < run.size(); ++i) {
    if (m.ssts[run[i - 1]].max_key >= m.ssts[run[i]].min_key) return std::nullopt;
  }
  return run;
}

std::vector<std::string> LabelScanReader::names() const {
  return label_names(state_.manifest(), state_.label_dict());
}

}  // namespace zelkra::storage
