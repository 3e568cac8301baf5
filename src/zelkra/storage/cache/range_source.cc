#include "zelkra/storage/cache/range_source.h"

#include <atomic>
#include <deque>
#include <memory>

#include "zelkra/core/runtime/thread_pool.h"

namespace zelkra::storage {

std::vector<Bytes> collect_range_reads(RangeSource& source, std::span<const ByteRange> ranges) {
  std::vector<Bytes> results;
  if (ranges.empty()) return results;
  results.reserve(ranges.size());
  // Reads that have not started when the call ends early see the flag and do nothing.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  std::deque<core::TaskFuture<Bytes>> in_flight;
  size_t next = 0;
  auto start_more = [&] {
    while (next < ranges.size() && in_flight.size() < kMaxRangesInFlight) {
      const ByteRange range = ranges[next++];
      in_flight.push_back(core::io_pool().submit([&source, range, abandoned]() -> Bytes {
        if (abandoned->load(std::memory_order_acquire)) return nullptr;
        return source.read_range(range.start, range.end);
      }));
    }
  };
  try {
    start_more();
    while (!in_flight.empty()) {
      Bytes bytes = in_flight.front().get();
      in_flight.pop_front();
      results.push_back(std::move(bytes));
      start_more();
    }
  } catch (...) {
    abandoned->store(true, std::memory_order_release);
    // Reads already running use `source`: wait for them before the caller may drop it.
    for (auto& f : in_flight) {
      try {
        f.wait();
      } catch (...) {
      }
    }
    throw;
  }
  return results;
}

}  // namespace zelkra::storage
