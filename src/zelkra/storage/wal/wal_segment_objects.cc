/*
 * Maps WAL segment numbers to store objects and back. Writing and reading both get the object path
 * from store.paths.wal_path(), while listing goes the other way and parses the number out of each
 * name. put_segment() only encodes and leaves the create to put_segment_bytes(). Nothing is kept
 * between calls.
 */
#include "zelkra/storage/wal/wal_segment_objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/create_or_confirm.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/object_store/store_call.h"

namespace zelkra::storage::wal {

using core::StorageError;

std::vector<WalListEntry> list_segments(const StoreHandle& store) {
  const ObjectPath prefix = store.paths.join({"wal"});
  const std::vector<ObjectMeta> listed = store_call([&] { return store.store->list(prefix); });
  std::vector<WalListEntry> entries;
  for (const ObjectMeta& meta : listed) {
    const std::vector<std::string_view> parts = meta.location.parts();
    // back() on an empty list would be undefined, so this comes first.
    if (parts.empty()) {
      throw StorageError::invariant(
          fmt::format("WAL object has no filename: {}", meta.location.text()));
    }
    const std::string_view name = parts.back();
    if (name.size() < 4 || !name.ends_with(".wal")) continue;
    const std::optional<uint64_t> seq = parse_hex_u64(name.substr(0, name.size() - 4));
    if (!seq) {
      throw StorageError::corrupted(
          meta.location.text(), fmt::format("WAL filename '{}' is not a 16-hex-digit seq", name));
    }
    entries.push_back(WalListEntry{meta.location.text(), *seq, meta.size});
  }
  // Two names can give one number, such as 1.wal and 0000000000000001.wal; the stable sort keeps
  // them in the order listed.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WalListEntry& a, const WalListEntry& b) { return a.seq < b.seq; });
  return entries;
}

ObjectPath put_segment(const StoreHandle& store, uint64_t seq, std::span<const WalRecord> records) {
  // The encoded string is a temporary that lives until the call returns, which is as long as the
  // view is needed.
  return put_segment_bytes(store, seq, encode_segment(records));
}

ObjectPath put_segment_bytes(const StoreHandle& store, uint64_t seq, std::string_view bytes,
                             std::shared_ptr<PreparedBody> prepared) {
  const ObjectPath path = store.paths.wal_path(seq);
  // Compared in place: the segment can be megabytes, and the check runs within this call.
  const IsOurObject is_ours = [bytes](std::string_view stored) { return stored == bytes; };
  if (!create_or_confirm(store, path, bytes, is_ours, std::move(prepared)).created) {
    throw StorageError::precondition(
        fmt::format("WAL segment {} already exists; another writer raced ahead", seq));
  }
  return path;
}

WalSegment read_segment(const StoreHandle& store, uint64_t seq) {
  // Shared ownership, because the decoded payloads point into these bytes instead of copying them.
  auto bytes = std::make_shared<const std::string>(
      get_object_bytes(*store.store, store.paths.wal_path(seq)));
  return decode_segment(seq, std::move(bytes));
}

}  // namespace zelkra::storage::wal
