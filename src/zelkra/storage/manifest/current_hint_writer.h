// CurrentHintWriter: writes the "current.json" hint off the commit's path. The hint is
// advisory (loaders list the pointers and probe forward from it), so a commit hands its
// pointer bytes over and returns; a thread of the writer's own writes the hints one after
// another. A hint queued while another is being written replaces any hint still waiting:
// only the newest is worth writing. Failures are dropped, as they are for a hint written
// inline.
//
//   CurrentHintWriter hints;
//   hints.write(store, pointer_bytes);  // returns at once
//   hints.wait();                       // every hint queued so far is written or dropped
//
// The thread is started per burst of hints rather than taken from the process-wide pool, so
// that a writer opened in a process forked from one that used the pool still works. Used by
// one thread at a time (the writer session's); the destructor waits.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::manifest {

class CurrentHintWriter {
 public:
  CurrentHintWriter() = default;
  CurrentHintWriter(const CurrentHintWriter&) = delete;
  CurrentHintWriter& operator=(const CurrentHintWriter&) = delete;
  ~CurrentHintWriter() { wait(); }

  // Queues `bytes` as the hint of `store`'s namespace.
  void write(const StoreHandle& store, std::string bytes);
  // Returns once every hint queued before the call has been written or has failed.
  void wait();

 private:
  struct Hint {
    StoreHandle store;
    std::string bytes;
  };

  // The thread's body: writes queued hints until none is left.
  void drain();

  std::mutex mu_;
  std::optional<Hint> queued_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace zelkra::storage::manifest
