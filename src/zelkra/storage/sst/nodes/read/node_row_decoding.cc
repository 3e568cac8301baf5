/*
 * Turns stored node rows into NodeRecords. A single lookup narrows a Parquet object to the row
 * groups that may hold the id, reads them and takes the first matching row; the batch lookup scans
 * every row for a set of ids and keeps the highest lsn of each in a map the caller owns. Both
 * decode live rows through LiveRowColumns and decode_live_row, which lay the overflow JSON over
 * the typed columns. row_from_exact_parts builds the same kind of record from JSON text instead.
 * Labels take one path in all cases, through label_names_from_ids.
 */
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_columns.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/positive_count_text.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/nodes/read/record_batch_columns.h"

namespace zelkra::storage::sst::nodes {

using core::StorageError;

namespace {

// The width check is what allows id_at and id_equals to read kNodeIdBytes from any row without a
// check of their own. The returned reference points into the batch, which has to outlive it.
const arrow::FixedSizeBinaryArray& require_node_ids(const arrow::RecordBatch& batch) {
  const auto& ids =
      require<arrow::FixedSizeBinaryArray>(batch, kNodeIdColumn, "node_id column missing");
  if (ids.byte_width() != kNodeIdBytes) throw StorageError::invariant("node_id row length != 16");
  return ids;
}

core::NodeId id_at(const arrow::FixedSizeBinaryArray& ids, int64_t row) {
  core::NodeId id;
  std::memcpy(id.bytes.data(), ids.GetValue(row), kNodeIdBytes);
  return id;
}

// Compares in place, so a scan for one id copies nothing for the rows it passes over.
bool id_equals(const arrow::FixedSizeBinaryArray& ids, int64_t row, const core::NodeId& id) {
  return std::memcmp(ids.GetValue(row), id.bytes.data(), kNodeIdBytes) == 0;
}

// The columns of one batch that a live row is decoded from.
struct LiveRowColumns {
  // Plain pointers into the batch and into the caller's property definitions; both have to outlive
  // this object.
  std::vector<std::pair<const catalog::PropertyDef*, const arrow::Array*>> typed;
  const arrow::StringArray* overflow = nullptr;
  const arrow::UInt64Array* schema_version = nullptr;

  // Looks the columns up by name once, so that decoding a row needs no further search for them.
  // Property columns may be missing, but the overflow and schema version columns are required.
  LiveRowColumns(const arrow::RecordBatch& batch, std::span<const catalog::PropertyDef> props) {
    for (const auto& def : props) {
      const std::string name = property_column_name(def.name);
      // A table written before the property was declared has no column for it: the property
      // reads as absent, or from the overflow text where older rows kept it.
      const auto column = batch.GetColumnByName(name);
      if (column) typed.emplace_back(&def, column.get());
    }
    overflow =
        &require<arrow::StringArray>(batch, kOverflowJsonColumn, "__overflow_json column missing");
    schema_version = &require<arrow::UInt64Array>(batch, kSchemaVersionColumn,
                                                  "__schema_version column missing");
  }
};

NodeRecord decode_live_row(const arrow::RecordBatch& batch, const LiveRowColumns& columns,
                           int64_t row, const core::NodeId& id, uint64_t lsn,
                           const catalog::LabelDict& labels, std::string_view fallback_label) {
  NodeRecord record;
  record.id = id;
  record.lsn = lsn;
  for (const auto& [def, column] : columns.typed) {
    auto value = column_value_at(*column, row, def->data_type);
    // A cell without a value leaves the property out of the record instead of storing an empty
    // one.
    if (value) record.properties.insert_or_assign(def->name, std::move(*value));
  }
  if (!columns.overflow->IsNull(row)) {
    core::PropertyMap overflow;
    try {
      overflow = core::value_json::properties_from_json(columns.overflow->GetView(row));
    } catch (const core::JsonError& error) {
      // Rethrown as a StorageError, so that bad overflow text reaches callers as a storage failure
      // like the other errors here.
      throw StorageError::json(error);
    }
    // Merged after the typed columns, so the overflow wins when both hold a name: a typed age of 1
    // and an overflow age of 2 give 2.
    merge_properties(record.properties, std::move(overflow));
  }
  record.schema_version = columns.schema_version->Value(row);
  record.labels = labels_at(batch, row, labels, fallback_label);
  return record;
}

}  // namespace

size_t NodeIdHash::operator()(const core::NodeId& id) const noexcept {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // The product's low bits depend only on the low bits of a; adding a >> 29 brings higher bits
  // down to them. Overflow wraps, as unsigned arithmetic does.
  return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b + (a >> 29)));
}

uint64_t batch_lookup_chunk_from_env() {
  const char* text = core::env_value("ZELKRA_BATCH_LOOKUP_CHUNK");
  if (text == nullptr) return kDefaultBatchLookupChunk;
  // Text that yields no value falls back to the default, just as an unset variable does, so a bad
  // setting raises no error.
  return parse_positive_u64(text).value_or(kDefaultBatchLookupChunk);
}

// Ids the dictionary does not know are dropped, and the fallback is used only when no name is
// left, so it also covers a row whose ids are all unknown. With an empty fallback the result may
// be empty.
std::set<std::string> label_names_from_ids(std::span<const uint32_t> ids,
                                           const catalog::LabelDict& labels,
                                           std::string_view fallback_label) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (uint32_t id : ids) {
    if (const std::string* name = labels.name_of(id)) names.push_back(*name);
  }
  // Sorting has to come first, since std::unique removes only neighbouring duplicates: B, A, B
  // becomes A, B, B and then A, B.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty() && !fallback_label.empty()) names.emplace_back(fallback_label);
  return std::set<std::string>(std::make_move_iterator(names.begin()),
                               std::make_move_iterator(names.end()));
}

// A missing column, a null list and items of another type all count as no ids, so the row gets the
// fallback label instead of an error.
std::set<std::string> labels_at(const arrow::RecordBatch& batch, int64_t row,
                                const catalog::LabelDict& labels, std::string_view fallback_label) {
  std::vector<uint32_t> ids;
  const auto* list = column_as<arrow::ListArray>(batch, kLabelsColumn);
  if (list != nullptr && !list->IsNull(row)) {
    const auto* values = dynamic_cast<const arrow::UInt32Array*>(list->values().get());
    if (values != nullptr) {
      // The items of all rows share one child array, and the offsets mark each row's part: with
      // offsets 0, 2, 5, row 1 owns items 2 to 4.
      for (int64_t i = list->value_offset(row); i < list->value_offset(row + 1); ++i) {
        if (!values->IsNull(i)) ids.push_back(values->Value(i));
      }
    }
  }
  return label_names_from_ids(ids, labels, fallback_label);
}

// The source wins on a shared name. Its values are moved out, so it should not be read afterwards.
void merge_properties(core::PropertyMap& target, core::PropertyMap&& source) {
  for (auto& [name, value] : source) target.insert_or_assign(name, std::move(value));
}

// The lsn comes from the caller, not from the text. Unlike decode_live_row, this catches nothing,
// so an error from from_json reaches the caller as thrown.
NodeRecord row_from_exact_parts(const core::NodeId& id, uint64_t lsn, std::string_view text,
                                const catalog::LabelDict& labels, std::string_view fallback_label) {
  core::NodeWriteRecord version = core::NodeWriteRecord::from_json(text);
  NodeRecord record;
  record.id = id;
  record.labels = label_names_from_ids(version.labels, labels, fallback_label);
  record.properties = std::move(version.properties);
  record.lsn = lsn;
  record.schema_version = version.schema_version;
  return record;
}

// Returns the first matching row in batch order and compares no lsns; batch_rows_for_ids is the
// one that picks among versions.
NodeRowLookup find_node_row(const RecordBatches& batches,
                            std::span<const catalog::PropertyDef> properties,
                            const core::NodeId& id, const catalog::LabelDict& labels,
                            std::string_view fallback_label) {
  for (const auto& batch : batches) {
    const auto& ids = require_node_ids(*batch);
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (!id_equals(ids, row, id)) continue;
      const auto& tombstone =
          require<arrow::BooleanArray>(*batch, kTombstoneColumn, "tombstone column missing");
      const auto& lsn = require<arrow::UInt64Array>(*batch, kLsnColumn, "lsn column missing");
      // Answered before the live columns are resolved, so a tombstone needs neither the overflow
      // nor the schema version column.
      if (tombstone.Value(row)) {
        return {NodeRowLookup::Kind::Tombstone, lsn.Value(row), std::nullopt};
      }
      const LiveRowColumns columns(*batch, properties);
      return {NodeRowLookup::Kind::Live, lsn.Value(row),
              decode_live_row(*batch, columns, row, id, lsn.Value(row), labels, fallback_label)};
    }
  }
  return {};
}

NodeRowLookup lookup_node_in_object(const std::shared_ptr<arrow::Buffer>& object,
                                    std::span<const catalog::PropertyDef> properties,
                                    const core::NodeId& id, const catalog::LabelDict& labels,
                                    std::string_view fallback_label) {
  auto reader = open_parquet_reader(std::make_shared<arrow::io::BufferReader>(object), nullptr,
                                    "parquet open: ");
  const std::vector<int> kept =
      row_groups_for_node_ids(*reader->parquet_reader()->metadata(), std::span(&id, 1));
  // With no candidate row group the object's rows are never read. A group that is kept may still
  // lack the id, so find_node_row compares every row it is given.
  if (kept.empty()) return {};
  auto batches = check_arrow(reader->GetRecordBatchReader(kept), "parquet build: ");
  return find_node_row(read_all_batches(*batches, "parquet read: ", "<in-memory>"), properties, id,
                       labels, fallback_label);
}

// Adds to whatever versions already holds, so it can be called for one set of batches after
// another, and for distinct lsns their order does not change the outcome.
void batch_rows_for_ids(const RecordBatches& batches,
                        std::span<const catalog::PropertyDef> properties,
                        const catalog::LabelDict& labels, std::string_view fallback_label,
                        const NodeIdSet& requested, NodeVersions& versions) {
  for (const auto& batch : batches) {
    const auto& ids = require_node_ids(*batch);
    const auto& tombstone =
        require<arrow::BooleanArray>(*batch, kTombstoneColumn, "tombstone column missing");
    const auto& lsns = require<arrow::UInt64Array>(*batch, kLsnColumn, "lsn column missing");
    std::optional<LiveRowColumns> columns;
    // The results are dropped on purpose: a batch without these columns fails here even if none of
    // its rows is requested or live.
    require<arrow::StringArray>(*batch, kOverflowJsonColumn, "__overflow_json column missing");
    require<arrow::UInt64Array>(*batch, kSchemaVersionColumn, "__schema_version column missing");
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      const core::NodeId id = id_at(ids, row);
      if (!requested.contains(id)) continue;
      const uint64_t lsn = lsns.Value(row);
      auto held = versions.find(id);
      // On equal lsns the held version stays. With 44 held, a row at 44 is skipped and one at 45
      // replaces it. Skipping here also saves decoding a row that would lose.
      if (held != versions.end() && held->second.lsn >= lsn) continue;
      // A tombstone is stored too, with no record, so that it hides older live rows met later.
      NodeVersion version{lsn, std::nullopt};
      if (!tombstone.Value(row)) {
        // Resolved at most once per batch, on the first live row that wins; batches without one
        // never pay for it.
        if (!columns) columns.emplace(*batch, properties);
        version.record = decode_live_row(*batch, *columns, row, id, lsn, labels, fallback_label);
      }
      versions.insert_or_assign(id, std::move(version));
    }
  }
}

}  // namespace zelkra::storage::sst::nodes
