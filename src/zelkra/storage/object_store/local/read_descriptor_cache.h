// Descriptors of objects that ranged reads keep open. A GET of a local object used to open the
// file, fstat it, pread and close it; a point read of a flushed table issues several GETs per
// call, each paying for the open and the close. The store instead keeps a bounded set of read
// descriptors keyed by the file's path, each remembered with the identity of the file it has
// open (device and inode).
//
// A GET still stats the path first: only when the path names the very file a kept descriptor
// has open does the read use it. While the descriptor is open its inode cannot be freed and
// reused, so equal device and inode mean the same file; the metadata (size, time, ETag) comes
// from the fresh stat, so conditions and pinned identities are checked exactly as after an
// open. An object replaced by rename, removed or exchanged shows another identity (or none),
// and the read opens the path anew.
//
// The stat of the path is the check itself and cannot be replaced by an fstat of the kept
// descriptor: a rename onto the path leaves the descriptor's own file unchanged, so only a
// lookup of the path shows that it now names another file. Several ranges read in one request
// (LocalFileObjectStore::get_ranges) share one stat.
//
// A read flagged immutable (GetOptions::immutable: a source pinned to an object that is never
// replaced under its key) skips that stat: the kept descriptor and the metadata of its open
// (find_kept) serve it, since the file it has open holds the very bytes the source was bound
// to. The store itself drops a path's descriptor when it removes or overwrites the key, so only
// a file replaced or removed behind the store's back is still read as it was; every read not so
// flagged looks the path up as before. ZELKRA_LOCAL_PINNED_READS=0 makes every read stat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "zelkra/storage/object_store/local/local_file_ops.h"
#include "zelkra/storage/object_store/local/mapped_file.h"
#include "zelkra/storage/object_store/unique_fd.h"

namespace zelkra::storage::local {

// The identity of an open file: equal for two descriptors of one file.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class ReadDescriptorCache {
 public:
  static constexpr size_t kDefaultCapacity = 64;

  explicit ReadDescriptorCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ReadDescriptorCache(const ReadDescriptorCache&) = delete;
  ReadDescriptorCache& operator=(const ReadDescriptorCache&) = delete;

  // The kept descriptor of `path` when it has the file `identity` open; null otherwise. A
  // kept descriptor of another file is dropped. The descriptor stays open while the caller
  // holds it, even when it is dropped from the cache meanwhile.
  std::shared_ptr<const UniqueFd> find(const std::string& path, const FileIdentity& identity);

  // The kept descriptor of `path`, whatever file the path names now, with the metadata of the
  // file it has open as taken when it was kept; none when no descriptor is kept for `path`.
  struct Kept {
    std::shared_ptr<const UniqueFd> fd;
    FileStat stat;
  };
  std::optional<Kept> find_kept(const std::string& path);

  // Keeps `fd` (open on the file that `stat` describes) for `path`, replacing any earlier one
  // and dropping the least recently used descriptor beyond the capacity.
  void keep(const std::string& path, const FileStat& stat, std::shared_ptr<const UniqueFd> fd);

  // The read-only mapping of the first `size` bytes of `fd`, the kept descriptor of `path`,
  // made at the first call and kept with the descriptor; null when `fd` is no longer the kept
  // one, or the mapping was refused (which is remembered: the descriptor is not mapped again).
  std::shared_ptr<const MappedFile> mapping_of(const std::string& path, const UniqueFd* fd,
                                               uint64_t size);

  // Drops the descriptor of `path`, if any (the object was removed).
  void forget(const std::string& path);

  size_t size() const;

 private:
  struct Entry {
    FileIdentity identity;
    FileStat stat;  // the file's metadata when it was kept
    std::shared_ptr<const UniqueFd> fd;
    std::list<std::string>::iterator recency;   // position in recency_
    std::shared_ptr<const MappedFile> mapping;  // of fd, once mapped
    bool mapping_refused = false;
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::string> recency_;  // most recently used first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zelkra::storage::local
