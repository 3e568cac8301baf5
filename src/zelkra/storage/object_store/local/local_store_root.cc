/*
 * Turns an object key into the path of its file below the canonical root, checking each part of
 * the key first and throwing for one that is refused.
 */
#include "zelkra/storage/object_store/local/local_store_root.h"

#include <fmt/format.h>

#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage::local {

std::filesystem::path StoreRoot::file_of(const ObjectPath& key, bool for_write) const {
  return std::filesystem::path(file_text_of(key, for_write));
}

std::string StoreRoot::file_text_of(const ObjectPath& key, bool for_write) const {
  if (key.empty()) {
    throw ObjectStoreError::generic(kStoreName, "the store root is not an object key");
  }
  const std::string& base = canonical.native();
  const std::string_view text = key.text();
  std::string path;
  // The 1 is for the separator, so the appends below need no second allocation.
  path.reserve(base.size() + 1 + text.size());
  path = base;
  // The root "/" already ends in the separator; every other canonical root does not.
  if (path.empty() || path.back() != '/') path += '/';
  size_t from = 0;
  while (true) {
    const size_t slash = text.find('/', from);
    const std::string_view part =
        text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    // Doubled, leading and trailing slashes are refused as empty parts: "ns//a" splits into "ns",
    // "" and "a". A NUL would cut the path short in system calls.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      throw ObjectStoreError::generic(
          kStoreName, fmt::format("key {} does not name a file below the store root", key.text()));
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  path += text;
  // 7 is the length of ".zelkra": this refuses ".zelkra" and ".zelkra/tmp", but not ".zelkra2".
  if (for_write && text.starts_with(".zelkra") && (text.size() == 7 || text[7] == '/')) {
    throw ObjectStoreError::generic(
        kStoreName,
        fmt::format("key {} lies in the store's reserved directory .zelkra", key.text()));
  }
  return path;
}

}  // namespace zelkra::storage::local
