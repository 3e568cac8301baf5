// Lookups of nodes by a text property value: one text or a batch of texts, within one label or
// across all labels (an empty label), built on the transactional state, the memtable's property
// map and the node tables' side-cars (property_lookups.h, property_sidecar_reads.h).
//
// A record matches a text when its property holds the Str value of exactly those bytes; no other
// kind ever matches (a stored integer 5 is not the text "5"). The one-node forms pick a winner
// among the matches: the greatest LSN, then the smallest id.
//
// Roads, in order: the writer's transactional state of a snapshot with staged node writes (its
// answer is final); for the one-node forms, the lookup cache of the memtable index (a text to
// winner map of the whole label, left by an earlier scan of the same generation); else the
// memtable's property map and one side-car per node table of the label, probed once with all
// texts. Every id that a road names is read back in one batched read and kept only when its
// current version matches. A table without a usable side-car, or a side-car object that has
// gone, been replaced or is damaged, sends the whole lookup to a scan of the label. Answers are
// aligned with their input: entry i answers text i, a repeated text gets an equal copy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/record/node_record.h"

namespace zelkra::storage {

class SnapshotState;

// The winner among the nodes of `label` (any label when empty) whose `property` holds `text`.
// Throws StorageError.
std::optional<NodeRecord> lookup_node_by_property(const SnapshotState& snapshot,
                                                  std::string_view label, std::string_view property,
                                                  const std::string& text);
// Every node of `label` (any label when empty) whose `property` holds `text`, ascending by id.
std::vector<NodeRecord> lookup_nodes_by_property(const SnapshotState& snapshot,
                                                 std::string_view label, std::string_view property,
                                                 const std::string& text);

// One winner (or none) per text, in input order. Throws StorageError.
std::vector<std::optional<NodeRecord>> batch_lookup_nodes_by_property(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    std::span<const std::string> texts);
// Per text, in input order, every matching node ascending by id. An empty label takes the
// any-label lookup below. With `only` (names ascending, each once, `property` among them) the
// nodes the index finds may carry only those properties.
std::vector<std::vector<NodeRecord>> batch_lookup_nodes_by_property_multi(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    std::span<const std::string> texts, const std::vector<std::string>* only = nullptr);

// Per text, in input order, every node of any label whose `property` holds it, ascending by id.
// Roads: the any-label cache of the memtable index (every text of the property to its ids, for
// the snapshot's generation; not with a staged overlay), the transactional state, the memtable's
// property map with every node table's equality side-car; else one scan of every node, whose
// map of every text to its ids is left in the cache for the later lookups of that generation.
// Counts the road taken in the profile registry
// ("Snapshot::batch_lookup_nodes_by_property_any_label.cache", ".index", ".scan").
std::vector<std::vector<NodeRecord>> batch_lookup_nodes_by_property_any_label(
    const SnapshotState& snapshot, std::string_view property, std::span<const std::string> texts);
std::vector<NodeRecord> lookup_nodes_by_property_any_label(const SnapshotState& snapshot,
                                                           std::string_view property,
                                                           const std::string& text);

}  // namespace zelkra::storage
