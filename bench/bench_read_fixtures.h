// What the read benchmarks share: typed property definitions for their labels and a cache set
// large enough to hold their tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/storage/read_cache/storage_caches.h"

namespace zelkra::bench {

inline catalog::PropertyDef typed_property(std::string name, catalog::DataType::Kind kind) {
  catalog::PropertyDef def;
  def.name = std::move(name);
  def.data_type = catalog::DataType{kind, 0};
  return def;
}

// A new cache set: `table_bytes` each for whole objects, decoded row groups and table metadata;
// 64 MiB each for bloom filters and the path registry.
inline std::shared_ptr<storage::StorageCaches> new_bench_caches(uint64_t table_bytes) {
  storage::StorageCacheBudgets budgets;
  budgets.object_bytes = budgets.decoded_row_groups = budgets.sst_metadata = table_bytes;
  budgets.bloom_filters = budgets.registry = 64ull << 20;
  return storage::StorageCaches::create(budgets);
}

}  // namespace zelkra::bench
