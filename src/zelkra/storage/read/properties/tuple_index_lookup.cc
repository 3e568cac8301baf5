// indexed_node_ids_by_property_tuple: the ids of the nodes whose listed properties equal a tuple
// of values, from the transactional unique index, or from the memtable and the composite
// side-cars of the label's node tables (paged equality indexes keyed by composite_key). Every
// candidate is confirmed against the node's current version, so the answer is exact; a decline
// sends the caller to a scan of the label.
#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/index/property/equality_index_reader.h"
#include "zelkra/storage/index/property/property_sidecar_selection.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_lookup_tables.h"
#include "zelkra/storage/record/composite_key.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::StorageError;

// Bounds how many ids one batch_lookup call receives: 600 candidates are confirmed as 256, 256 and
// 88. The size changes the number of reads, not the answer.
constexpr size_t kTupleConfirmBatch = 256;

// Compares position by position, length included, so an index on (a, b) covers neither (b, a) nor
// (a) alone. The order matters because the composite key is built from the values in the order the
// caller gave them.
bool has_index_over(const catalog::Schema& schema, std::span<const std::string> properties) {
  return std::any_of(schema.indexes.begin(), schema.indexes.end(), [&](const auto& index) {
    return std::equal(index.properties.begin(), index.properties.end(), properties.begin(),
                      properties.end());
  });
}

// Appends the ids that the composite side-car holds under `key`; false when the side-car is
// unusable (the lookup declines).
bool read_composite_sidecar(const SnapshotState& snapshot,
                            const catalog::CompositeEqualityIndexDescriptor& sidecar,
                            const std::string& key, std::vector<NodeId>& candidates) {
  core::profile::record("Snapshot::indexed_node_ids_by_property_tuple.sidecar", 0);
  const std::string path = snapshot.object_key(sidecar.path);
  try {
    const auto source = snapshot.fetch_object_range(path, sidecar.size_bytes);
    const std::string keys[] = {key};
    const auto cache = paged_index_page_cache(snapshot, *source);
    EqualityPostings found = EqualityIndexReader::postings(*source, path, keys, std::nullopt,
                                                           nullptr, cache ? &*cache : nullptr);
    // The entry count is checked before any posting is used. The throw stays inside the try, so
    // the catch below decides whether a mismatch becomes a decline or reaches the caller.
    if (found.entry_count != sidecar.distinct_values) {
      throw StorageError::invariant(
          fmt::format("paged composite entry count mismatch: manifest {}, header {}",
                      sidecar.distinct_values, found.entry_count));
    }
    // A key the side-car doesn't hold adds nothing and still returns true; false is kept for a
    // side-car that couldn't be read.
    const auto it = found.postings.find(key);
    if (it != found.postings.end()) {
      candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
    return true;
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return false;
  }
}

// Reads values[i] for each property, so both spans must have the same length, which the caller has
// checked. A record lacking one of the properties doesn't match.
bool tuple_matches(const NodeRecord& record, std::span<const std::string> properties,
                   std::span<const core::Value> values) {
  for (size_t i = 0; i < properties.size(); ++i) {
    const auto it = record.properties.find(properties[i]);
    if (it == record.properties.end() || !lookup_value_matches(it->second, values[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The two empty-looking results differ: nullopt means the index can't answer and the caller must
// scan, while an empty vector is a final answer of no nodes.
std::optional<std::vector<NodeId>> indexed_node_ids_by_property_tuple(
    const SnapshotState& snapshot, std::string_view label, std::span<const std::string> properties,
    std::span<const core::Value> values) {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::indexed_node_ids_by_property_tuple");
  if (properties.size() < 2 || properties.size() != values.size()) return std::nullopt;
  if (!has_index_over(snapshot.manifest().schema, properties)) return std::nullopt;
  // A Null in the tuple equals no stored value, so this is a definite empty answer and not a
  // decline; no side-car is read for it.
  if (std::any_of(values.begin(), values.end(),
                  [](const core::Value& v) { return v.kind() == core::Value::Kind::Null; })) {
    return std::vector<NodeId>{};
  }
  std::vector<const core::Value*> pointers;
  for (const core::Value& value : values) pointers.push_back(&value);
  const std::optional<std::string> key = composite_key(pointers);
  if (!key) return std::nullopt;
  const bool numeric = std::any_of(values.begin(), values.end(), [](const core::Value& v) {
    return v.kind() == core::Value::Kind::I64 || v.kind() == core::Value::Kind::F64;
  });
  // The unique index keys integers and floats apart; its answer would miss 5.0 for 5.
  if (numeric && snapshot.unique_index()) return std::nullopt;

  std::vector<NodeId> candidates;
  // Nullopt here covers both a snapshot without a unique index and a tuple that yields no unique
  // key; either way the memtable and side-cars are used instead.
  if (auto held = transactional_tuple_lookup(snapshot, label, properties, values)) {
    candidates = std::move(*held);
  } else {
    const std::vector<size_t> tables = label_node_tables(snapshot, label);
    const auto sidecars = select_composite_sidecars(snapshot.manifest().ssts, tables, properties);
    if (!sidecars) return std::nullopt;
    candidates = memtable_tuple_matches(snapshot, label, properties, *key);
    for (const catalog::CompositeEqualityIndexDescriptor* sidecar : *sidecars) {
      // One unreadable side-car declines the whole lookup, dropping the candidates gathered so
      // far, since going on would silently lose that table's matches.
      if (!read_composite_sidecar(snapshot, *sidecar, *key, candidates)) return std::nullopt;
    }
  }
  // The same node can come from the memtable and from several tables. Sorting brings repeats
  // together for std::unique and makes the answer ascending: 7, 3, 7 becomes 3, 7.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<NodeId> accepted;
  for (size_t start = 0; start < candidates.size(); start += kTupleConfirmBatch) {
    const std::span<const NodeId> chunk(candidates.data() + start,
                                        std::min(kTupleConfirmBatch, candidates.size() - start));
    const std::vector<std::optional<NodeRecord>> records =
        NodeReader(snapshot).batch_lookup(label, chunk);
    for (size_t i = 0; i < chunk.size(); ++i) {
      // A posting may describe an older version of the node, so the tuple is compared again with
      // the record just read. Records line up with the chunk by position, and an empty one drops
      // its candidate.
      if (records[i] && tuple_matches(*records[i], properties, values)) {
        accepted.push_back(chunk[i]);
      }
    }
  }
  return accepted;
}

}  // namespace zelkra::storage
