// The write path of the local-file store: the temporary file that becomes an object. A
// TempObjectFile is written in ".zelkra/tmp", stamped with a fresh modification time, flushed,
// and then placed at its key by rename (overwrite, conditional update) or link (create-only);
// the key's directory is flushed last. A file that is never placed is removed when the
// TempObjectFile is dropped.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "zelkra/storage/object_store/local/local_file_ops.h"
#include "zelkra/storage/object_store/local/local_store_root.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage::local {

// The file of `key`, its directories made (durably) and nothing but an object or nothing at it:
// a special file there is refused.
std::filesystem::path destination_of(StoreRoot& root, const ObjectPath& key);
// The failure of linking a new object at `dest`: AlreadyExists for an existing file, the I/O
// error otherwise.
[[noreturn]] void throw_create_failed(int err, const ObjectPath& key,
                                      const std::filesystem::path& dest);

class TempObjectFile {
 public:
  explicit TempObjectFile(const StoreRoot& root);
  TempObjectFile(TempObjectFile&&) = default;
  ~TempObjectFile();

  void append(std::string_view bytes);
  // Appends the whole content of the file at `path`.
  void append_file(const std::filesystem::path& path);
  // Appends the whole content of each file of `paths`, in order. Into an empty file, with
  // direct writes past the page cache when they are large enough (local_direct_write.h).
  void append_files(std::span<const std::filesystem::path> paths);
  // Gives the file a fresh modification time and flushes it (unless `flush` is false).
  void seal(bool flush = true);
  const FileStat& stat() const noexcept { return stat_; }

  // Places the sealed file at `key` in `mode` and flushes the key's directory (unless
  // `flush` is false). Update compares under the cas.lock and, when needed, restamps the file
  // later than the object it replaces.
  PutResult place(StoreRoot& root, const ObjectPath& key, const PutMode& mode, bool flush = true);

 private:
  void restamp_after(int64_t mtime_ns);

  std::filesystem::path path_;
  UniqueFd fd_;
  FileStat stat_;
  bool placed_ = false;
  bool written_ = false;  // something was appended
};

}  // namespace zelkra::storage::local
