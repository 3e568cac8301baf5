// The helpers the property lookups share: the value match of a confirmation, the node tables of
// a label, and the answers of batched text lookups computed from scanned records.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "zelkra/core/ids/keyed_hash.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"

namespace zelkra::storage {
namespace {

using Kind = core::Value::Kind;

// Equality of two values of one kind: floats by number (NaN never equal, -0.0 equals 0.0),
// vectors element by element, lists and maps member by member.
bool same_kind_equal(const core::Value& a, const core::Value& b);

bool lists_equal(const core::Value::List& a, const core::Value::List& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.kind() == y.kind() && same_kind_equal(x, y);
  });
}

bool same_kind_equal(const core::Value& a, const core::Value& b) {
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return *a.get_if<bool>() == *b.get_if<bool>();
    case Kind::I64:
      return *a.get_if<int64_t>() == *b.get_if<int64_t>();
    case Kind::F64:
      return *a.get_if<double>() == *b.get_if<double>();
    case Kind::Str:
      return *a.get_if<std::string>() == *b.get_if<std::string>();
    case Kind::Bytes:
      return *a.get_if<std::vector<uint8_t>>() == *b.get_if<std::vector<uint8_t>>();
    case Kind::Vec:
      return *a.get_if<std::vector<float>>() == *b.get_if<std::vector<float>>();
    case Kind::VecI8:
      return a.get_if<core::VecI8>()->codes == b.get_if<core::VecI8>()->codes &&
             a.get_if<core::VecI8>()->scale == b.get_if<core::VecI8>()->scale;
    case Kind::Date:
      return a.get_if<core::Date>()->days == b.get_if<core::Date>()->days;
    case Kind::DateTime:
      return a.get_if<core::DateTime>()->micros == b.get_if<core::DateTime>()->micros;
    case Kind::List:
      return lists_equal(*a.get_if<core::Value::List>(), *b.get_if<core::Value::List>());
    case Kind::Map: {
      const auto& x = *a.get_if<core::Value::Map>();
      const auto& y = *b.get_if<core::Value::Map>();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
        return p.first == q.first && p.second.kind() == q.second.kind() &&
               same_kind_equal(p.second, q.second);
      });
    }
  }
  return false;
}

}  // namespace

bool lookup_value_matches(const core::Value& stored, const core::Value& wanted) {
  if (stored.kind() == Kind::Null || wanted.kind() == Kind::Null) return false;
  // An I64 and an F64 meet when the integer rounds to the float, as under `=`: the pairs whose
  // index keys agree, so every side-car and memtable key finds them.
  if (stored.kind() != wanted.kind()) return stored.index_equals(wanted);
  return same_kind_equal(stored, wanted);
}

std::vector<size_t> label_node_tables(const SnapshotState& snapshot, std::string_view label) {
  std::vector<size_t> positions = LabelScanReader(snapshot).node_tables();
  if (label.empty()) return positions;
  std::erase_if(positions, [&](size_t position) {
    return !sst_has_label(snapshot.manifest(), position, label);
  });
  return positions;
}

void sort_node_records_by_id(std::vector<NodeRecord>& records) {
  std::sort(records.begin(), records.end(),
            [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; });
}

std::vector<std::optional<NodeRecord>> resolve_string_values_from_scan(
    const SnapshotState& snapshot, std::string_view label, std::string_view property,
    std::span<const std::string> values, std::vector<NodeRecord> records) {
  // The winner of each text: the greatest LSN, then the smallest id.
  std::unordered_map<std::string, NodeRecord, core::KeyedHash> winners;
  for (NodeRecord& record : records) {
    const auto it = record.properties.find(std::string(property));
    if (it == record.properties.end()) continue;
    const auto* text = it->second.get_if<std::string>();
    if (text == nullptr) continue;
    auto [held, inserted] = winners.try_emplace(*text, record);
    if (inserted) continue;
    NodeRecord& kept = held->second;
    if (record.lsn > kept.lsn || (record.lsn == kept.lsn && record.id < kept.id)) {
      kept = std::move(record);
    }
  }
  // The cache describes the committed state: a view with a staged overlay never fills it.
  const std::shared_ptr<MemtableIndex>& index = snapshot.memtable_index();
  if (index && snapshot.staged() == nullptr) {
    auto ids = std::make_shared<LookupCandidates>();
    for (const auto& [text, record] : winners) ids->emplace(text, std::vector{record.id});
    const uint64_t generation = snapshot.memtable_generation().value_or(index->generation());
    index->cache_lookup(std::string(label), std::string(property), std::move(ids), generation);
  }
  std::vector<std::optional<NodeRecord>> slots;
  slots.reserve(values.size());
  for (const std::string& value : values) {
    const auto it = winners.find(value);
    slots.push_back(it == winners.end() ? std::nullopt : std::optional<NodeRecord>(it->second));
  }
  return slots;
}

std::vector<std::vector<NodeRecord>> group_records_by_string_values(
    std::string_view property, std::span<const std::string> values,
    std::vector<NodeRecord> records) {
  std::map<std::string, std::vector<NodeRecord>, std::less<>> groups;
  for (const std::string& value : values) groups.try_emplace(value);
  if (!groups.empty()) {
    for (NodeRecord& record : records) {
      const auto it = record.properties.find(std::string(property));
      if (it == record.properties.end()) continue;
      const auto* text = it->second.get_if<std::string>();
      if (text == nullptr) continue;
      const auto group = groups.find(*text);
      if (group != groups.end()) group->second.push_back(std::move(record));
    }
  }
  for (auto& [value, group] : groups) sort_node_records_by_id(group);
  // A repeated text gets its own copy at every position.
  std::vector<std::vector<NodeRecord>> out;
  out.reserve(values.size());
  for (const std::string& value : values) out.push_back(groups.find(value)->second);
  return out;
}

}  // namespace zelkra::storage
