// What a commit prepares for MemtableIndex::apply_batch before it writes anything, from the
// node entries of its staged overlay. Both inputs are best effort: a failure is dropped and
// the commit hands apply_batch nothing for that input, which then starts the next generation
// without node counts, or with an empty claimant map, rebuilt by later reads.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/memtable/memtable_index.h"
#include "zelkra/storage/memtable/node_label_changes.h"

namespace zelkra::storage {

// One node entry of the staged overlay, with the node's committed memtable record.
struct BatchNodeWrite {
  core::NodeId id;
  std::optional<std::string_view> committed;  // NodeWriteRecord JSON; none: no entry, tombstone
  std::optional<std::string_view> staged;     // NodeWriteRecord JSON; none: staged tombstone
};

// The label ids of a node record as the session writes it (NodeWriteRecord::to_json puts them
// last), read from the record's end; a record of any other shape is decoded whole
// (NodeWriteRecord::labels_from_json, whose StorageError it throws).
std::vector<uint32_t> staged_label_ids(std::string_view record);

// The stored label ids of nodes before the batch (memtable and tables; none for an absent or
// deleted node), in the order asked. Throws StorageError.
using PriorNodeLabels =
    std::function<std::vector<std::optional<std::vector<uint32_t>>>(std::span<const core::NodeId>)>;

// The label changes of the batch, only when the current generation has node counts (otherwise
// nothing would use them, and `prior` reads the store). None on any failure, a label id outside
// `label_names` included. `staged_labels`, when given, holds the label ids of each write with a
// staged record, in write order (staged_label_ids of the record, read once for the commit);
// otherwise they are read here.
std::optional<NodeLabelChanges> prepare_label_changes(
    const MemtableIndex& index, std::span<const BatchNodeWrite> writes,
    std::span<const std::string> label_names, const PriorNodeLabels& prior,
    const std::vector<std::pair<core::NodeId, std::vector<uint32_t>>>* staged_labels = nullptr);

// The claim changes of the batch for the pairs of the claimant map in force, computed from the
// committed and the staged record of each node. None when the map is empty or on any failure.
std::optional<ClaimantDelta> prepare_claimant_delta(const MemtableIndex& index,
                                                    std::span<const BatchNodeWrite> writes,
                                                    std::span<const std::string> label_names);

}  // namespace zelkra::storage
