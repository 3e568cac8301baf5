/*
 * Shares out a fixed number of pages through one queue guarded by a single mutex. A request joins
 * the end of the queue, and the grant pass takes its pages from the free count on its behalf; the
 * requesting thread then only has to see its flag, leave the queue and record the grant.
 * Destroying a reservation returns the pages and runs the same pass, which wakes the waiting
 * threads when something was granted.
 */
#include "zelkra/storage/search/workspace/search_workspace_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"

namespace zelkra::storage {
namespace {

// How often a waiting request looks at its query's cancellation flag, which nothing signals.
constexpr std::chrono::milliseconds kCancelPoll{5};

}  // namespace

// The source is emptied so that its destructor does not return the same pages a second time.
WorkspaceReservation::WorkspaceReservation(WorkspaceReservation&& other) noexcept
    : pool_(other.pool_), pages_(other.pages_), holder_(other.holder_) {
  other.pool_ = nullptr;
  other.pages_ = 0;
}

WorkspaceReservation& WorkspaceReservation::operator=(WorkspaceReservation&& other) noexcept {
  // Without this check, self-assignment would release the pages and leave the reservation empty.
  if (this != &other) {
    release();
    pool_ = other.pool_;
    pages_ = other.pages_;
    holder_ = other.holder_;
    other.pool_ = nullptr;
    other.pages_ = 0;
  }
  return *this;
}

WorkspaceReservation::~WorkspaceReservation() { release(); }

void WorkspaceReservation::release() noexcept {
  if (pool_ != nullptr) pool_->release(pages_, holder_);
  pool_ = nullptr;
  pages_ = 0;
}

// The free count is initialised from the capacity, so the capacity must stay declared first. A
// budget below 4,096 bytes gives zero pages, and then only 0-byte requests succeed.
SearchWorkspacePool::SearchWorkspacePool(uint64_t budget_bytes)
    : capacity_pages_(std::min(budget_bytes / kPageBytes, kMaxPages)),
      free_pages_(capacity_pages_) {}

WorkspaceReservation SearchWorkspacePool::acquire(const char* purpose, uint64_t bytes,
                                                  const QueryLimits* limits) {
  // Takes the mutex itself, so it may only be called before acquire locks it below.
  const auto reject = [&] {
    std::lock_guard lock(mutex_);
    ++counters_.rejected;
    return core::StorageError::query_workspace_exceeded(purpose, bytes, capacity_bytes());
  };
  // Must precede the rounding, which could wrap: 2^64 - 1 bytes plus 4,095 becomes 4,094, hence 0
  // pages, and the request would pass as empty.
  if (bytes > kMaxPages * kPageBytes) throw reject();
  const uint64_t pages = (bytes + kPageBytes - 1) / kPageBytes;
  if (pages > capacity_pages_) throw reject();
  if (pages == 0) return WorkspaceReservation();
  const std::thread::id self = std::this_thread::get_id();

  std::unique_lock lock(mutex_);
  // List iterators survive insertions and removals of other entries, so this one stays usable
  // throughout the wait.
  const auto waiter = waiters_.insert(waiters_.end(), Waiter{pages, false});
  grant_waiters();
  if (!waiter->granted) {
    if (held_by_thread_.contains(self)) {
      // No grant pass is needed here: the lock has been held since the insertion, so this entry is
      // still last and blocks nobody.
      waiters_.erase(waiter);
      throw core::StorageError::invariant(fmt::format(
          "{} would wait for search workspace while its thread holds another reservation",
          purpose));
    }
    ++counters_.waited;
  }
  while (!waiter->granted) {
    auto until = std::chrono::steady_clock::now() + kCancelPoll;
    if (limits != nullptr && limits->deadline) until = std::min(until, *limits->deadline);
    granted_.wait_until(lock, until);
    // The grant is tested before the limits because its pages are already deducted; throwing now
    // would lose them.
    if (waiter->granted) break;
    if (limits == nullptr) continue;
    const bool cancelled = limits->cancelled();
    if (cancelled || limits->deadline_passed()) {
      // Leaving may let the requests behind this one go first.
      waiters_.erase(waiter);
      grant_waiters();
      throw cancelled ? core::StorageError::cancelled() : core::StorageError::timeout();
    }
  }
  waiters_.erase(waiter);
  record_grant(pages, self);
  // The cast cannot truncate, as pages is at most the capacity, which is capped at 2^32 - 1.
  return WorkspaceReservation(this, static_cast<uint32_t>(pages), self);
}

void SearchWorkspacePool::record_grant(uint64_t pages, std::thread::id holder) {
  ++held_by_thread_[holder];
  ++counters_.granted;
  counters_.bytes_in_use += pages * kPageBytes;
  counters_.peak_bytes_in_use = std::max(counters_.peak_bytes_in_use, counters_.bytes_in_use);
}

// The holder is the thread that acquired the pages, even if the reservation was moved and is
// destroyed on another one.
void SearchWorkspacePool::release(uint32_t pages, std::thread::id holder) noexcept {
  std::lock_guard lock(mutex_);
  const auto held = held_by_thread_.find(holder);
  // Entries are erased at zero because acquire tests only whether the thread has one.
  if (held != held_by_thread_.end() && --held->second == 0) held_by_thread_.erase(held);
  counters_.bytes_in_use -= uint64_t{pages} * kPageBytes;
  free_pages_ += pages;
  grant_waiters();
}

// With 5 pages free and requests for 3, 4 and 1, the first is granted and the second ends the
// pass, so the third waits although 2 pages remain. Granted entries are skipped because they stay
// queued until their thread wakes.
void SearchWorkspacePool::grant_waiters() {
  bool any = false;
  for (Waiter& waiter : waiters_) {
    if (waiter.granted) continue;
    if (waiter.pages > free_pages_) break;
    free_pages_ -= waiter.pages;
    waiter.granted = true;
    any = true;
  }
  // All waiters share one condition variable, so waking a single thread could miss the one
  // granted.
  if (any) granted_.notify_all();
}

SearchWorkspacePool::Counters SearchWorkspacePool::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

uint64_t SearchWorkspacePool::free_pages() const {
  std::lock_guard lock(mutex_);
  return free_pages_;
}

size_t SearchWorkspacePool::waiting() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const Waiter& waiter : waiters_) count += waiter.granted ? 0 : 1;
  return count;
}

// Returns the pool itself, not a byte count. As it is never destroyed, reservations released
// during static destruction still find a live mutex.
SearchWorkspacePool& search_workspace_max_bytes() {
  static SearchWorkspacePool* const pool = new SearchWorkspacePool(core::env_usize_or(
      "ZELKRA_SEARCH_WORKSPACE_MAX_BYTES", SearchWorkspacePool::kDefaultBudgetBytes));
  return *pool;
}

}  // namespace zelkra::storage
