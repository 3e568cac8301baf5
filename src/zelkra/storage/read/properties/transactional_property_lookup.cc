// The read side of the writer's unique index: which nodes hold a value (or a tuple of values)
// of a (label, properties) pair while node writes are staged. The first lookup of a pair scans
// the label, staged writes included, outside the index's lock and installs a complete state;
// the writer session keeps that state current as later writes are staged, committed or rolled
// back.
#include <cassert>
#include <string>
#include <vector>

#include "zelkra/storage/memtable/unique_key.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/state/snapshot_state.h"

namespace zelkra::storage {
namespace {

std::optional<std::vector<core::NodeId>> lookup_with_warmup(const SnapshotState& snapshot,
                                                            std::string_view label,
                                                            std::vector<std::string> names,
                                                            std::span<const core::Value> values) {
  const std::shared_ptr<UniqueIndex>& index = snapshot.unique_index();
  if (!index) return std::nullopt;
  std::vector<const core::Value*> pointers;
  pointers.reserve(values.size());
  for (const core::Value& value : values) pointers.push_back(&value);
  const std::optional<UniqueKey> key = unique_tuple_key(pointers);
  if (!key) return std::nullopt;
  const std::string owned_label(label);
  if (auto answer = index->lookup(owned_label, names, *key)) return answer;

  // No answer: warm the pair from a scan that sees the staged writes.
  const std::vector<NodeRecord> rows = label.empty() ? LabelScanReader(snapshot).scan(std::nullopt)
                                                     : LabelScanReader(snapshot).scan(owned_label);
  index->install_warmed(owned_label, names, rows, snapshot.staged_nodes());
  std::optional<std::vector<core::NodeId>> answer = index->lookup(owned_label, names, *key);
  assert(answer && "transactional property map was just populated");
  return answer ? answer : std::vector<core::NodeId>{};
}

}  // namespace

std::optional<std::vector<core::NodeId>> transactional_property_lookup(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    const core::Value& value) {
  return lookup_with_warmup(snapshot, label, {std::string(property)}, std::span(&value, 1));
}

std::optional<std::vector<core::NodeId>> transactional_tuple_lookup(
    const SnapshotState& snapshot, std::string_view label, std::span<const std::string> properties,
    std::span<const core::Value> values) {
  return lookup_with_warmup(snapshot, label,
                            std::vector<std::string>(properties.begin(), properties.end()), values);
}

}  // namespace zelkra::storage
