// CacheKey: names one entry of one typed cache of a StorageCaches set: the cache (its kind)
// and the full object path (namespace root, "/", the path the manifest records); decoded row
// groups also carry the row-group number. The cache path registry records these keys, and
// StorageCaches::remove / contains dispatch on the kind.
//
// TextSegment and VectorSegment keys of one path are different keys, although both name the
// one search-segment entry of that path.
#pragma once

#include <cstdint>
#include <string>

#include "zelkra/core/ids/keyed_hash.h"

namespace zelkra::storage {

enum class CacheKind : uint8_t {
  ObjectBytes,
  DecodedRowGroup,
  SstMetadata,
  EdgeStream,
  EdgeReader,
  PropertySidecar,
  BloomFilter,
  TextSegment,
  VectorSegment,
};

struct CacheKey {
  CacheKind kind = CacheKind::ObjectBytes;
  std::string path;
  uint64_t row_group = 0;  // DecodedRowGroup only; 0 for every other kind

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

inline void hash_append(core::SipHasher& h, const CacheKey& key) {
  core::hash_append(h, uint64_t{static_cast<uint8_t>(key.kind)});
  core::hash_append(h, key.path);
  core::hash_append(h, key.row_group);
}

}  // namespace zelkra::storage
