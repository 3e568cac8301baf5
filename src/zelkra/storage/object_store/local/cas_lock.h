// CasLockGuard: the exclusive lock on "<root>/.zelkra/cas.lock" that serialises the
// conditional updates of a local-file store across processes and threads. It is an
// open-file-description lock on the whole file, so two handles of one process exclude each
// other as two processes do. The file is created empty on first use and never written,
// truncated or removed.
#pragma once

#include <filesystem>

#include "zelkra/storage/object_store/local/local_file_ops.h"

namespace zelkra::storage::local {

class CasLockGuard {
 public:
  // Opens (creating when missing) and locks the file, waiting without a time limit.
  static CasLockGuard acquire(const std::filesystem::path& lock_path);

  CasLockGuard(CasLockGuard&&) = default;
  CasLockGuard& operator=(CasLockGuard&&) = default;
  // Unlocks the whole file (a failure is ignored: closing the descriptor drops the lock anyway)
  // and closes it.
  ~CasLockGuard();

 private:
  explicit CasLockGuard(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zelkra::storage::local
