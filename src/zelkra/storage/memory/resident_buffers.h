// Resident buffers: memory for the buffers that object range reads fill and page decoders write,
// taken from regions whose pages a helper thread has already faulted in.
//
// A cold point read fills a fresh 64 KiB page buffer and decodes a property page into fresh
// memory, both kept by the page caches. Fresh heap memory takes a page fault and the zeroing of
// a page every 4 KiB on the reading thread: two thirds of a cold 64 KiB read's time. Here every
// size class keeps a stock of free slots that a helper thread maps and faults in ahead, and a
// freed slot goes back to its class still resident, so a later read reuses it without faults.
//
// Sizes from kResidentMinBytes to kResidentMaxBytes are served, rounded up to a multiple of
// 4 KiB; others, and any size while its class has no free slot, come from the heap. A class's
// slots are carved from 2 MiB regions, each faulted in with one call, except its first region,
// of 256 KiB, which the class's first taker maps on its own thread
// (ZELKRA_RESIDENT_SMALL_FIRST_FILL=0: a whole 2 MiB region). The slots' memory is
// never returned to the system: the pool is as large as the most it held at once (which the
// caches' budgets bound) plus a stock of at most 3 MiB per class in use.
// ZELKRA_RESIDENT_BUFFERS=0: every buffer comes from the heap.
#pragma once

#include <arrow/buffer.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelkra::storage {

inline constexpr size_t kResidentMinBytes = size_t{8} << 10;
inline constexpr size_t kResidentMaxBytes = size_t{64} << 10;

// Uninitialised memory of at least the size asked: a resident slot when one is free, else the
// heap's. Freed where it came from.
class ResidentMemory {
 public:
  ResidentMemory() = default;
  static ResidentMemory allocate(size_t bytes);

  ResidentMemory(ResidentMemory&& other) noexcept
      : data_(other.data_), size_class_(other.size_class_) {
    other.data_ = nullptr;
  }
  ResidentMemory& operator=(ResidentMemory&& other) noexcept;
  ResidentMemory(const ResidentMemory&) = delete;
  ResidentMemory& operator=(const ResidentMemory&) = delete;
  ~ResidentMemory() { release(); }

  uint8_t* data() const { return data_; }
  char* chars() const { return reinterpret_cast<char*>(data_); }
  // Whether the memory is a slot of the pool rather than the heap's.
  bool resident() const { return data_ != nullptr && size_class_ != kHeap; }

 private:
  static constexpr uint8_t kHeap = 0xff;
  ResidentMemory(uint8_t* data, uint8_t size_class) : data_(data), size_class_(size_class) {}
  void release() noexcept;

  uint8_t* data_ = nullptr;
  uint8_t size_class_ = kHeap;
};

// A buffer of `size` uninitialised bytes over ResidentMemory, for a reader to write into.
std::shared_ptr<arrow::Buffer> resident_buffer(size_t size);

// Whether ZELKRA_RESIDENT_BUFFERS leaves the pool on (read once per process).
bool resident_buffers_enabled();

// The pool's counters since the process started: slots handed out, sizes in range served by
// the heap because their class had no free slot, and the bytes of the regions mapped.
struct ResidentBufferStats {
  uint64_t taken = 0;
  uint64_t missed = 0;
  uint64_t mapped_bytes = 0;
};
ResidentBufferStats resident_buffer_stats();

// Waits until the helper thread has answered every refill asked so far (for tests).
void wait_for_resident_refills();

}  // namespace zelkra::storage
