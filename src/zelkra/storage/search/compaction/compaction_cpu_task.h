// CPU-heavy steps of a pass (the merges, the node access rebuild) run as tasks of the process
// CPU pool while the pass waits for them. The task owns what it is given for its duration. An
// error the step reports as a system error comes back unchanged; any other failure inside the
// task (a broken assumption of a library, an allocation failure) is the pass's own fault and
// becomes Invariant "compaction CPU task panicked: {}".
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "zelkra/core/errors/error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/thread_pool.h"

namespace zelkra::storage::compaction {

template <class Task>
auto run_compaction_cpu_task(Task&& task) {
  auto future = core::cpu_pool().submit(std::forward<Task>(task));
  try {
    return future.get();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw core::StorageError::invariant(fmt::format("compaction CPU task panicked: {}", e.what()));
  } catch (...) {
    throw core::StorageError::invariant("compaction CPU task panicked: unknown failure");
  }
}

}  // namespace zelkra::storage::compaction
