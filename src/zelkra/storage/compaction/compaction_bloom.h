// The bloom side-car of a table a pass writes: encoded, read back and checked before it is
// stored, so a pass never lists a filter that readers would refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"

namespace zelkra::storage::compaction {

// Throws StorageError::Corrupted at `relative_path` with "bloom body too small ({} bytes)",
// "bloom magic mismatch", "unsupported bloom format_major={}" or "bloom size mismatch: header
// says {} bytes, got {}", checked in this order.
void check_compaction_bloom(std::string_view relative_path, std::string_view bytes);

// Checks and stores encoded side-car bytes at "sst/level{level}/{name}"; returns its descriptor.
catalog::BloomDescriptor store_compaction_bloom(const StoreHandle& store, uint32_t level,
                                                const std::string& name, std::string_view bytes);

// The side-car "{id}-{kind_name}-{scope}.bloom" of a table written by a pass; none without a
// filter.
std::optional<catalog::BloomDescriptor> write_compaction_bloom_sidecar(
    const StoreHandle& store, const core::Uuid& id, std::string_view kind_name,
    const std::string& scope, uint32_t level, const std::optional<sst::nodes::BloomFilter>& filter);

}  // namespace zelkra::storage::compaction
