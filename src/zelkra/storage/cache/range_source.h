// RangeSource: how every paged reader reads byte ranges of one immutable stored object
// without knowing how the bytes are fetched. Both operations may be called from any number
// of threads at once; results are shared immutable buffers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zelkra/storage/cache/byte_buffer.h"
#include "zelkra/storage/object_store/byte_range.h"

namespace zelkra::storage {

class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // The bytes of [start, end), exactly end − start of them. Throws StorageError.
  virtual Bytes read_range(uint64_t start, uint64_t end) = 0;
  // One buffer per range, in the order of `ranges`: all of them, or a StorageError.
  virtual std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) = 0;
  // The same for readers that keep what they read themselves (point probes into an index that
  // hold its verified pages in a cache of their own): a source with a page cache may then serve
  // ranges it does not hold by reading exactly them, rather than whole cache pages around them.
  virtual std::vector<Bytes> read_exact_ranges(std::span<const ByteRange> ranges) {
    return read_ranges(ranges);
  }
};

// At most this many single reads of one batched read are in flight.
inline constexpr size_t kMaxRangesInFlight = 16;

// Reads the ranges with read_range on the I/O pool, at most 16 in flight (a range stays in
// flight until its result is taken), taking results strictly in range order. The first
// failure in range order ends the call: reads not yet started are skipped and that error is
// rethrown; a later range's failure is reported only if every earlier range succeeded.
std::vector<Bytes> collect_range_reads(RangeSource& source, std::span<const ByteRange> ranges);

}  // namespace zelkra::storage
