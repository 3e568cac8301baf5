/*
 * Wraps finished side-car files as upload objects, taking ownership of the spooled data, and forms
 * the matching descriptor paths. The same level and name must go to the object and to its path, or
 * the descriptor would point at nothing uploaded.
 */
#include "zelkra/storage/flush/sidecar_build_result.h"

#include "zelkra/storage/index/paged_index_format.h"

namespace zelkra::storage::flush {

FlushObject paged_index_object(const NamespacePaths& paths, uint32_t level, std::string_view name,
                               SpooledPagedIndex index) {
  return FlushObject{paths.sst_path(level, name), std::move(index).into_upload_body()};
}

FlushObject spool_file_object(const NamespacePaths& paths, uint32_t level, std::string_view name,
                              SpoolTempFile file, uint64_t length) {
  SpooledObject body;
  body.files.push_back(std::move(file).into_spool_file());
  body.len = length;
  return FlushObject{paths.sst_path(level, name), std::move(body)};
}

std::string sidecar_relative_path(uint32_t level, std::string_view name) {
  return paged_index::sst_object_key(level, name);
}

}  // namespace zelkra::storage::flush
