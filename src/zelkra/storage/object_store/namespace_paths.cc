/*
 * Builds each key as plain text, the root if there is one, then the namespace, then the segments,
 * and leaves all cleaning and encoding to ObjectPath::from_text. The named methods only choose
 * segments and pass them to join.
 */
#include "zelkra/storage/object_store/namespace_paths.h"

#include <fmt/format.h>

namespace zelkra::storage {

ObjectPath NamespacePaths::join(std::initializer_list<std::string_view> segments) const {
  std::string text;
  text.reserve(64);
  if (!root.empty()) {
    text += root;
    text += '/';
  }
  text += namespace_;
  // An empty segment leaves a doubled or trailing slash here, which from_text drops.
  for (std::string_view segment : segments) {
    text += '/';
    text += segment;
  }
  return ObjectPath::from_text(text);
}

ObjectPath NamespacePaths::sst_path(uint32_t level, std::string_view name) const {
  const std::string level_text = fmt::format("level{}", level);
  return join({"sst", level_text, name});
}

ObjectPath NamespacePaths::wal_path(uint64_t seq) const {
  // Sixteen hex digits hold any uint64_t, and the zero padding makes text order equal numeric
  // order: 9 ends in 0009 and sorts before 10, which ends in 000a.
  const std::string name = fmt::format("{:016x}.wal", seq);
  return join({"wal", name});
}

ObjectPath NamespacePaths::manifest_pointer_path(uint64_t version) const {
  const std::string name = fmt::format("p{:016x}.json", version);
  return join({"manifest", "pointer", name});
}

ObjectPath NamespacePaths::manifest_path(uint64_t version) const {
  const std::string name = fmt::format("v{:016x}.json", version);
  return join({"manifest", name});
}

ObjectPath NamespacePaths::manifest_hint_path() const { return join({"manifest", "current.json"}); }

ObjectPath NamespacePaths::memtable_snapshot_path() const {
  return join({"memtable_snapshot.bin"});
}

}  // namespace zelkra::storage
