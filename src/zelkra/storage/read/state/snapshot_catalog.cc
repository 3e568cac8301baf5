/*
 * Answers questions about a loaded manifest by walking its table list, schema and label dictionary
 * in memory. Positions tie the functions together: node_table_positions produces them,
 * sst_has_label tests one, and the two sorts reorder a list of them in place. Positions are used
 * to index the table list with no bounds check, so they must come from the same manifest that is
 * passed in.
 */
#include "zelkra/storage/read/state/snapshot_catalog.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace zelkra::storage {

bool sst_has_label(const catalog::Manifest& manifest, size_t position, std::string_view label) {
  const catalog::SstDescriptor& sst = manifest.ssts[position];
  if (!sst.scope.empty()) return sst.scope == label;
  // An empty count list is treated like a missing one: it proves nothing about the label, so the
  // table must still be read.
  if (!sst.label_index || sst.label_index->per_label_counts.empty()) return true;
  const std::optional<uint32_t> id = manifest.label_dict.id_of(label);
  // Counts are keyed by label id, so a name without an id can match no entry.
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
    // The position breaks ties, so no two distinct positions compare equal and the result is
    // deterministic. Tables 0, 1, 2 with max_lsn 5, 9, 5 come out as 1, 2, 0.
    return la != lb ? la > lb : a > b;
  });
}

uint64_t l0_counts_by_scope(const catalog::Manifest& manifest) {
  std::map<std::pair<catalog::SstKind, std::string_view>, uint64_t> counts;
  uint64_t largest = 0;
  for (const catalog::SstDescriptor& sst : manifest.ssts) {
    if (sst.level != 0) continue;
    // A new group starts at zero, so its first table counts as 1. The scope views in the keys
    // point into the manifest, which outlives the map.
    largest = std::max(largest, ++counts[{sst.kind, sst.scope}]);
  }
  return largest;
}

std::vector<size_t> node_table_positions(const catalog::Manifest& manifest) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < manifest.ssts.size(); ++i) {
    if (manifest.ssts[i].kind == catalog::SstKind::Nodes) positions.push_back(i);
  }
  return positions;
}

std::vector<std::string> label_names(const catalog::Manifest& manifest,
                                     const catalog::LabelDict& dict) {
  std::set<std::string> names;
  for (const auto& [name, def] : manifest.schema.labels) names.insert(name);
  names.insert(dict.names().begin(), dict.names().end());
  for (const catalog::SstDescriptor& sst : manifest.ssts) {
    if (sst.kind == catalog::SstKind::Nodes && !sst.scope.empty()) names.insert(sst.scope);
  }
  return {names.begin(), names.end()};
}

catalog::LabelDef label_def_cloned(const catalog::Manifest& manifest, std::string_view label) {
  if (label.empty()) return {};
  const auto& labels = manifest.schema.labels;
  if (auto it = labels.find(std::string(label)); it != labels.end()) return it->second;
  return catalog::LabelDef{std::string(label), {}};
}

std::span<const catalog::PropertyDef> label_properties(const catalog::Manifest& manifest,
                                                       std::string_view label) {
  if (label.empty()) return {};
  const auto& labels = manifest.schema.labels;
  // The span points into the manifest's own definition, so it must not outlive the manifest.
  if (auto it = labels.find(std::string(label)); it != labels.end()) return it->second.properties;
  return {};
}

}  // namespace zelkra::storage
