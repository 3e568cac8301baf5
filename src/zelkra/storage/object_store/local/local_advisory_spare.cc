#include "zelkra/storage/object_store/local/local_advisory_spare.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace zelkra::storage::local {

namespace {

// Errors that say the exchange cannot be used here, not that the put failed: the file system
// has no exchange, or the object went away since it was looked at.
bool exchange_unavailable(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOENT;
}

}  // namespace

AdvisorySpare::~AdvisorySpare() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<FileStat> AdvisorySpare::replace(const std::filesystem::path& tmp_dir,
                                               const std::filesystem::path& dest,
                                               std::string_view payload) {
  std::lock_guard lock(mu_);
  const std::optional<FileStat> existing = stat_path(dest);
  if (!existing || !existing->regular) return std::nullopt;
  if (path_.empty()) path_ = tmp_dir / ("spare-" + random_token());
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    const int err = errno;
    path_.clear();
    throw_io(err, tmp_dir);
  }
  // Written over, then cut to size: truncating first would free the file's block and allocate
  // it again on every put.
  if (::pwrite(fd.get(), payload.data(), payload.size(), 0) !=
      static_cast<ssize_t>(payload.size())) {
    // A short or failed write: the general path writes what it can and reports the error.
    return std::nullopt;
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(payload.size())) != 0) throw_io(errno, path_);
  set_mtime_ns(fd.get(), next_write_stamp_ns(), path_);
  const FileStat stat = stat_fd(fd.get(), path_);
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (!exchange_unavailable(err)) throw_io(err, dest);
    ::unlink(path_.c_str());
    path_.clear();
    return std::nullopt;
  }
  return stat;
}

}  // namespace zelkra::storage::local
