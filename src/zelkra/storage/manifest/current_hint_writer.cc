#include "zelkra/storage/manifest/current_hint_writer.h"

#include <unistd.h>

#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/store_call.h"

namespace zelkra::storage::manifest {

void write_current_hint(const StoreHandle& store, std::string_view bytes) {
  const ObjectPath key = store.paths.manifest_hint_path();
  // Advisory, so not flushed: a hint lost or torn by a crash costs loaders a few requests.
  store_call([&] {
    store.store->put(key, bytes, PutOptions{PutMode::overwrite(), nullptr, false});
  });
}

void CurrentHintWriter::write(const StoreHandle& store, std::string bytes) noexcept {
  try {
    std::unique_lock lock(mu_);
    queued_ = Hint{store, std::move(bytes)};
    if (running_) return;  // the running task picks it up
    running_ = true;
    lock.unlock();
    // The last task cleared running_ on its way out; let it finish before it is replaced.
    wait();
    drained_ = core::io_pool().submit([this] { drain(); });
    submitted_by_ = ::getpid();
  } catch (...) {
    // No task could be queued (out of memory): the hint stays behind, as a failed write would.
    std::lock_guard lock(mu_);
    queued_.reset();
    running_ = false;
  }
}

void CurrentHintWriter::wait() noexcept {
  if (!drained_.valid()) return;
  // A child forked while its parent's task ran has no thread that could finish it: the hint is
  // its parent's to write.
  if (submitted_by_ != ::getpid()) return;
  drained_.wait();
}

void CurrentHintWriter::drain() noexcept {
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
    } catch (...) {
      // Advisory: a stale hint costs loaders a few requests, never a wrong version.
    }
  }
}

}  // namespace zelkra::storage::manifest
