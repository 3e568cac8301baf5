// QueryLimits: the limits of one query (cancellation flag, deadline, row cap), carried
// explicitly by the code that runs the query and by every pool task it starts. Storage reads
// check it when given, and a commit checks it once, before it writes anything: a commit that
// has begun to write runs to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zelkra::storage {

struct QueryLimits {
  // Set by another party (an administrator) to cancel the query.
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<uint64_t> row_cap;

  // StorageError::Cancelled when the flag is set, else StorageError::Timeout when the deadline
  // has been reached; nothing otherwise.
  void check_cancel_and_deadline() const;
};

}  // namespace zelkra::storage
