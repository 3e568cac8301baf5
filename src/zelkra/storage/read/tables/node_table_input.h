// A node table opened for the node lookups: its object key, the label definition that types its
// property columns, and the Parquet input with the metadata parsed once (node_lookup_tables.h
// describes whole and ranged reads).
#pragma once

#include <memory>
#include <string>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/storage/cache/byte_buffer.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"

namespace zelkra::storage {

class SnapshotState;
class StorageCaches;

struct NodeTableInput {
  std::string path;  // the full object key
  catalog::LabelDef label;
  sst::nodes::NodeSstInput input;
  bool whole = false;  // the object's bytes are in memory
  // The snapshot's cache set when its scans may keep and reuse the table's decoded row groups
  // (node_table_scan.h); null otherwise.
  std::shared_ptr<StorageCaches> decoded_caches;
};

// Whether `sst` is read whole: below the snapshot's ranged-read threshold, or ranged but with its
// bytes already in the cache set's object-bytes cache (left in `cached_bytes`).
bool read_table_whole(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                      const std::string& path, Bytes& cached_bytes);

// Opens the table whole or by ranges, its metadata from the cache set when resident (and stored
// there otherwise), its columns checked by name. Throws StorageError: the fetch's errors,
// "parquet open: {}", "parquet metadata async {}: {}", the HEAD checks of head_and_check and the
// column checks of check_node_sst_columns.
NodeTableInput open_node_table(const SnapshotState& snapshot, const catalog::SstDescriptor& sst);

// Whether opened tables keep what they decode for later scans (the stored Arrow schema with the
// cached metadata, small tables' row groups in the decoded row-group cache): on unless
// ZELKRA_NODE_TABLE_REUSE is "0", read at each open.
bool node_table_reuse_enabled();

}  // namespace zelkra::storage
