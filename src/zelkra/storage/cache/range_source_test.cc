/*
 * Tests collect_range_reads through a fake source whose delays and failures depend on a range's
 * start. One test checks result order and the concurrency limit, the other which of several
 * failures reaches the caller.
 */
#include "zelkra/storage/cache/range_source.h"

#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// Returns the range as text after a delay that makes later ranges finish first; fails the
// ranges listed in `failing`; records the peak number of concurrent reads.
class ScriptedSource : public RangeSource {
 public:
  std::vector<uint64_t> failing;
  std::atomic<int> running{0}, peak{0}, calls{0};

  Bytes read_range(uint64_t start, uint64_t end) override {
    ++calls;
    const int now = ++running;
    int seen = peak.load();
    // Raises peak to now without losing a concurrent update: a failed exchange reloads seen, and
    // the loop ends once peak is at least now.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Starts 0, 1 and 2 sleep 30, 20 and 10 ms, the others 1 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(start < 3 ? 30 - 10 * start : 1));
    --running;
    // Failing after the sleep lets a later range fail before an earlier one.
    for (uint64_t f : failing) {
      if (f == start) throw StorageError::invariant("range " + std::to_string(start) + " failed");
    }
    return arrow::Buffer::FromString(std::to_string(start) + ".." + std::to_string(end));
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    return collect_range_reads(*this, ranges);
  }
};

std::vector<ByteRange> ranges(uint64_t n) {
  std::vector<ByteRange> r;
  // The start equals the index, so delays and failures can be chosen by position in the batch.
  for (uint64_t i = 0; i < n; ++i) r.push_back({i, i + 10});
  return r;
}

TEST(CollectRangeReads, ResultsInRequestOrderWithBoundedConcurrency) {
  ScriptedSource source;
  EXPECT_TRUE(source.read_ranges({}).empty());
  EXPECT_EQ(source.calls.load(), 0);
  const auto got = source.read_ranges(ranges(40));
  ASSERT_EQ(got.size(), 40u);
  for (uint64_t i = 0; i < 40; ++i)
    EXPECT_EQ(got[i]->ToString(), std::to_string(i) + ".." + std::to_string(i + 10));
  // Forty ranges exceed the limit of 16, so unbounded submission could show up here.
  EXPECT_LE(source.peak.load(), static_cast<int>(kMaxRangesInFlight));
}

TEST(CollectRangeReads, TheFirstFailureInRangeOrderWins) {
  struct Case {
    std::vector<uint64_t> failing;
    const char* message;
  };
  // Range 4 fails quickly while ranges 0..2 are still slow: range 1's failure still wins.
  for (const Case& c : {Case{{2, 3, 4}, "range 2 failed"}, Case{{4}, "range 4 failed"},
                        Case{{1, 4}, "range 1 failed"}}) {
    ScriptedSource source;
    source.failing = c.failing;
    try {
      source.read_ranges(ranges(5));
      ADD_FAILURE() << "no error";
    } catch (const StorageError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
