// What the property side-car builds (unique, equality, composite) of a node table return: the
// descriptors its SstDescriptor lists, the objects to upload (in descriptor order), and a note
// for every index left out of this table with the reason. An index left out only costs its
// lookups a scan of this table; the table and its other side-cars are still written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"
#include "zelkra/storage/object_store/namespace_paths.h"

namespace zelkra::storage::flush {

template <class Descriptor>
struct SidecarBuildResult {
  std::vector<Descriptor> descriptors;
  std::vector<FlushObject> objects;
  std::vector<std::string> notes;
};

// The paged index as an object named `name` at `level`.
FlushObject paged_index_object(const NamespacePaths& paths, uint32_t level, std::string_view name,
                               SpooledPagedIndex index);

// A spool file of `length` bytes as an object named `name` at `level`.
FlushObject spool_file_object(const NamespacePaths& paths, uint32_t level, std::string_view name,
                              SpoolTempFile file, uint64_t length);

// "sst/level{level}/{name}": the descriptor path of an object.
std::string sidecar_relative_path(uint32_t level, std::string_view name);

}  // namespace zelkra::storage::flush
