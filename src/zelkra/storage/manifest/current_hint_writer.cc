#include "zelkra/storage/manifest/current_hint_writer.h"

#include <utility>

#include "zelkra/core/storage_error.h"
#include "zelkra/storage/manifest/manifest_publish.h"

namespace zelkra::storage::manifest {

void CurrentHintWriter::write(const StoreHandle& store, std::string bytes) {
  std::unique_lock lock(mu_);
  queued_ = Hint{store, std::move(bytes)};
  if (running_) return;  // the running thread picks it up
  running_ = true;
  std::thread finished = std::move(thread_);
  lock.unlock();
  if (finished.joinable()) finished.join();  // it left its loop when it cleared running_
  thread_ = std::thread([this] { drain(); });
}

void CurrentHintWriter::wait() {
  if (thread_.joinable()) thread_.join();
}

void CurrentHintWriter::drain() {
  for (;;) {
    Hint hint;
    {
      std::lock_guard lock(mu_);
      if (!queued_) {
        running_ = false;
        return;
      }
      hint = std::move(*queued_);
      queued_.reset();
    }
    try {
      write_current_hint(hint.store, hint.bytes);
    } catch (const core::StorageError&) {
      // Advisory: a stale hint costs loaders a few requests, never a wrong version.
    }
  }
}

}  // namespace zelkra::storage::manifest
