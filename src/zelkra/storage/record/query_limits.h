// QueryLimits: the limits of one query (cancellation flag, deadline, row cap), carried
// explicitly by the code that runs the query and by every pool task it starts. Storage reads
// check it when given, and a commit checks it once, before it writes anything: a commit that
// has begun to write runs to its end.
//
// The code that runs a query also installs its limits for the running thread with a
// QueryLimitsScope, so that checks deep inside evaluation (range(), row caps) find them without
// a parameter. Scopes nest: the innermost is in force and the previous one is back when it
// ends. A pool task that runs part of a query installs the limits it captured.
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

  bool cancelled() const { return cancel && cancel->load(std::memory_order_acquire); }
  // A deadline equal to the instant `now` has passed.
  bool deadline_passed(std::chrono::steady_clock::time_point now) const {
    return deadline && now >= *deadline;
  }
  bool deadline_passed() const {
    return deadline && deadline_passed(std::chrono::steady_clock::now());
  }
  // Cancelled, or past the deadline.
  bool is_interrupted() const { return cancelled() || deadline_passed(); }

  // StorageError::Cancelled when the flag is set, else StorageError::Timeout when the deadline
  // has been reached; nothing otherwise. Cancellation wins over the deadline.
  void check_cancel_and_deadline() const;
};

// The limits installed for this thread by the innermost live QueryLimitsScope, or none.
const QueryLimits* installed_query_limits();

// Throws the cancellation or timeout of `limits` (none: nothing to check).
void check_query_limits(const QueryLimits* limits);
// The same for the limits installed for this thread.
void check_installed_query_limits();

// Installs `limits` for the running thread until the scope ends, then restores what was
// installed before. Not movable: scopes end in the reverse order of their start.
class QueryLimitsScope {
 public:
  explicit QueryLimitsScope(QueryLimits limits);
  ~QueryLimitsScope();
  QueryLimitsScope(const QueryLimitsScope&) = delete;
  QueryLimitsScope& operator=(const QueryLimitsScope&) = delete;

 private:
  QueryLimits limits_;
  const QueryLimits* previous_;
};

}  // namespace zelkra::storage
