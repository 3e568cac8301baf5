// NamespacePaths: forms every object key of one namespace. Keys live below root/namespace
// (namespace alone when the root is empty):
//
//   (no further part)             namespace prefix: base of listings
//   wal/{seq:016x}.wal            WAL segment
//   manifest/v{ver:016x}.json     manifest body
//   manifest/pointer/p{ver:016x}.json   manifest pointer (the commit point)
//   manifest/current.json         current-manifest hint
//   memtable_snapshot.bin         memtable snapshot
//   sst/level{n}/{name}           table and side-car objects (level in decimal)
//
// Every key goes through ObjectPath::from_text, so empty pieces vanish, "." and ".." become
// "%2E" and "%2E%2E", and bytes a key part may not hold are percent-encoded: no name can
// escape the namespace prefix.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zelkra/storage/object_store/object_path.h"

namespace zelkra::storage {

struct NamespacePaths {
  std::string root;        // empty for in-memory and local-file stores
  std::string namespace_;  // validated namespace name

  // root/namespace/segment/...; a segment may itself hold '/' (a stored relative location).
  ObjectPath join(std::initializer_list<std::string_view> segments = {}) const;
  ObjectPath sst_path(uint32_t level, std::string_view name) const;
  ObjectPath wal_path(uint64_t seq) const;
  ObjectPath manifest_pointer_path(uint64_t version) const;
  ObjectPath manifest_path(uint64_t version) const;
  ObjectPath manifest_hint_path() const;
  ObjectPath memtable_snapshot_path() const;

  friend bool operator==(const NamespacePaths&, const NamespacePaths&) = default;
};

}  // namespace zelkra::storage
