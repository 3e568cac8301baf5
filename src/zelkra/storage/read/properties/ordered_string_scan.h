// The first nodes of a label in ascending order of a String property, read from the equality
// indexes instead of the label's rows: the unique and equality side-cars of the label's node
// tables and the memtable's values of the property, merged as cursors of (key, NodeId) pairs.
// Paged equality indexes are read only up to a budget of NodeIds (equality_prefix_reader.h);
// the budget starts at the limit and grows fourfold while the answer cannot be proven.
//
// Every candidate is checked against the node's current version: a pair counts only when the
// node still holds exactly that text there. The answer is given only when it is full (`limit`
// ids) and no unread index entry can sort before its last pair (the confirmed cutoff); then
// every node of the label that holds no String there (a Null or nothing) sorts after all of it.
// A node of the label holding a value of another kind there (a number, a Boolean...) makes the
// scan decline: an ORDER BY cannot place such a node among the texts by the text order alone.
// Before merging, the nodes that the side-cars and the memtable hold under keys another kind
// may have ("b:", "d:", "n:", "t:", "x:" and hex digits; a text may have one too) are read;
// more than 4096 ids in one such range of one side-car also declines. Values without an index
// key (lists, maps, vectors, NaN) are in no index and cannot be seen without the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage {

class SnapshotState;

// The ids of the first `limit` nodes of `label` by (text of `property`, NodeId) ascending,
// texts compared byte by byte. Exactly `limit` ids, or none (decline: the schema does not
// declare the property as an indexed or unique Utf8 / LargeUtf8 one of the label, a node
// table of the label has no usable side-car, fewer than `limit` nodes hold a text there, a
// candidate holds another kind, or the budget cannot grow). A limit of 0 is the empty answer.
// Throws StorageError: the memtable map's and the node reads' errors, Cancelled / Timeout of
// the installed query limits (checked before each verification batch and each index page),
// and side-car errors other than the shortcut fallbacks.
std::optional<std::vector<core::NodeId>> ordered_node_ids_by_string_property(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    uint64_t limit);

}  // namespace zelkra::storage
