#include "zelkra/core/runtime/prefault.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zelkra::core {
namespace {

// The faulted-in region keeps what was written before, stays writable, and is counted when the
// kernel takes the advice; unaligned ends and a region below the floor are accepted as well.
TEST(Prefault, KeepsContentsOfTheRegion) {
  ThreadPool pool("prefault", 3);
  const size_t bytes = kPrefaultMinBytes + 12345;
  std::unique_ptr<char[]> buffer(new char[bytes]);
  for (size_t i = 0; i < bytes; i += 4093) buffer[i] = static_cast<char>(i * 7);
  const size_t before = prefaulted_bytes();
  prefault_for_writing(pool, buffer.get() + 1, bytes - 2);
  prefault_for_writing(pool, buffer.get(), 100);
  for (size_t i = 0; i < bytes; i += 4093) ASSERT_EQ(buffer[i], static_cast<char>(i * 7)) << i;
  for (size_t i = 0; i < bytes; i += 4096) buffer[i] = 1;
  const size_t after = prefaulted_bytes();
  if (after != before) {
    EXPECT_LE(after - before, bytes);
  }
}

}  // namespace
}  // namespace zelkra::core
