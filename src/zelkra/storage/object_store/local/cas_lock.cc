/*
 * Takes and drops a whole-file write lock through fcntl's open-file-description commands. The
 * guard returned by acquire owns the locked descriptor, and its destructor unlocks it.
 */
#include "zelkra/storage/object_store/local/cas_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelkra::storage::local {
namespace {

struct flock whole_file(short type) {
  // Zeroing the struct also clears l_pid, which the F_OFD_ commands require to be 0.
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however it grows
  return lock;
}

}  // namespace

CasLockGuard CasLockGuard::acquire(const std::filesystem::path& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) throw_io(errno, lock_path);
  struct flock lock = whole_file(F_WRLCK);
  // A signal can interrupt the blocking wait with EINTR, so the wait starts again.
  while (::fcntl(fd.get(), F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) throw_io(errno, lock_path);
  }
  return CasLockGuard(std::move(fd));
}

CasLockGuard::~CasLockGuard() {
  if (!fd_.valid()) return;
  struct flock unlock = whole_file(F_UNLCK);
  (void)::fcntl(fd_.get(), F_OFD_SETLK, &unlock);
}

}  // namespace zelkra::storage::local
