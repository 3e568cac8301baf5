#include "zelkra/storage/memory/resident_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zelkra::storage {
namespace {

// A size of the served range whose class has its refill answered: the next allocation of it is
// a slot.
ResidentMemory slot_of(size_t bytes) {
  ResidentMemory first = ResidentMemory::allocate(bytes);
  wait_for_resident_refills();
  return ResidentMemory::allocate(bytes);
}

TEST(ResidentBuffers, SizesOfTheRangeTakeSlotsAndOthersTheHeap) {
  if (!resident_buffers_enabled()) GTEST_SKIP() << "ZELKRA_RESIDENT_BUFFERS=0";
  for (const size_t bytes : {kResidentMinBytes, size_t{20000}, kResidentMaxBytes}) {
    ResidentMemory memory = slot_of(bytes);
    ASSERT_TRUE(memory.resident()) << bytes;
    std::memset(memory.data(), 0xab, bytes);
    EXPECT_EQ(memory.data()[bytes - 1], 0xab);
  }
  for (const size_t bytes : {size_t{0}, kResidentMinBytes - 1, kResidentMaxBytes + 1}) {
    ResidentMemory memory = ResidentMemory::allocate(bytes);
    EXPECT_FALSE(memory.resident()) << bytes;
    if (bytes > 0) std::memset(memory.data(), 1, bytes);
  }
}

TEST(ResidentBuffers, AFreedSlotIsReusedAndSlotsNeverOverlap) {
  if (!resident_buffers_enabled()) GTEST_SKIP() << "ZELKRA_RESIDENT_BUFFERS=0";
  constexpr size_t kBytes = 12000;  // a class of 12 KiB slots
  uint8_t* freed = nullptr;
  {
    ResidentMemory memory = slot_of(kBytes);
    ASSERT_TRUE(memory.resident());
    freed = memory.data();
  }
  ResidentMemory again = ResidentMemory::allocate(kBytes);
  EXPECT_EQ(again.data(), freed);
  // More slots than one refill maps, each written whole with its own byte while all are held:
  // none overlaps another.
  std::vector<ResidentMemory> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(ResidentMemory::allocate(kBytes));
    std::memset(held.back().data(), i, kBytes);
    if (i % 10 == 0) wait_for_resident_refills();
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(held[i].data()[0], i);
    EXPECT_EQ(held[i].data()[kBytes - 1], i);
  }
  const ResidentBufferStats stats = resident_buffer_stats();
  EXPECT_GT(stats.taken, 0u);
  EXPECT_GT(stats.mapped_bytes, 0u);
}

TEST(ResidentBuffers, TheFirstAllocationOfAClassIsASlotWithoutWaiting) {
  if (!resident_buffers_enabled()) GTEST_SKIP() << "ZELKRA_RESIDENT_BUFFERS=0";
  // The first taker maps the class's first region itself: no wait for the helper thread.
  for (const size_t bytes : {size_t{28} << 10, (size_t{44} << 10) - 5}) {
    ResidentMemory memory = ResidentMemory::allocate(bytes);
    EXPECT_TRUE(memory.resident()) << bytes;
    std::memset(memory.data(), 3, bytes);
  }
}

TEST(ResidentBuffers, ABufferIsWritableAndKeepsItsSize) {
  const std::shared_ptr<arrow::Buffer> buffer = resident_buffer(40000);
  ASSERT_TRUE(buffer->is_mutable());
  EXPECT_EQ(buffer->size(), 40000);
  std::memset(buffer->mutable_data(), 7, 40000);
  EXPECT_EQ(buffer->data()[39999], 7);
  // Moving memory hands it over whole.
  ResidentMemory a = ResidentMemory::allocate(9000);
  uint8_t* data = a.data();
  ResidentMemory b = std::move(a);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data(), data);
  b = ResidentMemory::allocate(100);
  EXPECT_FALSE(b.resident());
}

}  // namespace
}  // namespace zelkra::storage
