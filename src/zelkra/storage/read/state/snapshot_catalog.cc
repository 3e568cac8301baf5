#include "zelkra/storage/read/state/snapshot_catalog.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "zelkra/storage/read/snapshot.h"

namespace zelkra::storage {

bool sst_has_label(const catalog::Manifest& manifest, size_t position, std::string_view label) {
  const catalog::SstDescriptor& sst = manifest.ssts[position];
  if (!sst.scope.empty()) return sst.scope == label;
  if (!sst.label_index || sst.label_index->per_label_counts.empty()) return true;
  const std::optional<uint32_t> id = manifest.label_dict.id_of(label);
  if (!id) return false;
  return std::any_of(sst.label_index->per_label_counts.begin(),
                     sst.label_index->per_label_counts.end(),
                     [&](const auto& entry) { return entry.first == *id && entry.second != 0; });
}

void sort_sst_indices_by_id_range(const catalog::Manifest& manifest,
                                  std::vector<size_t>& positions) {
  std::stable_sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
    return manifest.ssts[a].min_key < manifest.ssts[b].min_key;
  });
}

void sort_sst_indices(const catalog::Manifest& manifest, std::vector<size_t>& positions) {
  std::sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
    const uint64_t la = manifest.ssts[a].max_lsn;
    const uint64_t lb = manifest.ssts[b].max_lsn;
    return la != lb ? la > lb : a > b;
  });
}

uint64_t l0_counts_by_scope(const catalog::Manifest& manifest) {
  std::map<std::pair<catalog::SstKind, std::string_view>, uint64_t> counts;
  uint64_t largest = 0;
  for (const catalog::SstDescriptor& sst : manifest.ssts) {
    if (sst.level != 0) continue;
    largest = std::max(largest, ++counts[{sst.kind, sst.scope}]);
  }
  return largest;
}

std::optional<std::vector<size_t>> Snapshot::disjoint_label_ssts() const {
  // Any node entry, live or tombstone, of any label, means a merge; the first one decides.
  if (memtable_cursor().next()) return std::nullopt;
  const catalog::Manifest& m = manifest();
  std::vector<size_t> run;
  for (size_t position : label_sst_indices()) {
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

std::vector<std::string> Snapshot::label_names() const {
  const catalog::Manifest& m = manifest();
  std::set<std::string> names;
  for (const auto& [name, def] : m.schema.labels) names.insert(name);
  names.insert(label_dict().names().begin(), label_dict().names().end());
  for (const catalog::SstDescriptor& sst : m.ssts) {
    if (sst.kind == catalog::SstKind::Nodes && !sst.scope.empty()) names.insert(sst.scope);
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> Snapshot::edge_type_names() const {
  const catalog::Manifest& m = manifest();
  std::set<std::string> names;
  for (const auto& [name, def] : m.schema.edge_types) names.insert(name);
  // Edge keys sort after every node key, so the walk starts at the first edge key.
  for (auto it = memtable().lower_bound(MemKey::edge("", core::NodeId{}, core::NodeId{}));
       it != memtable().end(); ++it) {
    if (const MemKey::Edge* edge = it->first.as_edge()) names.emplace(edge->edge_type);
  }
  for (const catalog::SstDescriptor& sst : m.ssts) {
    if (sst.kind == catalog::SstKind::EdgesFwd || sst.kind == catalog::SstKind::EdgesInv) {
      names.insert(sst.scope);
    }
  }
  return {names.begin(), names.end()};
}

catalog::LabelDef Snapshot::label_def_cloned(std::string_view label) const {
  if (label.empty()) return {};
  const auto& labels = manifest().schema.labels;
  if (auto it = labels.find(std::string(label)); it != labels.end()) return it->second;
  return catalog::LabelDef{std::string(label), {}};
}

}  // namespace zelkra::storage
