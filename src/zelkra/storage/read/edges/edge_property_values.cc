// EdgeReader::property_values: the distinct values of one edge property over every version of a
// type, read from the property's cells alone. A condition that none of them passes is passed by no
// edge of the type, which a reader may then learn without decoding one edge: a column of ratings
// or years holds a handful of values, and a column of many stops the read at its limit.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read/edges/edge_table_rows.h"
#include "zelkra/storage/read/edges/overflow_property.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/edges/edge_property_pages.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

namespace zelkra::storage {
namespace {

// The distinct values gathered from the sources read so far, each once by its tagged text.
class DistinctEdgeValues {
 public:
  explicit DistinctEdgeValues(size_t limit) : limit_(limit) {}

  // Adds `value` (none: the version lacks the property); false once past the limit.
  bool add(const std::optional<core::Value>& value) {
    if (!value) {
      out_.missing = true;
      return true;
    }
    std::string text;
    value->serialize_json(text);
    if (seen_.insert(std::move(text)).second) out_.values.push_back(*value);
    return out_.values.size() <= limit_;
  }
  bool add_all(const EdgePropertyValues& values) {
    out_.missing = out_.missing || values.missing;
    for (const core::Value& value : values.values) {
      if (!add(value)) return false;
    }
    return true;
  }
  EdgePropertyValues take() { return std::move(out_); }

 private:
  size_t limit_;
  std::unordered_set<std::string> seen_;
  EdgePropertyValues out_;
};

// One table's values of the property, or none past the limit: each distinct cell text (the
// declared stream's, else the overflow map's) is decoded once.
std::optional<EdgePropertyValues> table_property_values(const SnapshotState& state,
                                                        const catalog::SstDescriptor& sst,
                                                        std::string_view edge_type,
                                                        const std::string& property, size_t limit) {
  const Bytes bytes = state.fetch_object_checked(sst);
  const sst::edges::EdgeSstReader reader = sst::edges::EdgeSstReader::open_view(
      bytes, std::string_view(reinterpret_cast<const char*>(bytes->data()),
                              static_cast<size_t>(bytes->size())));
  std::optional<sst::edges::PropertyColumnView> declared;
  for (const std::string& name : declared_edge_property_names(state.manifest().schema, edge_type)) {
    if (name == property) declared = reader.property_column_view(name);
  }
  const std::optional<sst::edges::PropertyColumnView> overflow =
      reader.property_column_view(sst::edges::kOverflowStreamName);
  DistinctEdgeValues values(limit);
  // Cell texts seen, by stream (0 declared, 1 overflow): a text met again adds nothing new. At
  // most `limit` each, searched in place: a column of a few values meets them over and over.
  std::vector<std::string> seen[2];
  for (uint64_t row = 0; row < sst.row_count; ++row) {
    if (row % 4096 == 0) {
      if (const QueryLimits* limits = installed_query_limits()) limits->check_cancel_and_deadline();
    }
    std::optional<std::string_view> cell;
    int stream = 0;
    if (declared && row < declared->row_count()) cell = declared->cell(row);
    if (!cell && overflow && row < overflow->row_count()) {
      cell = overflow->cell(row);
      stream = 1;
    }
    if (!cell) {
      values.add(std::nullopt);
      continue;
    }
    std::vector<std::string>& texts = seen[stream];
    if (std::find(texts.begin(), texts.end(), *cell) != texts.end()) continue;
    if (texts.size() == limit) return std::nullopt;
    texts.emplace_back(*cell);
    std::optional<core::Value> value;
    try {
      value = stream == 0 ? std::optional<core::Value>(core::value_json::value_from_json(*cell))
                          : overflow_property(*cell, property);
    } catch (const core::JsonError& e) {
      throw core::StorageError::invariant(
          fmt::format("edge property '{}' decode at idx {}: {}", property, row, e.what()));
    }
    if (!values.add(value)) return std::nullopt;
  }
  return values.take();
}

// What a table's read keeps: its values, or none past the limit.
struct KeptTableValues {
  std::optional<EdgePropertyValues> values;
};

}  // namespace

std::optional<EdgePropertyValues> EdgeReader::property_values(std::string_view edge_type,
                                                              const std::string& property,
                                                              size_t limit, bool kept_only) const {
  DistinctEdgeValues values(limit);
  for (const MemtableMap* part : {&state_.memtable(), state_.staged()}) {
    if (part == nullptr) continue;
    MemtableRange range = memtable_range_for_name(*part, edge_type);
    while (std::optional<MemtableItem> item = range.next()) {
      const MemKey::Edge* key = item->first->as_edge();
      if (key == nullptr || key->edge_type != edge_type) continue;
      const MemtableEntry& entry = *item->second;
      const std::optional<core::Value> value =
          entry.is_tombstone() || !entry.payload
              ? std::nullopt
              : core::EdgeWriteRecord::property_from_json(*entry.payload, property);
      if (!values.add(value)) return std::nullopt;
    }
  }
  const SstGroup* group =
      state_.manifest_state().sst_index->lookup(catalog::SstKind::EdgesFwd, edge_type);
  if (group == nullptr) return values.take();
  for (const size_t position : group->positions) {
    const catalog::SstDescriptor& sst = state_.sst_at(position);
    // Each part after its length, so that no two pairs give one key.
    const std::string object = state_.object_key(sst.path);
    std::string key = "edge-values:";
    for (std::string_view part :
         {std::string_view(object), std::string_view(property), edge_type}) {
      key += std::to_string(part.size());
      key += ':';
      key += part;
    }
    key += std::to_string(limit);
    std::shared_ptr<const KeptTableValues> kept =
        std::static_pointer_cast<const KeptTableValues>(kept_stream(key));
    if (kept == nullptr && kept_only) return std::nullopt;
    if (kept == nullptr) {
      auto read = std::make_shared<KeptTableValues>();
      read->values = table_property_values(state_, sst, edge_type, property, limit);
      uint64_t bytes = sizeof(KeptTableValues) + key.size();
      if (read->values) bytes += read->values->values.size() * (sizeof(core::Value) + 16);
      keep_stream(key, read, bytes);
      kept = std::move(read);
    }
    if (!kept->values || !values.add_all(*kept->values)) return std::nullopt;
  }
  return values.take();
}

}  // namespace zelkra::storage
