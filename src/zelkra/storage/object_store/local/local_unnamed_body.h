// Prepared bodies of the local-file store. Each payload is written to an unnamed file
// (O_TMPFILE in ".zelkra/tmp"), stamped and flushed, the flushes of one call running in
// parallel; a create-only put of the same payload then links the file at its key and flushes
// the key's directory. Several objects that must become durable one after another (a WAL
// segment, a manifest body, its pointer) so pay their file flushes once, together, and only
// their directory flushes in order. Nothing is visible until the link: an unplaced body
// vanishes with its descriptor. A file system without unnamed files, or a process without
// "/proc/self/fd" to link them through, prepares nothing.
//
// A flushed body's pages are dropped from the page cache: these objects (WAL segments, manifest
// bodies, pointers) are read back only when a namespace is opened, and a commit writes a whole
// new manifest body each time, so keeping them would grow the cache by a body per commit, and
// fresh cache pages cost far more to write into than reused ones (a late one-row commit spent
// most of its time copying its body into new pages).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/object_store/local/local_object_writer.h"

namespace zelkra::storage::local {

// The path through which the open file `fd` is linked at a name ("/proc/self/fd/N").
std::string proc_fd_path(int fd);

// An unnamed file in the store's temporary directory, made with the mode of the store's files;
// invalid when the file system (or the kernel) has no unnamed files or they cannot be linked
// through "/proc/self/fd".
UniqueFd open_unnamed(const StoreRoot& root);

class UnnamedBody : public PreparedBody {
 public:
  UnnamedBody(const StoreRoot* root, UniqueFd fd, std::string_view payload);

  // Writes the payload and takes its digest, stamps the file with a fresh modification time,
  // flushes it and drops its cached pages.
  void write_and_flush(std::string_view payload);

  // Whether a put of `payload` into the store of `root` may place this body instead of writing
  // it: same store, same bytes (the same buffer, which the caller has left unchanged, or the
  // same size and XXH3-64), not placed yet.
  bool serves(const StoreRoot& root, std::string_view payload) const;

  // Links the body at `key` create-only and flushes the key's directory (after a deferral, the
  // directory is flushed by flush_name). AlreadyExists (the body stays unplaced, usable again)
  // or the I/O error otherwise.
  PutResult place_create(StoreRoot& root, const ObjectPath& key);

  void defer_name_flush() override { defer_name_flush_ = true; }
  // Flushes the directory of the key a deferred placement linked, once.
  void flush_name() override;

 private:
  const StoreRoot* root_;
  UniqueFd fd_;
  const char* data_;  // where the payload was when prepared
  uint64_t size_;
  uint64_t digest_ = 0;  // taken by write_and_flush
  FileStat stat_;
  std::atomic<bool> placed_{false};
  bool defer_name_flush_ = false;
  std::filesystem::path unflushed_directory_;  // set by a deferred placement until flush_name
};

// One body per payload, or none when unnamed files are unavailable or a write or flush failed
// (the puts then meet and report the failure themselves).
std::vector<std::shared_ptr<PreparedBody>> prepare_unnamed_bodies(
    const StoreRoot& root, std::span<const std::string_view> payloads);

}  // namespace zelkra::storage::local
