// What a flush build produces: one FlushBuildOutput per table, in build order (the node table
// first when there are node rows, then the forward and the inverse table of each edge type in
// name order), and the object names they live under.
//
// Object names start with the table id as 32 lower-case hexadecimal digits, lie under
// sst/level0 and are referenced from descriptors by their path relative to the namespace
// ("sst/level0/" and the name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/storage/flush/flush_upload.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/object_store/namespace_paths.h"
#include "zelkra/storage/sst/pages/node_property_pages_writer.h"

namespace zelkra::storage::flush {

inline constexpr uint32_t kFlushLevel = 0;

// A bloom side-car, held in memory.
struct BloomSidecar {
  ObjectPath path;
  std::string bytes;
};

struct FlushBuildOutput {
  catalog::SstDescriptor descriptor;
  FlushObject table;
  std::optional<BloomSidecar> bloom;
  std::vector<FlushObject> side_objects;
  // Edge rows the forward table's edge-point side-car could not hold. A side-car that misses
  // rows would answer "no such edge" for them, so such a table ships without one.
  uint64_t edge_point_skipped = 0;
  std::optional<std::string> edge_point_note;  // why the table has no side-car, if it lost it
  // Property side-cars (unique, equality, composite) left out of a node table, with the reason.
  std::vector<std::string> sidecar_notes;
  // Its objects were uploaded as soon as it was built (their bodies are gone).
  bool uploaded = false;
};

// "sst/level0/" followed by `name`: the descriptor path of a level-0 object.
std::string level0_relative_path(std::string_view name);
// "sst/level{level}/" followed by `name`.
std::string level_relative_path(uint32_t level, std::string_view name);

// The descriptor of a bloom side-car read back from its encoded body (header fields and the
// XXH3-64 trailer). Throws StorageError::Corrupted for a body that is no bloom side-car.
catalog::BloomDescriptor describe_bloom(std::string relative_path, std::string_view body);

// The upload body of spool files written one after the other, `length` bytes in all.
SpooledObject spooled_body(std::vector<SpoolTempFile> files, uint64_t length);

// The property pages of node table `table_id` as an object named "{name_id}-nodes.npp" at
// `level`, and their descriptor in `descriptor` (the caller checks the pages' binding first).
FlushObject node_property_pages_object(const NamespacePaths& paths, uint32_t level,
                                       const core::Uuid& table_id, const core::Uuid& name_id,
                                       sst::pages::NodePropertyPagesOutput out,
                                       catalog::NodePropertyPagesDescriptor& descriptor);

}  // namespace zelkra::storage::flush
