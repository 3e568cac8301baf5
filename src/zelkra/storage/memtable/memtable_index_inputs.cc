#include "zelkra/storage/memtable/memtable_index_inputs.h"

#include <fmt/format.h>

#include "zelkra/core/json/write_records.h"
#include "zelkra/core/storage_error.h"

namespace zelkra::storage {
namespace {

std::set<std::string> staged_label_names(const core::NodeId& node, std::string_view record,
                                         std::span<const std::string> label_names) {
  std::set<std::string> names;
  for (uint32_t id : core::NodeWriteRecord::labels_from_json(record)) {
    if (id >= label_names.size()) {
      throw core::StorageError::invariant(
          fmt::format("staged node {} references unknown label id {}", node.to_string(), id));
    }
    names.insert(label_names[id]);
  }
  return names;
}

// The key of `pair` in one version's claims: present when the version carries the label and
// its property has a key.
std::optional<IndexKey> key_of(const std::optional<NodeClaims>& claims, const LabelProperty& pair) {
  if (!claims || (!pair.label.empty() && !claims->labels.contains(pair.label))) {
    return std::nullopt;  // the empty label: nodes of any label
  }
  const auto it = claims->keys.find(pair.property);
  if (it == claims->keys.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::vector<NodeLabelChange>> prepare_label_changes(
    const MemtableIndex& index, std::span<const BatchNodeWrite> writes,
    std::span<const std::string> label_names, const PriorNodeLabels& prior) {
  if (!index.has_node_counts()) return std::nullopt;
  try {
    std::vector<NodeLabelChange> changes(writes.size());
    std::vector<core::NodeId> ids;
    ids.reserve(writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      ids.push_back(writes[i].id);
      if (writes[i].staged) {
        changes[i].after = staged_label_names(writes[i].id, *writes[i].staged, label_names);
      }
    }
    std::vector<std::optional<std::set<std::string>>> before = prior(ids);
    if (before.size() != writes.size()) return std::nullopt;
    for (size_t i = 0; i < writes.size(); ++i) changes[i].before = std::move(before[i]);
    return changes;
  } catch (const core::StorageError&) {
    return std::nullopt;  // counts are an optimisation: the next count_nodes recomputes them
  }
}

std::optional<ClaimantDelta> prepare_claimant_delta(const MemtableIndex& index,
                                                    std::span<const BatchNodeWrite> writes,
                                                    std::span<const std::string> label_names) {
  const ClaimantMap::Entries entries = index.claimants()->entries();
  if (entries.empty()) return std::nullopt;
  ClaimantDelta delta;
  std::set<std::string> properties;
  for (const auto& [pair, claims] : entries) {
    delta.tracked.insert(pair);
    properties.insert(pair.property);
  }
  try {
    for (const BatchNodeWrite& write : writes) {
      const auto before =
          MemtableIndex::node_claimant_delta(write.committed, write.id, label_names, &properties);
      const auto after =
          MemtableIndex::node_claimant_delta(write.staged, write.id, label_names, &properties);
      delta.entry_count += (before ? 1 : 0) + (after ? 1 : 0);
      for (const LabelProperty& pair : delta.tracked) {
        ClaimChange change{key_of(before, pair), write.id, key_of(after, pair)};
        if (change.old_key == change.new_key) continue;
        delta.changes[pair].push_back(std::move(change));
      }
    }
  } catch (const core::StorageError&) {
    return std::nullopt;  // apply_batch then installs an empty map; reads rebuild what they need
  }
  return delta;
}

}  // namespace zelkra::storage
