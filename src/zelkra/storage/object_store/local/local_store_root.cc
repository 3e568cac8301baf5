#include "zelkra/storage/object_store/local/local_store_root.h"

#include <fmt/format.h>

#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage::local {

std::filesystem::path StoreRoot::file_of(const ObjectPath& key, bool for_write) const {
  if (key.empty()) {
    throw ObjectStoreError::generic(kStoreName, "the store root is not an object key");
  }
  std::filesystem::path path = canonical;
  const auto parts = key.parts();
  for (std::string_view part : parts) {
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      throw ObjectStoreError::generic(
          kStoreName, fmt::format("key {} does not name a file below the store root", key.text()));
    }
    path /= part;
  }
  if (for_write && parts.front() == ".zelkra") {
    throw ObjectStoreError::generic(
        kStoreName,
        fmt::format("key {} lies in the store's reserved directory .zelkra", key.text()));
  }
  return path;
}

}  // namespace zelkra::storage::local
