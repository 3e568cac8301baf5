// The ".nloc2" side-car of a node table: where each node's row lies, and its latest exact
// record, without opening the table. Two paged indexes back to back, then the records:
//
//   0 ..                 NodeLocator index (kind 3): header and pages; NodeId -> u64 row
//                        ordinal, inline (leaf entry: u16 16 | id | u16 8 | u64 ordinal)
//   locator length ..    NodeRecord index (kind 5): header and pages; its base offset is the
//                        locator's value region offset (bytes 36..44 of the locator header)
//   .. end               the record index's value region: the encoded records in push order
//                        (leaf entry: u16 16 | id | u64 offset | u32 length | u32 CRC-32)
//
// Rows arrive in table order, which is ascending NodeId order; a row's ordinal is its
// position in the table. Both indexes have the same entry count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/index/paged_index_parts_builder.h"
#include "zelkra/storage/object_store/namespace_paths.h"
#include "zelkra/storage/object_store/upload/spooled_object.h"

namespace zelkra::storage {

inline constexpr std::string_view kNodeLocatorSuffix = "nloc2";

// What a flush or compaction uploads for a side-car.
struct NodeLocatorSidecarUpload {
  std::string relative_key;  // "sst/level{L}/{32 hex digits of the table id}-nodes.nloc2"
  ObjectPath path;
  uint64_t size_bytes = 0;
  uint64_t entry_count = 0;
  SpooledObject body;
};

// The object is `parts` and then `files`, in order: the halves' headers and pages stay in
// memory until they spill, and the record values are always spooled.
struct NodeLocatorSidecar {
  std::vector<std::string> parts;    // the in-memory prefix, non-empty buffers
  std::vector<SpoolTempFile> files;  // the rest, each rewound
  uint64_t value_region_length = 0;
  uint64_t total_length = 0;
  uint64_t entry_count = 0;

  // The whole object in memory (for checks of small side-cars); the files are rewound after.
  std::string read_object();

  // The upload record of the side-car of the node table `table_id` at `level`: the parts,
  // then the value file, as one object of total_length bytes.
  static NodeLocatorSidecarUpload describe(const NamespacePaths& paths, uint32_t level,
                                           const core::Uuid& table_id, NodeLocatorSidecar sidecar);
};

class NodeLocatorSidecarBuilder {
 public:
  explicit NodeLocatorSidecarBuilder(core::EnvLookup env = core::process_env(),
                                     uint64_t page_spill_bytes = kPagedIndexPageSpillBytes);

  // One row: its NodeId (strictly above the previous row's) and its encoded exact record.
  void push(const core::NodeId& id, std::string_view record);
  NodeLocatorSidecar finish() &&;

  uint64_t rows() const noexcept { return rows_; }

 private:
  PagedIndexPartsBuilder locator_;
  PagedIndexPartsBuilder records_;
  core::EnvLookup env_;
  uint64_t rows_ = 0;
};

}  // namespace zelkra::storage
