// A half-open byte range of an object, shared by store reads and range sources.
#pragma once

#include <cstdint>

namespace zelkra::storage {

// Half-open byte range [start, end).
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const noexcept { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

}  // namespace zelkra::storage
