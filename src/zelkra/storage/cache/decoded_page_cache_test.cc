/*
 * Checks that cached pages are kept apart by the three parts of their key and that the weight held
 * stays within the budget while far more is inserted. Weights come from the declared byte count,
 * not from the tiny strings stored, so the cases reach large budgets cheaply.
 */
#include "zelkra/storage/cache/decoded_page_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zelkra::storage {
namespace {

// Erases the type to const void; get_as must name std::string again, as its cast checks nothing.
std::shared_ptr<const void> page_value(std::string value) {
  return std::make_shared<const std::string>(std::move(value));
}

TEST(DecodedPageCache, KeysNameObjectFormAndOffsetApart) {
  DecodedPageCache cache(1 << 20);
  const uint64_t a = DecodedPageCache::next_object_id();
  const uint64_t b = DecodedPageCache::next_object_id();
  EXPECT_NE(a, b);
  const DecodedPageKey keys[] = {{a, 0, 0}, {a, 0, 1}, {a, 4096, 0}, {b, 0, 0}};
  for (size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_TRUE(cache.insert(keys[i], page_value(std::to_string(i)), 10));
  }
  for (size_t i = 0; i < std::size(keys); ++i) {
    const auto got = cache.get_as<std::string>(keys[i]);
    ASSERT_NE(got, nullptr) << i;
    EXPECT_EQ(*got, std::to_string(i));
  }
  EXPECT_EQ(cache.get({b, 4096, 0}), nullptr);
  EXPECT_EQ(cache.usage(), 4 * (10 + DecodedPageCache::kEntryOverhead));
}

TEST(DecodedPageCache, TheBudgetBoundsWhatItHolds) {
  struct Case {
    const char* name;
    uint64_t budget;
    uint64_t value_bytes;
  };
  // 1 MiB gives one shard and 256 MiB the full 16; in the last case 4096 + 128 exceeds 1000, so
  // inserts are refused.
  const Case cases[] = {{"one shard", 1 << 20, 64 << 10},
                        {"many shards", 256ull << 20, 1 << 20},
                        {"smaller than a page", 1000, 4096}};
  for (const Case& c : cases) {
    DecodedPageCache cache(c.budget);
    const uint64_t object = DecodedPageCache::next_object_id();
    uint64_t stored = 0;
    for (uint64_t page = 0; page < 3 * c.budget / c.value_bytes + 3; ++page) {
      stored +=
          cache.insert({object, page * c.value_bytes, 0}, page_value("x"), c.value_bytes) ? 1 : 0;
      ASSERT_LE(cache.usage(), cache.capacity()) << c.name;
    }
    EXPECT_LE(cache.capacity(), c.budget) << c.name;
    if (c.value_bytes > c.budget) {
      EXPECT_EQ(stored, 0u) << c.name;
      EXPECT_EQ(cache.size(), 0u) << c.name;
    } else {
      // The most recent pages stay; the oldest left.
      EXPECT_GT(cache.size(), 0u) << c.name;
      // Page 0 is not looked up before this, so no hit spares it from eviction.
      EXPECT_EQ(cache.get({object, 0, 0}), nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
