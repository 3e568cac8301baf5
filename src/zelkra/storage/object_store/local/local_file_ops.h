// File-system primitives of the local-file object store: descriptors, durable directory
// creation, flushes, write stamps and the local ETag. Every failure is an ObjectStoreError
// Generic of the store "LocalFileObjectStore" whose source is the IoError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "zelkra/storage/object_store/unique_fd.h"

namespace zelkra::storage::local {

inline constexpr const char* kStoreName = "LocalFileObjectStore";

using storage::UniqueFd;

[[noreturn]] void throw_io(int error_code, const std::filesystem::path& context);

struct FileStat {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool regular = false;
  bool directory = false;
  // "FIFO", "socket", "character device" or "block device"; null for any other kind. Such a
  // file is never read or replaced as an object: opening a FIFO for reading waits for a writer.
  const char* special = nullptr;
};

FileStat stat_fd(int fd, const std::filesystem::path& context);
// Throws Generic "key {key} is a {kind}, not a regular file" for a special file.
void refuse_special_file(std::string_view key, const FileStat& stat);
// nullopt when nothing exists at `path` (ENOENT, ENOTDIR); does not follow a final symlink.
std::optional<FileStat> stat_path(const std::filesystem::path& path);
// The file `path` names, following symlinks as open(2) does; nullopt on any failure (the
// caller's open then reports it).
std::optional<FileStat> stat_target(const char* path) noexcept;

// The ETag of a local object: inode, modification time in nanoseconds and size. The write
// path stamps every new file with a modification time that no earlier write of this process
// used (and, for conditional updates, later than the object it replaces), so the ETag changes
// on every write even when the inode number is reused and the size is unchanged.
std::string local_etag(const FileStat& stat);

// A modification time (ns since 1970) strictly greater than every stamp this process issued.
int64_t next_write_stamp_ns();
void set_mtime_ns(int fd, int64_t ns, const std::filesystem::path& context);

void write_all(int fd, std::string_view data, const std::filesystem::path& context);
// Reads exactly `size` bytes at `offset` into one string of that size (a short file is an
// error naming `context`, the file's path).
std::string read_exact(int fd, uint64_t offset, uint64_t size, std::string_view context);
// read_exact into `out`, which holds `size` bytes.
void read_exact_into(int fd, uint64_t offset, uint64_t size, char* out, std::string_view context);
void fsync_fd(int fd, const std::filesystem::path& context);
void fsync_directory(const std::filesystem::path& dir);

// 32 random lower-case hexadecimal digits from the system random source.
std::string random_token();

// Creates the directories of a path below an existing base durably: each directory the call
// creates, or meets for the first time in this process, has its entry flushed by an fsync of
// its parent, so an object written below it survives a crash together with the directories.
class DurableDirectories {
 public:
  // Ensures base/parts[0]/.../parts[n-1] exist as directories.
  void ensure(const std::filesystem::path& base, const std::filesystem::path& relative);
  // Drops what is known, after a directory turned out to be gone (removed behind our back).
  void forget();

 private:
  std::mutex mu_;
  std::unordered_set<std::string> known_;  // directories whose entry is known durable
};

}  // namespace zelkra::storage::local
