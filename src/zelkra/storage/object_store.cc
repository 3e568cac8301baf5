/*
 * Reads the half-open range [start, end) through get, with the other options left at their
 * defaults.
 */
#include "zelkra/storage/object_store.h"

namespace zelkra::storage {

std::string ObjectStore::get_range(const ObjectPath& key, uint64_t start, uint64_t end) {
  GetOptions options;
  options.range = ByteRange{start, end};
  return get(key, options).bytes;
}

}  // namespace zelkra::storage
