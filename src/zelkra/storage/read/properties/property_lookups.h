// Finding nodes by property value through indexes: the read side of the writer's transactional
// unique index, the memtable's property maps, the node tables' property side-cars
// (property_sidecar_reads.h), and the lookups built on them: the indexed ids of one property
// value and of a tuple of values (composite side-cars). Free functions over a Snapshot; none
// keeps state of its own.
//
// Index keys are lossy (Value::index_key: integers and floats share a key space, a text's key is
// its bare bytes), and side-cars describe their table as it was written. So every id that an
// index names is a candidate only: the lookups read each candidate's current version and keep
// it only when its value really equals the wanted one (lookup_value_matches). An integer equals
// the float it rounds to (5 and 5.0; 2^53 + 1 and the float 2^53, whose index keys agree), as the
// query language's `=` has it; a NaN and a Null never match.
//
// Roads, in order: the transactional state of a snapshot taken with staged node writes (its
// answer is final); else the memtable's property map and one side-car per node table of the
// label. A table without a usable side-car, or a side-car that turns out unusable, makes the
// lookup decline (no answer, not an error); the caller then scans the label.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/memtable/claimant_map.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::storage {

class SnapshotState;

// ---- transactional state (a snapshot with the writer's unique index) ----

// Every node holding (label, property) = `value` as the writer's unique index knows it, staged
// writes included: empty, one id, or several (a violation not yet refused), in no particular
// order. None when the snapshot carries no unique index or the value forms no unique key (Null,
// a list, a map, a vector, a NaN). When the index has no answer, the label (every node when
// empty) is scanned outside the lock and a complete state is installed, so later lookups of the
// pair are one probe; with staged node writes the state is dropped by a rollback. Throws the
// scan's StorageError, leaving the index as it was.
std::optional<std::vector<core::NodeId>> transactional_property_lookup(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    const core::Value& value);
// The same for a tuple of properties, keyed by the whole tuple.
std::optional<std::vector<core::NodeId>> transactional_tuple_lookup(
    const SnapshotState& snapshot, std::string_view label, std::span<const std::string> properties,
    std::span<const core::Value> values);

// ---- memtable ----

// Index key to the memtable nodes (staged overlay included) carrying `label` (any label when
// empty) whose `property` has that key; both versions of a node committed and staged are
// entered. With the captured memtable index it is kept in the captured claimant map, so the
// memtable is walked once per pair; otherwise it is built on every call. Throws the decoding
// StorageError of a stored record.
std::shared_ptr<const ValueClaims> memtable_property_map(const SnapshotState& snapshot,
                                                         std::string_view label,
                                                         std::string_view property);
// The memtable and staged node versions carrying `label` whose values of `properties` form
// `key` (composite_key); a node may be named twice. Throws the decoding StorageError.
std::vector<core::NodeId> memtable_tuple_matches(const SnapshotState& snapshot,
                                                 std::string_view label,
                                                 std::span<const std::string> properties,
                                                 std::string_view key);

// ---- indexed ids ----

struct IndexedIdsOptions {
  std::optional<uint64_t> limit;          // at most this many ids
  std::optional<uint64_t> candidate_cap;  // decline beyond this many candidate postings
  std::optional<uint64_t> prefix_budget;  // postings read from any one paged side-car
};

struct IndexedIds {
  enum class Kind : uint8_t {
    Answer,      // `ids`: distinct, ascending, each a node whose current version matches
    NoAnswer,    // the indexes cannot answer: scan
    Incomplete,  // a budget cut the postings before `limit` ids were confirmed: retry larger
  };
  Kind kind = Kind::NoAnswer;
  std::vector<core::NodeId> ids;

  static IndexedIds answer(std::vector<core::NodeId> ids) { return {Kind::Answer, std::move(ids)}; }
  static IndexedIds no_answer() { return {Kind::NoAnswer, {}}; }
  static IndexedIds incomplete() { return {Kind::Incomplete, {}}; }
};

// The nodes of `label` (any label when empty) whose `property` equals `value`, from indexes
// only. Declines when the schema does not declare the property unique or indexed on the label
// (on any label when empty), when the value has no equality key, for a number in a snapshot with
// staged node writes, when a node table has no side-car for the value or one is unusable, and
// beyond `candidate_cap`. A Null or a limit of 0 is the empty answer. Each paged side-car is read
// up to the budget (prefix_budget, else limit, else candidate_cap); candidates are read back in
// ascending batches of 256. Throws StorageError.
IndexedIds indexed_node_ids_by_property_value(const SnapshotState& snapshot,
                                              const IndexedIdsOptions& options,
                                              std::string_view label, std::string_view property,
                                              const core::Value& value);

// The nodes of `label` (any label when empty) whose values of `properties` equal `values`
// position by position, ascending; none (decline) for fewer than two properties, lists of
// different lengths, no index definition over exactly these properties in this order, values
// without a composite key, numbers in a snapshot with staged node writes, a node table of the
// label without a usable composite side-car, or an unusable one. A Null value is the empty
// answer. Throws StorageError.
std::optional<std::vector<core::NodeId>> indexed_node_ids_by_property_tuple(
    const SnapshotState& snapshot, std::string_view label, std::span<const std::string> properties,
    std::span<const core::Value> values);

// Per value, in input order, every node of `label` (any label when empty) whose `property`
// equals it, ascending by id: one probe of each node table's side-car with every key, one
// batched read of the candidates past the node caches, each confirmed (lookup_value_matches); a
// large batch is probed and read in parts of contiguous key and id ranges on the CPU pool. A
// Null or a NaN gets an empty list. None (decline, the caller scans) under the conditions of
// the one-value lookup, also for any snapshot carrying the transactional state. Throws
// StorageError.
std::optional<std::vector<std::vector<NodeRecord>>> batch_lookup_nodes_by_property_values(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    std::span<const core::Value> values);

// ---- helpers ----

// Whether a stored value answers a lookup of `wanted`: an I64 and an F64 match when the integer
// rounds to the float (Value::index_equals; a NaN never), a Null on either side never matches,
// any other pair must be of one kind with equal content.
bool lookup_value_matches(const core::Value& stored, const core::Value& wanted);

// The node tables of the snapshot that may hold `label` (all when empty), ascending.
std::vector<size_t> label_node_tables(const SnapshotState& snapshot, std::string_view label);

// One slot per requested text, in order: of the records whose property holds that text (Str,
// exact bytes), the winner: greatest LSN, then smallest id. With the captured memtable index
// the winners are offered to its lookup cache for the snapshot's generation (never from a view
// with a staged overlay).
std::vector<std::optional<NodeRecord>> resolve_string_values_from_scan(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    std::span<const std::string> values, std::vector<NodeRecord> records);
// Per requested text, in order, the records whose property holds it, ascending by id; a text
// requested again gets its own copy at every position.
std::vector<std::vector<NodeRecord>> group_records_by_string_values(
    std::string_view property, std::span<const std::string> values,
    std::vector<NodeRecord> records);
void sort_node_records_by_id(std::vector<NodeRecord>& records);

// Every property name the snapshot knows: the schema's, those with statistics bounds in node
// tables written for a known label ("prop_" stripped), and those of every memtable and staged
// node; sorted, without repeats. Throws the decoding StorageError of a stored record.
std::vector<std::string> property_keys(const SnapshotState& snapshot);

}  // namespace zelkra::storage
