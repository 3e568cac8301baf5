/*
 * Opens node tables and looks up one node in one table, trying the storage caches before the
 * object store. A lookup is answered from decoded row groups when all that may hold the id are
 * resident, else it asks the bloom filter, and only then opens the table. Opening works on the
 * whole object in memory or on ranged reads, and leaves newly loaded metadata in the caches for
 * later calls.
 */
#include "zelkra/storage/read/node_lookup_tables.h"

#include <arrow/io/memory.h>
#include <arrow/type.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/metadata.h>

#include "zelkra/storage/cache/range_source_input_file.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/read/node_table_input.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/sst/nodes/node_sst_footer.h"
#include "zelkra/storage/sst/nodes/node_sst_lookup.h"
#include "zelkra/storage/sst/nodes/node_sst_object.h"

namespace zelkra::storage {

using core::StorageError;
using sst::nodes::NodeRowLookup;

bool is_shortcut_fallback(const StorageError& error) {
  switch (error.kind()) {
    case StorageError::Kind::Corrupted:
    case StorageError::Kind::Invariant:
      return true;
    case StorageError::Kind::ObjectStore:
      // An ObjectStore error counts only with a NotFound or Precondition cause; one without an
      // ObjectStoreError cause gives false.
      if (const auto* cause = error.cause_as<ObjectStoreError>()) {
        return cause->kind() == ObjectStoreError::Kind::NotFound ||
               cause->kind() == ObjectStoreError::Kind::Precondition;
      }
      return false;
    default:
      return false;
  }
}

namespace {

// The Arrow schema that the footer's metadata describes (the stored "ARROW:schema" when there
// is one), without reading the object again.
std::shared_ptr<arrow::Schema> stored_schema(const parquet::FileMetaData& metadata,
                                             const std::string& path) {
  std::shared_ptr<arrow::Schema> schema;
  // The key-value metadata carries the stored Arrow schema; without it the types would be derived
  // from the Parquet columns alone.
  const arrow::Status status = parquet::arrow::FromParquetSchema(
      metadata.schema(), parquet::ArrowReaderProperties(), metadata.key_value_metadata(), &schema);
  if (!status.ok()) {
    throw StorageError::invariant(fmt::format("parquet schema {}: {}", path, status.ToString()));
  }
  return schema;
}

}  // namespace

bool read_table_whole(const Snapshot& snapshot, const catalog::SstDescriptor& sst,
                      const std::string& path, Bytes& cached_bytes) {
  // A small table returns true with `cached_bytes` untouched, so the caller must fetch it. With a
  // threshold of 16777216, a size of 16777215 stops here, while 16777216 is read whole only if the
  // cache already holds the object.
  if (sst.size_bytes < snapshot.ranged_read_threshold()) return true;
  if (StorageCaches* caches = snapshot.storage_caches().get()) {
    cached_bytes = caches->get_object_bytes(path);
  }
  return cached_bytes != nullptr;
}

NodeTableInput open_node_table(const Snapshot& snapshot, const catalog::SstDescriptor& sst) {
  NodeTableInput table{snapshot.object_key(sst.path), snapshot.label_def_cloned(sst.scope), {}};
  StorageCaches* caches = snapshot.storage_caches().get();
  std::shared_ptr<parquet::FileMetaData> metadata =
      caches ? caches->get_sst_metadata(table.path) : nullptr;
  // Taken before `metadata` is filled in below, so that only newly loaded metadata is inserted at
  // the end.
  const bool cached = metadata != nullptr;
  Bytes bytes;
  if (read_table_whole(snapshot, sst, table.path, bytes)) {
    if (!bytes) bytes = snapshot.fetch_object_checked(sst);
    if (!metadata) metadata = sst::nodes::load_metadata(bytes);
    table.input = {std::make_shared<arrow::io::BufferReader>(bytes), metadata};
  } else {
    // The size is checked first because a Parquet footer is found from the end of the file: a
    // wrong size would misplace every read of it.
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
    table.input = {reader.input_file(), metadata};
  }
  const std::string_view where = bytes ? std::string_view("<in-memory>") : table.path;
  // Runs for cached metadata too, since the label's properties come from this snapshot. It
  // precedes the insert, so metadata that fails here is not cached by this call.
  sst::nodes::check_node_sst_columns(*stored_schema(*metadata, table.path), table.label.properties,
                                     where);
  if (caches && !cached) caches->insert_sst_metadata(table.path, metadata);
  return table;
}

NodeRowLookup lookup_node_in_table(const Snapshot& snapshot, const catalog::SstDescriptor& sst,
                                   const core::NodeId& id) {
  const std::string path = snapshot.object_key(sst.path);
  // Metadata and every row group that may hold the id resident: answered from memory.
  if (StorageCaches* caches = snapshot.storage_caches().get()) {
    if (const auto metadata = caches->get_sst_metadata(path)) {
      const std::vector<int> row_groups =
          sst::nodes::row_groups_for_node_ids(*metadata, std::span(&id, 1));
      std::vector<std::shared_ptr<const DecodedRowGroup>> resident;
      for (const int rg : row_groups) {
        auto hit = caches->get_decoded_row_group(path, static_cast<uint64_t>(rg));
        // One absent group ends the shortcut, as the id might be in it. With candidates 2 and 5
        // and only 2 resident, the sizes are 1 and 2, and the lookup goes on to the bloom filter.
        if (!hit) break;
        resident.push_back(std::move(hit));
      }
      // Also holds when no row group can contain the id (0 == 0): the loop is skipped and the
      // empty result returned without touching the store.
      if (resident.size() == row_groups.size()) {
        const catalog::LabelDef label = snapshot.label_def_cloned(sst.scope);
        for (const auto& batches : resident) {
          NodeRowLookup row = sst::nodes::find_node_row(*batches, label.properties, id,
                                                        snapshot.label_dict(), sst.scope);
          if (row.kind != NodeRowLookup::Kind::NotFound) return row;
        }
        return {};
      }
    }
  }
  // A bloom filter's "no" is definite, so the table need not be opened; its "maybe" can be wrong,
  // so the rows still decide.
  if (!snapshot.bloom_may_contain(sst, id)) return {};
  const NodeTableInput table = open_node_table(snapshot, sst);
  return sst::nodes::lookup_node(table.input, table.label.properties, id, snapshot.label_dict(),
                                 sst.scope);
}

}  // namespace zelkra::storage
