/*
 * Checks single blocks, then the pool that reuses them, then the arena that packs them. Comparing
 * blocks with same_block tells real sharing from merely equal bytes, and the threaded tests copy
 * and drop references concurrently to exercise the counts.
 */
#include "zelkra/storage/record/shared_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zelkra/storage/record/shared_bytes_arena.h"
#include "zelkra/storage/record/shared_bytes_pool.h"

namespace zelkra::storage {
namespace {

TEST(SharedBytes, HoldsItsBytesWhileAnyReferenceLives) {
  // Covers the empty string and an embedded zero byte, so the length has to come from the header
  // and not from a terminator.
  const std::string texts[] = {"", "{}", std::string("a\0b", 3), std::string(5000, 'x')};
  for (const std::string& text : texts) {
    SharedBytes copy;
    {
      std::string source = text;
      const SharedBytes first = SharedBytes::copy_of(source);
      source.assign(source.size(), '?');  // the block is a copy, not a view
      copy = first;
      EXPECT_TRUE(copy.same_block(first));
    }
    // Holds for the empty text too: an empty block is not null, unlike the tombstone below.
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(copy.size(), text.size());
  }
  const SharedBytes tombstone = nullptr;
  EXPECT_FALSE(tombstone);
  EXPECT_TRUE(tombstone == nullptr);
  EXPECT_EQ(tombstone.view(), "");
}

TEST(SharedBytes, CountsReferencesAcrossThreads) {
  const SharedBytes origin = SharedBytes::copy_of("shared record");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([origin] {
      std::vector<SharedBytes> held;
      for (int i = 0; i < 10000; ++i) {
        held.push_back(origin);
        // Each thread holds at most 16 references here, so copies and releases keep interleaving
        // on one counter.
        if (held.size() > 16) held.erase(held.begin());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(origin.view(), "shared record");
}

TEST(SharedBytesPool, SharesShortRecordsAndCopiesLongOnes) {
  SharedBytesPool pool;
  const std::string short_record = R"({"properties":{"since":2000},"schema_version":0})";
  const std::string long_record(SharedBytesPool::kMaxPooledBytes + 1, 'x');
  const SharedBytes a = pool.get(short_record);
  // A separate string with the same text, so the match must be by content and not by address.
  const SharedBytes b = pool.get(std::string(short_record));
  EXPECT_TRUE(a.same_block(b));
  EXPECT_EQ(b.view(), short_record);
  const SharedBytes c = pool.get(long_record);
  const SharedBytes d = pool.get(long_record);
  EXPECT_FALSE(c.same_block(d));
  EXPECT_EQ(d.view(), long_record);
  EXPECT_FALSE(pool.get("{}").same_block(a));
}

TEST(SharedBytesPool, StopsAddingWhenFullButStillAnswers) {
  SharedBytesPool pool;
  for (size_t i = 0; i < SharedBytesPool::kMaxEntries + 10; ++i) {
    ASSERT_EQ(pool.get(std::to_string(i)).view(), std::to_string(i));
  }
  EXPECT_EQ(pool.size(), SharedBytesPool::kMaxEntries);
  // This is "4101", first asked for when the pool was already full, so each get makes a new block;
  // "0" was kept early and stays shared.
  const std::string late = std::to_string(SharedBytesPool::kMaxEntries + 5);
  EXPECT_FALSE(pool.get(late).same_block(pool.get(late)));
  EXPECT_TRUE(pool.get("0").same_block(pool.get("0")));
}

// Blocks of every length across many chunks, released in a random order on several threads,
// some before and some after the arena that filled them: every block keeps its bytes while it
// lives (the sanitizer build checks that every chunk is freed once, after its last block).
TEST(SharedBytesArena, BlocksOutliveTheArenaAndFreeTheirChunksFromAnyThread) {
  std::mt19937_64 rng(5);
  std::vector<std::string> texts;
  std::vector<SharedBytes> blocks;
  {
    SharedBytesArena arena;
    for (int i = 0; i < 20000; ++i) {
      // Every 97th length may reach 4095, so some pass the 2048-byte limit and get a block outside
      // the arena.
      const size_t length =
          i % 97 == 0 ? rng() % (2 * SharedBytesArena::kMaxArenaBytes) : rng() % 200;
      texts.push_back(std::string(length, static_cast<char>('a' + i % 26)));
      blocks.push_back(arena.copy_of(texts.back()));
      EXPECT_EQ(blocks.back().in_arena(), length <= SharedBytesArena::kMaxArenaBytes);
    }
    EXPECT_TRUE(arena.copy_of("").in_arena());
    for (size_t i = 0; i < blocks.size(); i += 3) blocks[i] = nullptr;  // before the arena
  }
  std::vector<size_t> order(blocks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread takes every fourth shuffled index, so no two touch the same element, while
      // blocks of one chunk can be released by different threads.
      for (size_t k = t; k < order.size(); k += 4) {
        SharedBytes& block = blocks[order[k]];
        // Every third block was already set to null above.
        if (block) {
          const SharedBytes copy = block;  // a second reference, dropped first
          EXPECT_EQ(copy.view(), texts[order[k]]);
          EXPECT_EQ(copy.size(), texts[order[k]].size());
        }
        // Drops the block's last reference, which may free its chunk now that the arena is gone.
        block = nullptr;
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace zelkra::storage
