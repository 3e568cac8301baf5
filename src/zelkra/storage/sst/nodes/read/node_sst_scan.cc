/*
 * Decodes Arrow record batches into node records and filters them on the way. limited_scan pulls
 * batches from a reader one at a time and hands each to scan_batch, which picks the columns to
 * read once per batch and then walks the rows, going from the cheap tests (tombstone, label) to
 * property decoding and the predicates. Both work on the caller's `out` vector: its size is the
 * progress towards the row limit, so records already in it when a scan starts count as well.
 */
#include "zelkra/storage/sst/nodes/read/node_sst_scan.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_columns.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"
#include "zelkra/storage/sst/nodes/read/record_batch_columns.h"

namespace zelkra::storage::sst::nodes {

using core::StorageError;

namespace {

// Compares a with UINT64_MAX - b, which cannot wrap, before adding: for a = UINT64_MAX - 1 and b =
// 3 the plain sum would wrap to 1, and the result here is UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

uint64_t scan_batch(const arrow::RecordBatch& batch, const ScanContext& context,
                    std::vector<NodeRecord>& out) {
  const auto& ids =
      require<arrow::FixedSizeBinaryArray>(batch, kNodeIdColumn, "node_id column missing");
  const auto& tombstone =
      require<arrow::BooleanArray>(batch, kTombstoneColumn, "tombstone column missing");
  const auto& lsns = require<arrow::UInt64Array>(batch, kLsnColumn, "lsn column missing");
  const auto& schema_versions =
      require<arrow::UInt64Array>(batch, kSchemaVersionColumn, "__schema_version column missing");
  const auto* overflow = column_as<arrow::StringArray>(batch, kOverflowJsonColumn);

  // The properties read: the requested ones and those the predicates test.
  std::optional<std::set<std::string, std::less<>>> read_set;
  // With no requested list read_set stays unset and nothing is skipped. A read_set that is set but
  // empty means the opposite: no typed column is read and the overflow JSON is not parsed.
  if (context.requested) {
    read_set.emplace(context.requested->begin(), context.requested->end());
    for (const auto& p : context.predicates) read_set->insert(p.property);
  }
  std::vector<std::pair<const catalog::PropertyDef*, const arrow::Array*>> typed;
  for (const auto& def : context.label->properties) {
    if (read_set && !read_set->contains(def.name)) continue;
    const auto column = batch.GetColumnByName(property_column_name(def.name));
    if (column) typed.emplace_back(&def, column.get());
  }
  const bool read_overflow = overflow != nullptr && (!read_set || !read_set->empty());
  const auto outside_request = [&](const std::string& name) {
    if (context.requested && std::find(context.requested->begin(), context.requested->end(),
                                       name) == context.requested->end()) {
      return true;
    }
    return context.output && !context.output->contains(name);
  };

  uint64_t examined = 0;
  // The limit is tested before a row is counted: with a limit of 2, one record already in `out`
  // and the next match at row 4, rows 0 to 4 are visited and 5 is returned.
  for (int64_t row = 0; row < batch.num_rows() && out.size() < context.row_limit; ++row) {
    ++examined;
    if (tombstone.Value(row)) continue;
    std::set<std::string> labels = labels_at(batch, row, *context.labels, context.fallback_label);
    if (context.required_label && !labels.contains(*context.required_label)) continue;
    // The copy below takes kNodeIdBytes whatever the column's width, so the width has to be
    // checked first.
    if (ids.byte_width() != kNodeIdBytes) throw StorageError::invariant("node_id row length != 16");
    NodeRecord record;
    std::memcpy(record.id.bytes.data(), ids.GetValue(row), kNodeIdBytes);
    for (const auto& [def, column] : typed) {
      auto value = column_value_at(*column, row, def->data_type);
      if (value) record.properties.insert_or_assign(def->name, std::move(*value));
    }
    // Runs after the typed columns, so a name present in both ends up with the overflow value.
    if (read_overflow && !overflow->IsNull(row)) {
      core::PropertyMap parsed;
      try {
        parsed = core::value_json::properties_from_json(overflow->GetView(row));
      } catch (const core::JsonError& error) {
        throw StorageError::json(error);
      }
      for (auto& [name, value] : parsed) {
        if (!read_set || read_set->contains(name)) {
          record.properties.insert_or_assign(name, std::move(value));
        }
      }
    }
    record.lsn = lsns.Value(row);
    record.schema_version = schema_versions.Value(row);
    if (!predicates::matches_properties(record.properties, context.predicates)) continue;
    // Has to follow the predicate test, which may need properties that are dropped here. A name
    // must pass both lists, where they are present, to stay.
    if (context.requested || context.output) {
      std::erase_if(record.properties,
                    [&](const auto& entry) { return outside_request(entry.first); });
    }
    record.labels = std::move(labels);
    out.push_back(std::move(record));
  }
  return examined;
}

std::pair<uint64_t, uint64_t> limited_scan(arrow::RecordBatchReader& reader,
                                           const ScanContext& context, std::vector<NodeRecord>& out,
                                           const QueryLimits* limits) {
  uint64_t decoded = 0;
  uint64_t examined = 0;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    check_page_read(reader.ReadNext(&batch), "parquet limited read: ", "<in-memory>");
    if (batch == nullptr) break;
    const uint64_t seen = scan_batch(*batch, context, out);
    // The whole batch counts as decoded even when the limit stops scan_batch early: 10 rows
    // visited out of 1000 add 1000 here and 10 to examined. With a limit of 0 the first batch is
    // still read and counted.
    decoded = saturating_add(decoded, static_cast<uint64_t>(batch->num_rows()));
    examined = saturating_add(examined, seen);
    if (out.size() >= context.row_limit) break;
    if (limits != nullptr) limits->check_cancel_and_deadline();
  }
  return {decoded, examined};
}

}  // namespace zelkra::storage::sst::nodes
