#include "zelkra/storage/search/workspace/search_workspace_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pool` has `count` requests queued.
void wait_for_waiters(const SearchWorkspacePool& pool, size_t count) {
  for (int i = 0; i < 2000 && pool.waiting() != count; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.waiting(), count);
}

std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const core::StorageError& e) {
    return e.what();
  }
  return "nothing thrown";
}

TEST(SearchWorkspacePool, BudgetIsWholePagesAndRequestsAreRoundedUp) {
  struct Case {
    uint64_t budget;
    uint64_t pages;
  };
  for (const Case& c : {Case{10'000, 2}, Case{4095, 0}, Case{4096, 1}, Case{0, 0},
                        Case{UINT64_MAX, SearchWorkspacePool::kMaxPages}}) {
    SearchWorkspacePool pool(c.budget);
    EXPECT_EQ(pool.capacity_pages(), c.pages) << c.budget;
    EXPECT_EQ(pool.capacity_bytes(), c.pages * 4096) << c.budget;
  }
  SearchWorkspacePool pool(10'000);
  {
    const WorkspaceReservation whole = pool.acquire("test search", 8192);
    EXPECT_EQ(whole.pages(), 2u);
    EXPECT_EQ(pool.free_pages(), 0u);
    // Nothing free, yet 0 bytes never waits.
    const WorkspaceReservation none = pool.acquire("test search", 0);
    EXPECT_EQ(none.bytes(), 0u);
  }
  EXPECT_EQ(pool.free_pages(), 2u);
  const WorkspaceReservation one = pool.acquire("test search", 1);
  EXPECT_EQ(one.bytes(), 4096u);
  const SearchWorkspacePool::Counters counters = pool.counters();
  EXPECT_EQ(counters.bytes_in_use, 4096u);
  EXPECT_EQ(counters.peak_bytes_in_use, 8192u);
  EXPECT_EQ(counters.granted, 2u);
}

TEST(SearchWorkspacePool, RequestsAboveTheWholePoolFailAtOnce) {
  SearchWorkspacePool pool(10'000);
  const WorkspaceReservation held = pool.acquire("test search", 8192);
  EXPECT_EQ(error_text([&] { pool.acquire("exact full-text fallback", 8193); }),
            "exact full-text fallback requires 8193 bytes of query workspace, but "
            "ZELKRA_SEARCH_WORKSPACE_MAX_BYTES provides 8192 bytes");
  EXPECT_EQ(error_text([&] { pool.acquire("vector v5 search", UINT64_MAX); }),
            "vector v5 search requires 18446744073709551615 bytes of query workspace, but "
            "ZELKRA_SEARCH_WORKSPACE_MAX_BYTES provides 8192 bytes");
  EXPECT_EQ(pool.counters().rejected, 2u);
  EXPECT_EQ(pool.free_pages(), 0u);
}

// Requests are granted in arrival order: a waiting large request holds back a small one that
// came after it, even when the small one would fit.
TEST(SearchWorkspacePool, WaitersAreGrantedInArrivalOrder) {
  SearchWorkspacePool pool(4 * 4096);
  std::optional<WorkspaceReservation> first = pool.acquire("first", 3 * 4096);
  auto large = std::async(std::launch::async, [&] { return pool.acquire("large", 4 * 4096); });
  wait_for_waiters(pool, 1);
  auto small = std::async(std::launch::async, [&] { return pool.acquire("small", 4096); });
  wait_for_waiters(pool, 2);
  EXPECT_EQ(pool.free_pages(), 1u);  // the small one would fit, but waits its turn
  first.reset();
  std::optional<WorkspaceReservation> large_held = large.get();
  EXPECT_EQ(large_held->pages(), 4u);
  EXPECT_EQ(small.wait_for(20ms), std::future_status::timeout);
  large_held.reset();
  EXPECT_EQ(small.get().pages(), 1u);
  EXPECT_EQ(pool.free_pages(), 4u);
  EXPECT_EQ(pool.counters().waited, 2u);
}

// A cancelled or timed-out waiter returns promptly, takes nothing and lets those behind it go.
TEST(SearchWorkspacePool, InterruptedWaitersLeaveThePoolAsItWas) {
  struct Case {
    const char* name;
    bool cancel;
    std::string error;
  };
  for (const Case& c : {Case{"cancel", true, "query cancelled by administrator"},
                        Case{"deadline", false, "read query exceeded its deadline"}}) {
    SearchWorkspacePool pool(2 * 4096);
    std::optional<WorkspaceReservation> held = pool.acquire("held", 4096);
    QueryLimits limits;
    limits.cancel = std::make_shared<std::atomic<bool>>(false);
    if (!c.cancel) limits.deadline = std::chrono::steady_clock::now() + 500ms;
    auto blocked = std::async(std::launch::async, [&] {
      return error_text([&] { pool.acquire("blocked", 2 * 4096, &limits); });
    });
    wait_for_waiters(pool, 1);
    auto behind = std::async(std::launch::async, [&] { return pool.acquire("behind", 4096); });
    wait_for_waiters(pool, 2);
    const auto start = std::chrono::steady_clock::now();
    if (c.cancel) limits.cancel->store(true);
    EXPECT_EQ(blocked.get(), c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
    // The request behind the interrupted one takes the free page; nothing else moved.
    const WorkspaceReservation behind_held = behind.get();
    EXPECT_EQ(pool.free_pages(), 0u) << c.name;
    EXPECT_EQ(pool.waiting(), 0u) << c.name;
    held.reset();
    EXPECT_EQ(pool.free_pages(), 1u) << c.name;
  }
}

// A thread that holds pages never waits for more: in the queue it could wait for itself.
TEST(SearchWorkspacePool, AHolderNeverWaitsForMorePages) {
  SearchWorkspacePool pool(2 * 4096);
  const WorkspaceReservation held = pool.acquire("outer search", 4096);
  std::optional<WorkspaceReservation> more = pool.acquire("inner search", 4096);  // granted
  EXPECT_EQ(error_text([&] { pool.acquire("inner search", 4096); }),
            "invariant violation: inner search would wait for search workspace while its thread "
            "holds another reservation");
  EXPECT_EQ(pool.waiting(), 0u);
  // Another thread may wait; it gets the pages once they come back.
  auto other = std::async(std::launch::async, [&] { return pool.acquire("other", 4096).pages(); });
  wait_for_waiters(pool, 1);
  more.reset();
  EXPECT_EQ(other.get(), 1u);
}

}  // namespace
}  // namespace zelkra::storage
