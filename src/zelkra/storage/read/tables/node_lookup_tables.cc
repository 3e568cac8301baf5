#include "zelkra/storage/read/tables/node_lookup_tables.h"

#include <arrow/array.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/metadata.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/cache/range_source_input_file.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_table_input.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/nodes/read/node_sst_lookup.h"
#include "zelkra/storage/sst/nodes/read/node_sst_object.h"

namespace zelkra::storage {

using core::StorageError;
using sst::nodes::NodeRowLookup;

namespace {

// The Arrow schema that the footer's metadata describes (the stored "ARROW:schema" when there
// is one), without reading the object again.
std::shared_ptr<arrow::Schema> stored_schema(const parquet::FileMetaData& metadata,
                                             const std::string& path) {
  std::shared_ptr<arrow::Schema> schema;
  const arrow::Status status = parquet::arrow::FromParquetSchema(
      metadata.schema(), parquet::ArrowReaderProperties(), metadata.key_value_metadata(), &schema);
  if (!status.ok()) {
    throw StorageError::invariant(fmt::format("parquet schema {}: {}", path, status.ToString()));
  }
  return schema;
}

// What a kept schema holds, for the metadata cache's weight: a fixed part and each field's
// object, name and type.
uint64_t stored_schema_weight(const arrow::Schema& schema) {
  uint64_t weight = 256;
  for (const auto& field : schema.fields()) weight += 160 + field->name().size();
  return weight;
}

}  // namespace

RowPosition find_row(const DecodedRowGroup& batches, const core::NodeId& id) {
  const auto key = [&](const arrow::FixedSizeBinaryArray& ids, int64_t row) {
    return std::memcmp(ids.GetValue(row), id.bytes.data(), 16);
  };
  // The batches of a row group share one schema: the column is looked up by name once.
  const arrow::Schema* named = nullptr;
  int column = -1;
  for (size_t b = 0; b < batches.size(); ++b) {
    const arrow::RecordBatch& batch = *batches[b];
    if (batch.schema().get() != named) {
      named = batch.schema().get();
      column = named->GetFieldIndex(std::string(sst::nodes::kNodeIdColumn));
    }
    const std::shared_ptr<arrow::Array> values = column >= 0 ? batch.column(column) : nullptr;
    const auto* ids = values && values->type_id() == arrow::Type::FIXED_SIZE_BINARY
                          ? static_cast<const arrow::FixedSizeBinaryArray*>(values.get())
                          : nullptr;
    if (ids == nullptr || ids->byte_width() != 16 || ids->null_count() > 0) {
      return {RowPosition::Kind::Unusable};
    }
    if (ids->length() == 0 || key(*ids, ids->length() - 1) < 0) continue;
    int64_t lo = 0, hi = ids->length() - 1;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (key(*ids, mid) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (key(*ids, lo) == 0) return {RowPosition::Kind::Found, b, lo};
    return {};
  }
  return {};
}

std::optional<std::vector<std::shared_ptr<const DecodedRowGroup>>> resident_row_groups(
    const SnapshotState& snapshot, const std::string& path, std::span<const core::NodeId> sorted) {
  StorageCaches* caches = snapshot.storage_caches().get();
  if (caches == nullptr) return std::nullopt;
  const CachedSstFooter footer = caches->get_sst_footer(path);
  if (!footer.metadata) return std::nullopt;
  const std::vector<int> row_groups =
      footer.node_id_bounds ? footer.node_id_bounds->row_groups_for(sorted)
                            : sst::nodes::row_groups_for_node_ids(*footer.metadata, sorted);
  std::vector<std::shared_ptr<const DecodedRowGroup>> resident;
  resident.reserve(row_groups.size());
  for (const int rg : row_groups) {
    auto hit = caches->get_decoded_row_group(path, static_cast<uint64_t>(rg));
    if (!hit) return std::nullopt;
    resident.push_back(std::move(hit));
  }
  return resident;
}

namespace {

// The row of `id` in decoded row groups. A group without a usable node_id column is decoded row
// by row, which names the defect.
NodeRowLookup row_in_decoded(const std::vector<std::shared_ptr<const DecodedRowGroup>>& groups,
                             std::span<const catalog::PropertyDef> properties,
                             const catalog::LabelDict& dict, const core::NodeId& id,
                             const std::string& scope) {
  for (const auto& batches : groups) {
    const RowPosition at = find_row(*batches, id);
    if (at.kind == RowPosition::Kind::Absent) continue;
    NodeRowLookup row = at.kind == RowPosition::Kind::Found
                            ? sst::nodes::find_node_row({(*batches)[at.batch]->Slice(at.row, 1)},
                                                        properties, id, dict, scope)
                            : sst::nodes::find_node_row(*batches, properties, id, dict, scope);
    if (row.kind != NodeRowLookup::Kind::NotFound) return row;
  }
  return {};
}

// The tables whose existence a cold lookup has checked, per cache set (a new client's cache set
// checks again): a lookup answered by the node-record index never opens the table, but a table
// that is gone must fail the lookup as a read would. Bounded: past kMaxCheckedTables keys the
// checks start again.
class CheckedTables {
 public:
  static constexpr size_t kMaxCheckedTables = 4096;

  bool contains(const std::string& key) {
    std::lock_guard lock(mutex_);
    return checked_.contains(key);
  }
  void insert(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (checked_.size() >= kMaxCheckedTables) checked_.clear();
    checked_.insert(key);
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> checked_;
};

CheckedTables& checked_tables() {
  static auto* checked = new CheckedTables();
  return *checked;
}

// A cold lookup answered by the node-record index (lookup_node_in_table); none when the
// side-car cannot answer.
std::optional<NodeRowLookup> cold_record_lookup(const SnapshotState& snapshot,
                                                const catalog::SstDescriptor& sst,
                                                const core::NodeId& id, bool keep_values,
                                                std::shared_ptr<const std::string>* text) {
  if (!snapshot.storage_caches() || !node_record_index_usable(sst)) return std::nullopt;
  const std::string path = snapshot.object_key(sst.path);
  std::string checked_key = std::to_string(snapshot.storage_caches()->instance());
  checked_key.append(" ").append(path);
  check_installed_query_limits();
  // The table is not read, but it must exist: its absence fails the lookup as a read would.
  if (!checked_tables().contains(checked_key)) {
    store_call([&] { return snapshot.store().store->head(ObjectPath::from_text(path)); });
    checked_tables().insert(checked_key);
  }
  std::optional<std::vector<sst::nodes::ExactNodeResult>> found = read_node_record_index(
      snapshot, sst, std::span(&id, 1), sst.scope, keep_values, text != nullptr);
  if (!found) return std::nullopt;
  NodeRowLookup row;
  for (sst::nodes::ExactNodeResult& result : *found) {
    if (result.id != id) continue;
    row.lsn = result.lsn;
    const bool live = result.live || result.text;
    row.kind = live ? NodeRowLookup::Kind::Live : NodeRowLookup::Kind::Tombstone;
    row.record = std::move(result.live);
    if (text != nullptr) *text = std::move(result.text);
  }
  return row;
}

}  // namespace

bool read_table_whole(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                      const std::string& path, Bytes& cached_bytes) {
  if (sst.size_bytes < SnapshotState::kRangedReadThreshold) return true;
  if (StorageCaches* caches = snapshot.storage_caches().get()) {
    cached_bytes = caches->get_object_bytes(path);
  }
  return cached_bytes != nullptr;
}

bool node_table_reuse_enabled() {
  const char* value = core::env_value("ZELKRA_NODE_TABLE_REUSE");
  return value == nullptr || std::string_view(value) != "0";
}

NodeTableInput open_node_table(const SnapshotState& snapshot, const catalog::SstDescriptor& sst) {
  NodeTableInput table{
      snapshot.object_key(sst.path), label_def_cloned(snapshot.manifest(), sst.scope), {}};
  StorageCaches* caches = snapshot.storage_caches().get();
  const bool reuse = caches != nullptr && node_table_reuse_enabled();
  const CachedSstFooter resident = caches ? caches->get_sst_footer(table.path) : CachedSstFooter{};
  std::shared_ptr<parquet::FileMetaData> metadata = resident.metadata;
  const bool cached = metadata != nullptr;
  Bytes bytes;
  if (read_table_whole(snapshot, sst, table.path, bytes)) {
    if (!bytes) bytes = snapshot.fetch_object_checked(sst);
    if (!metadata) metadata = sst::nodes::load_metadata(bytes);
    table.input = {std::make_shared<arrow::io::BufferReader>(bytes), metadata, table.path};
  } else {
    auto source = sst::nodes::head_and_check(snapshot.store().store,
                                             ObjectPath::from_text(table.path), sst.size_bytes);
    const sst::nodes::NodeSstFileReader reader(source, sst.size_bytes, metadata);
    auto loaded = reader.get_metadata();
    if (!loaded.ok()) {
      // A failure of the store or the range cache keeps its own error.
      if (auto error = storage_error_from_status(loaded.status())) throw *error;
      throw StorageError::invariant(
          fmt::format("parquet metadata async {}: {}", table.path, loaded.status().ToString()));
    }
    metadata = *loaded;
    table.input = {reader.input_file(), metadata, table.path};
  }
  table.whole = bytes != nullptr;
  const std::string_view where = table.whole ? std::string_view("<in-memory>") : table.path;
  // The stored schema is decoded from the footer's "ARROW:schema" key (base64, then an IPC
  // message): kept with the metadata, since the object never changes. The columns are checked
  // on every open, against the label as this snapshot declares it.
  std::shared_ptr<arrow::Schema> schema = reuse ? resident.stored_schema : nullptr;
  const bool schema_cached = schema != nullptr;
  if (!schema) schema = stored_schema(*metadata, table.path);
  sst::nodes::check_node_sst_columns(*schema, table.label.properties, where);
  if (caches && (!cached || (reuse && !schema_cached))) {
    CachedSstFooter footer{metadata, resident.node_id_bounds, resident.node_id_bounds_bytes};
    if (!footer.node_id_bounds &&
        sst::nodes::find_leaf_named(*metadata->schema(), sst::nodes::kNodeIdColumn) >= 0) {
      footer.node_id_bounds = std::make_shared<const sst::nodes::NodeIdRowGroupBounds>(*metadata);
      footer.node_id_bounds_bytes = footer.node_id_bounds->size_bytes();
    }
    if (reuse) {
      footer.stored_schema = schema;
      footer.stored_schema_bytes = stored_schema_weight(*schema);
    }
    caches->insert_sst_metadata(table.path, std::move(footer));
  }
  if (reuse) table.decoded_caches = snapshot.storage_caches();
  return table;
}

NodeRowLookup lookup_node_in_table(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                                   const core::NodeId& id, bool keep_record_values,
                                   std::shared_ptr<const std::string>* text) {
  const std::string path = snapshot.object_key(sst.path);
  // Metadata and every row group that may hold the id resident: answered from memory.
  if (auto resident = resident_row_groups(snapshot, path, std::span(&id, 1))) {
    return row_in_decoded(*resident, label_properties(snapshot.manifest(), sst.scope),
                          snapshot.label_dict(), id, sst.scope);
  }
  if (!snapshot.bloom_may_contain(sst, id)) return {};
  if (std::optional<NodeRowLookup> record =
          cold_record_lookup(snapshot, sst, id, keep_record_values, text)) {
    return std::move(*record);
  }
  const NodeTableInput table = open_node_table(snapshot, sst);
  StorageCaches* caches = snapshot.storage_caches().get();
  if (caches == nullptr) {
    return sst::nodes::lookup_node(table.input, table.label.properties, id, snapshot.label_dict(),
                                   sst.scope);
  }
  // With a cache set the candidate row groups are decoded once into it, so that later lookups
  // in them are answered from memory by the shortcut above.
  const std::vector<int> row_groups =
      sst::nodes::row_groups_for_node_ids(*table.input.metadata, std::span(&id, 1));
  std::vector<std::shared_ptr<const DecodedRowGroup>> decoded;
  for (auto& [rg, batches] : sst::nodes::read_row_groups(table.input, row_groups)) {
    auto shared = std::make_shared<const DecodedRowGroup>(std::move(batches));
    caches->insert_decoded_row_group(path, static_cast<uint64_t>(rg), shared);
    decoded.push_back(std::move(shared));
  }
  return row_in_decoded(decoded, table.label.properties, snapshot.label_dict(), id, sst.scope);
}

}  // namespace zelkra::storage
