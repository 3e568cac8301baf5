// CurrentHintWriter: writes the "current.json" hint off the commit's path. The hint is
// advisory (loaders list the pointers and probe forward from it), so a commit hands its
// pointer bytes over and returns; a thread of the process's I/O pool (`core::io_pool`)
// writes the hints one after another. A hint queued while another is being written replaces
// any hint still waiting: only the newest is worth writing. Failures are dropped, as they are
// for a hint written inline.
//
//   CurrentHintWriter hints;
//   hints.write(store, pointer_bytes);  // returns at once
//   hints.wait();                       // every hint queued so far is written or dropped
//
// Used by one thread at a time (the writer session's, which waits before its next commit
// writes anything, and on close); the destructor waits.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::manifest {

// Overwrites "manifest/current.json" at once; the put asks for no durability (the hint is
// advisory).
void write_current_hint(const StoreHandle& store, std::string_view bytes);

class CurrentHintWriter {
 public:
  CurrentHintWriter() = default;
  CurrentHintWriter(const CurrentHintWriter&) = delete;
  CurrentHintWriter& operator=(const CurrentHintWriter&) = delete;
  ~CurrentHintWriter() { wait(); }

  // Queues `bytes` as the hint of `store`'s namespace. Never throws: it runs after a commit
  // point, which no failure of the hint may turn into an error.
  void write(const StoreHandle& store, std::string bytes) noexcept;
  // Returns once every hint queued before the call has been written or has failed. In a child
  // forked after the write, returns at once (the parent writes its hints).
  void wait() noexcept;

 private:
  struct Hint {
    StoreHandle store;
    std::string bytes;
  };

  // The task's body: writes queued hints until none is left.
  void drain() noexcept;

  std::mutex mu_;
  std::optional<Hint> queued_;
  bool running_ = false;
  core::TaskFuture<void> drained_;  // the drain task last started
  pid_t submitted_by_ = 0;          // the process that started it
};

}  // namespace zelkra::storage::manifest
