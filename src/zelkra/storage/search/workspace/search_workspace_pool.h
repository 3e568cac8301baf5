// SearchWorkspacePool: the process-wide budget of working memory for searches. A search that is
// about to hold a large buffer (hit buffers, decoded postings, candidate sets, exact scans) first
// reserves that many bytes under a purpose name and keeps the WorkspaceReservation until it is
// done; dropping the reservation gives the pages back on every exit path.
//
// Accounting is by 4,096-byte pages: a request is rounded up to whole pages and takes all of
// them at once or none, so two large searches never each hold part of what both need. Waiting
// requests are served in arrival order: a waiting large request holds back smaller ones that
// come after it. A request larger than the whole pool fails at once (it could never be granted).
//
// Waits are timed: a waiting request observes the cancellation flag and the deadline of its
// query's limits and gives up its place (taking nothing) when either fires. A thread that holds
// a reservation of this pool never waits for more pages: behind a waiting request in the queue
// it would wait for itself, so such a request fails instead when it cannot be granted at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "zelkra/storage/record/query_limits.h"

namespace zelkra::storage {

class SearchWorkspacePool;

// Pages taken from the pool; movable, returned when destroyed.
class WorkspaceReservation {
 public:
  WorkspaceReservation() = default;
  WorkspaceReservation(WorkspaceReservation&& other) noexcept;
  WorkspaceReservation& operator=(WorkspaceReservation&& other) noexcept;
  ~WorkspaceReservation();

  uint32_t pages() const { return pages_; }
  // The request rounded up to whole pages.
  uint64_t bytes() const { return uint64_t{pages_} * 4096; }

 private:
  friend class SearchWorkspacePool;
  WorkspaceReservation(SearchWorkspacePool* pool, uint32_t pages, std::thread::id holder)
      : pool_(pool), pages_(pages), holder_(holder) {}
  void release() noexcept;

  SearchWorkspacePool* pool_ = nullptr;
  uint32_t pages_ = 0;
  std::thread::id holder_;
};

using MemoryBudgetPermit = WorkspaceReservation;

class SearchWorkspacePool {
 public:
  static constexpr uint64_t kPageBytes = 4096;
  static constexpr uint64_t kMaxPages = 4'294'967'295;
  static constexpr uint64_t kDefaultBudgetBytes = 268'435'456;

  // min(budget / 4096, 2^32 - 1) pages.
  explicit SearchWorkspacePool(uint64_t budget_bytes);
  SearchWorkspacePool(const SearchWorkspacePool&) = delete;
  SearchWorkspacePool& operator=(const SearchWorkspacePool&) = delete;

  uint64_t capacity_pages() const { return capacity_pages_; }
  // The budget rounded down to whole pages.
  uint64_t capacity_bytes() const { return capacity_pages_ * kPageBytes; }

  // Reserves `bytes` (rounded up to whole pages) for `purpose`, waiting while the pool is short.
  // StorageError::QueryWorkspaceExceeded (purpose, bytes as asked, capacity in bytes) at once
  // when the request exceeds the whole pool; StorageError::Cancelled or Timeout when `limits`
  // fire during the wait; StorageError::Invariant when the calling thread already holds a
  // reservation of this pool and the request cannot be granted at once. 0 bytes never waits.
  WorkspaceReservation acquire(const char* purpose, uint64_t bytes,
                               const QueryLimits* limits = installed_query_limits());

  struct Counters {
    uint64_t bytes_in_use = 0;
    uint64_t peak_bytes_in_use = 0;
    uint64_t granted = 0;
    uint64_t waited = 0;
    uint64_t rejected = 0;
  };
  Counters counters() const;
  uint64_t free_pages() const;
  // Requests waiting for pages.
  size_t waiting() const;

 private:
  friend class WorkspaceReservation;
  struct Waiter {
    uint64_t pages = 0;
    bool granted = false;
  };
  void release(uint32_t pages, std::thread::id holder) noexcept;
  // Grants waiting requests in arrival order while the first one fits. Needs mutex_.
  void grant_waiters();
  void record_grant(uint64_t pages, std::thread::id holder);

  const uint64_t capacity_pages_;
  mutable std::mutex mutex_;
  std::condition_variable granted_;
  uint64_t free_pages_;
  std::list<Waiter> waiters_;
  std::map<std::thread::id, uint64_t> held_by_thread_;
  Counters counters_;
};

// The process-wide pool, created on first use with the budget ZELKRA_SEARCH_WORKSPACE_MAX_BYTES
// (read once then, default 256 MiB) and never destroyed.
SearchWorkspacePool& search_workspace_max_bytes();

}  // namespace zelkra::storage
