/*
 * Turns the staged node writes of a commit into the two deltas that MemtableIndex::apply_batch
 * takes: label changes for the node counts and claim changes for the claimant map. The label side
 * asks prior for the old labels of the whole batch in one call and pairs them by position with
 * label ids read from the staged records. The claims side compares the committed and the staged
 * record that each write carries. Either one gives up with nullopt on a StorageError, so a partial
 * delta is not handed over.
 */
#include "zelkra/storage/memtable/memtable_index_inputs.h"

#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"

namespace zelkra::storage {
namespace {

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

std::vector<uint32_t> staged_label_ids(std::string_view record) {
  constexpr std::string_view kKey = ",\"labels\":[";
  std::vector<uint32_t> ids;
  if (record.size() >= kKey.size() + 2 && record.ends_with("]}")) {
    // Steps back from the closing bracket over digits and commas. For a record that ends in
    // "labels":[1,2]} it stops just after the opening bracket, and the list is 1,2.
    size_t at = record.size() - 2;
    while (at > 0 && ((record[at - 1] >= '0' && record[at - 1] <= '9') || record[at - 1] == ',')) {
      --at;
    }
    if (at >= kKey.size() && record.substr(at - kKey.size(), kKey.size()) == kKey) {
      const std::string_view list = record.substr(at, record.size() - 2 - at);
      if (list.empty()) return ids;
      bool ok = true;
      uint64_t value = 0;
      bool digits = false;
      for (size_t i = 0; i <= list.size() && ok; ++i) {
        // The end of the list closes the last number as a comma does, so 1,2 gives two ids. An
        // empty slot as in 1,,2 or a value such as 4294967296 clears ok and sends the record to
        // the full decoder.
        if (i == list.size() || list[i] == ',') {
          ok = digits && value <= UINT32_MAX;
          ids.push_back(static_cast<uint32_t>(value));
          value = 0;
          digits = false;
        } else {
          // Plain JSON integers only: no leading zero, at most ten digits.
          ok = !(digits && value == 0) && value < 10'000'000'000ull;
          value = value * 10 + static_cast<uint64_t>(list[i] - '0');
          digits = true;
        }
      }
      if (ok) return ids;
      ids.clear();
    }
  }
  return core::NodeWriteRecord::labels_from_json(record);
}

std::optional<NodeLabelChanges> prepare_label_changes(
    const MemtableIndex& index, std::span<const BatchNodeWrite> writes,
    std::span<const std::string> label_names, const PriorNodeLabels& prior,
    const std::vector<std::pair<core::NodeId, std::vector<uint32_t>>>* staged_labels) {
  if (!index.has_node_counts()) return std::nullopt;
  try {
    std::vector<core::NodeId> ids;
    ids.reserve(writes.size());
    for (const BatchNodeWrite& write : writes) ids.push_back(write.id);
    const std::vector<std::optional<std::vector<uint32_t>>> before = prior(ids);
    if (before.size() != writes.size()) return std::nullopt;
    NodeLabelChanges changes({label_names.begin(), label_names.end()});
    changes.reserve(writes.size(), writes.size());
    std::vector<uint32_t> after;
    size_t staged = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
      NodeLabelChanges::Side after_side;
      if (writes[i].staged && staged_labels != nullptr) {
        // Deletions have no item in the list, so it needs its own cursor: for a deletion followed
        // by two creations, writes 1 and 2 take items 0 and 1. Items are matched by order, not by
        // id.
        if (staged >= staged_labels->size()) return std::nullopt;
        after_side = (*staged_labels)[staged++].second;
      } else if (writes[i].staged) {
        after = staged_label_ids(*writes[i].staged);
        after_side = after;
      }
      NodeLabelChanges::Side before_side;
      if (before[i]) before_side = *before[i];
      changes.add(before_side, after_side);
    }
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
      // An update counts both of its versions, a creation or a deletion one.
      delta.entry_count += (before ? 1 : 0) + (after ? 1 : 0);
      for (const LabelProperty& pair : delta.tracked) {
        // A version without the pair's label has no key, so moving a node with age 5 from A to B
        // gives (A, age) a change from 5 to none.
        ClaimChange change{key_of(before, pair), write.id, key_of(after, pair)};
        if (change.old_key == change.new_key) continue;
        delta.changes[pair].push_back(std::move(change));
      }
    }
  } catch (const core::StorageError&) {
    return std::nullopt;  // apply_batch then installs an empty map; reads rebuild what they need
  }
  // Returned even with no changes, because tracked tells apply_batch which entries it may carry
  // over.
  return delta;
}

}  // namespace zelkra::storage
