// The values the typed caches of StorageCaches hold. Every value is a shared handle, so a hit
// costs one reference count and the reader never holds a reference into a cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/cache/byte_buffer.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow
namespace parquet {
class FileMetaData;
}
namespace zelkra::storage::sst::nodes {
class NodeIdRowGroupBounds;
}

namespace zelkra::storage {

// The decoded record batches of one row group of a node table.
using DecodedRowGroup = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// A node table's footer as the metadata cache keeps it: the parsed metadata and the node_id
// bounds of its row groups (null when the footer has no node_id column).
struct CachedSstFooter {
  std::shared_ptr<parquet::FileMetaData> metadata;
  std::shared_ptr<const sst::nodes::NodeIdRowGroupBounds> node_id_bounds;
  // What the bounds hold, counted in the entry's weight; carried by the reader that read them,
  // since the caches do not know node tables.
  uint64_t node_id_bounds_bytes = 0;
  // The Arrow schema the footer stores (decoded from its "ARROW:schema" key once), null when
  // the reader did not keep it; its weight is counted like the bounds'.
  std::shared_ptr<arrow::Schema> stored_schema;
  uint64_t stored_schema_bytes = 0;
};

// A decoded property side-car: the equality form maps a value's key bytes to the nodes holding
// it, the unique form to the one node holding it.
struct PropertySidecarMap {
  using Equality = std::map<std::string, std::vector<core::NodeId>>;
  using Unique = std::map<std::string, core::NodeId>;
  std::variant<Equality, Unique> map;
};

// A decoded search segment. Kinds 0 and 1 are the two decoded forms of a text segment, kind 2
// a vector segment, kind 3 an opened Search-LSM text segment (its checked footer, version
// table and source); the weight of the value is computed once, by the reader that decoded it.
struct SearchSegment {
  static constexpr uint8_t kTextPostings = 0;
  static constexpr uint8_t kTextTerms = 1;
  static constexpr uint8_t kVector = 2;
  static constexpr uint8_t kOpenedText = 3;
  uint8_t kind = kTextTerms;
  std::shared_ptr<const void> value;
  uint64_t value_weight = 0;
};

// A value whose type belongs to a reader that keeps it (a parsed bloom side-car, an edge
// stream or an edge reader), with the size that its weight counts.
struct ReaderValue {
  std::shared_ptr<const void> value;
  uint64_t size_weight = 0;
};

}  // namespace zelkra::storage
