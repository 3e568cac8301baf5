// Test-only: keys and live path sets of the typed caches.
#pragma once

#include <initializer_list>
#include <string>

#include "zelkra/storage/read_cache/cache_key.h"
#include "zelkra/storage/read_cache/cache_path_registry.h"

namespace zelkra::storage::cache_test {

// The key of a whole object's bytes at `path`.
inline CacheKey object_key(std::string path) {
  return CacheKey{CacheKind::ObjectBytes, std::move(path)};
}

inline LivePathSet live_of(std::initializer_list<std::string> paths) {
  LivePathSet live;
  for (const std::string& p : paths) live.insert(p);
  return live;
}

}  // namespace zelkra::storage::cache_test
