/*
 * Checks the memo's size, its answers when many keys compete for few slots, the lifetime of its
 * values and its use from several threads. In the collision and thread tests each value spells the
 * key it was stored under, so a hit that belongs to another key shows as a wrong string.
 */
#include "zelkra/storage/sst/edges/paged/paged_page_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zelkra::storage::sst::edges {
namespace {

std::shared_ptr<const void> value_of(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(PagedPageMemo, SlotsAreSizedByTheObject) {
  struct Case {
    uint64_t object_bytes;
    uint64_t slots;
  };
  using Slot = std::pair<DecodedPageKey, std::weak_ptr<const void>>;
  // 100 MiB / 16 KiB + 1 = 6401 slots wanted, rounded up to 8192; 1 TiB wants 2^26 + 1 and is cut
  // to kMaxSlots.
  for (const Case c : {Case{0, PagedPageMemo::kMinSlots}, Case{100 << 20, 8192},
                       Case{1ull << 40, PagedPageMemo::kMaxSlots}}) {
    EXPECT_EQ(PagedPageMemo(c.object_bytes).memory_bytes(),
              c.slots * (sizeof(Slot) + PagedPageMemo::kRetainedBlockBytes))
        << c.object_bytes;
  }
}

TEST(PagedPageMemo, FindsOnlyTheKeyItHoldsAndNeverKeepsAValueAlive) {
  const PagedPageMemo memo(0);
  // Keeps the values alive, so that a later miss can only mean a replaced slot.
  std::vector<std::shared_ptr<const void>> held;
  // More keys than slots, in two forms: every find gives the remembered value or none.
  for (uint64_t i = 0; i < 3 * PagedPageMemo::kMinSlots; ++i) {
    for (uint8_t form : {0, 1}) {
      const DecodedPageKey key{7, i * 4096, form};
      held.push_back(value_of(std::to_string(i) + "/" + std::to_string(form)));
      memo.remember(key, held.back());
      EXPECT_EQ(memo.find(key), held.back());
    }
  }
  size_t found = 0;
  for (uint64_t i = 0; i < 3 * PagedPageMemo::kMinSlots; ++i) {
    for (uint8_t form : {0, 1}) {
      const auto hit = memo.find({7, i * 4096, form});
      if (!hit) continue;
      ++found;
      EXPECT_EQ(*std::static_pointer_cast<const std::string>(hit),
                std::to_string(i) + "/" + std::to_string(form));
    }
  }
  EXPECT_GT(found, 0u);
  // 192 offsets in 2 forms make 384 keys for 64 slots, and a slot answers for one key at most.
  EXPECT_LE(found, PagedPageMemo::kMinSlots);
  // Another object's key at the same offset is not the page.
  EXPECT_EQ(memo.find({8, 0, 0}), nullptr);

  // A value nobody else holds is gone: the memo does not keep it.
  const DecodedPageKey key{7, 1 << 20, 0};
  std::weak_ptr<const void> watch;
  {
    auto value = value_of("evicted");
    watch = value;
    memo.remember(key, value);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(memo.find(key), nullptr);
}

TEST(PagedPageMemo, ConcurrentReadersSeeWholeEntries) {
  const PagedPageMemo memo(0);
  std::vector<std::shared_ptr<const void>> values;
  for (uint64_t i = 0; i < 256; ++i) values.push_back(value_of(std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        // 7 shares no factor with 256, so each thread passes over all the values, shifted by 13
        // per thread; 256 keys in 64 slots keep replacing each other.
        const uint64_t i = (round * 7 + t * 13) % values.size();
        const DecodedPageKey key{1, i * 65536, 0};
        if (round % 2 == 0) memo.remember(key, values[i]);
        if (const auto hit = memo.find(key)) {
          EXPECT_EQ(*std::static_pointer_cast<const std::string>(hit), std::to_string(i));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
