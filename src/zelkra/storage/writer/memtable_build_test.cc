// The bulk build of the memtable against the plain road: inserting every replayed entry one
// by one in replay order, on random input cut into random parts, with many repeated keys of
// both kinds within and across parts, built on one thread and on several (key ranges of a few
// entries, so that many ranges meet repeated keys at their ends).
#include "zelkra/storage/writer/memtable_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>

#include "zelkra/storage/record/shared_bytes_arena.h"

namespace zelkra::storage::recovery {
namespace {

core::NodeId Id(uint16_t n) {
  core::NodeId id{};
  id.bytes[14] = static_cast<uint8_t>(n >> 8);
  id.bytes[15] = static_cast<uint8_t>(n);
  return id;
}

TEST(MemtableBuild, EqualsOneByOneInsertsOnRandomParts) {
  std::mt19937_64 rng(22);
  const MemtableBuildOptions builds[] = {
      {.threads = 1},
      {.threads = 3, .min_range_entries = 1},
      {.threads = 8, .min_range_entries = 7},
      {.threads = 16, .min_range_entries = 500},
  };
  for (int round = 0; round < 48; ++round) {
    const size_t count = round < 40 ? std::uniform_int_distribution<size_t>(0, 3000)(rng)
                                    : std::uniform_int_distribution<size_t>(100000, 200000)(rng);
    const size_t max_part = 1 + rng() % 700;
    // Few keys (most writes repeat one) or many (most keys written once).
    const uint16_t ids = round % 3 == 0 ? 2000 : 60;
    std::vector<ReplayPart> parts(1);
    MemtableMap plain;
    for (size_t i = 0; i < count; ++i) {
      if (parts.back().size() >= max_part || rng() % 50 == 0) parts.emplace_back();
      const uint16_t a = static_cast<uint16_t>(rng() % ids);
      const uint16_t b = static_cast<uint16_t>(rng() % 5);
      MemKey key =
          rng() % 3 == 0 ? MemKey::edge(b % 2 ? "T" : "KNOWS", Id(a), Id(b)) : MemKey::node(Id(a));
      SharedBytes payload =
          rng() % 4 == 0 ? nullptr : SharedBytes::copy_of(std::string(rng() % 40, 'x'));
      const MemtableEntry entry{payload, i + 1};
      plain.insert(key, entry);
      parts.back().emplace_back(std::move(key), entry);
    }
    MemtableBuildOptions options = builds[round % std::size(builds)];
    for (ReplayPart& part : parts) options.dropped_in_parts |= sort_part(part) > 0;
    const MemtableMap built = build_memtable(std::move(parts), options);
    ASSERT_EQ(built.entry_count(), plain.entry_count()) << "round " << round;
    EXPECT_EQ(built.approx_bytes(), plain.approx_bytes());
    auto it = built.begin();
    for (const auto& [key, entry] : plain) {
      EXPECT_EQ(it->first, key);
      EXPECT_EQ(it->second.lsn, entry.lsn);
      EXPECT_TRUE(it->second.payload.same_block(entry.payload));
      ++it;
    }
    // The joined runs fill every leaf but a lone root to at least half.
    const size_t half_leaf = MemtableMap::Map::leaf_capacity() / 2;
    EXPECT_LE(built.map().leaf_count(), std::max<size_t>(1, built.entry_count() / half_leaf));
  }
}

// Records decoded into an arena (as recovery decodes a segment's): where later parts supersede
// most of a chunk's records, the few survivors are copied out so the chunk can be freed; where
// most survive, every record keeps its block. Bytes never change.
TEST(MemtableBuild, CopiesSurvivorsOutOfMostlySupersededArenaChunks) {
  for (const auto& [superseded, threads] :
       {std::pair<size_t, size_t>{10, 1}, {290, 1}, {10, 4}, {290, 4}}) {
    std::vector<ReplayPart> parts(2);
    std::vector<const char*> first_blocks;
    {
      SharedBytesArena arena;  // 300 short records fill part of one chunk
      for (uint8_t i = 0; i < 150; ++i) {
        for (uint8_t j = 0; j < 2; ++j) {
          MemKey key = j ? MemKey::edge("T", Id(i), Id(1)) : MemKey::node(Id(i));
          SharedBytes record = arena.copy_of("old" + std::to_string(i * 2 + j));
          first_blocks.push_back(record.view().data());
          parts[0].emplace_back(std::move(key), MemtableEntry{std::move(record), 1u + i * 2 + j});
        }
      }
    }
    for (size_t k = 0; k < superseded; ++k) {
      const uint8_t i = static_cast<uint8_t>(k / 2);
      MemKey key = k % 2 ? MemKey::edge("T", Id(i), Id(1)) : MemKey::node(Id(i));
      parts[1].emplace_back(std::move(key),
                            MemtableEntry{SharedBytes::copy_of("new" + std::to_string(k)), 1000});
    }
    for (ReplayPart& part : parts) sort_part(part);
    const MemtableMap built =
        build_memtable(std::move(parts), {.threads = threads, .min_range_entries = 16});
    ASSERT_EQ(built.entry_count(), 300u);
    size_t moved = 0;
    for (const auto& [key, entry] : built) {
      // Record 2 * i is node i's, record 2 * i + 1 edge i's.
      const size_t i = key.is_node() ? key.as_node()->id.bytes[15] : key.as_edge()->src.bytes[15];
      const size_t n = 2 * i + (key.is_node() ? 0 : 1);
      if (n < superseded) {
        EXPECT_EQ(entry.payload.view(), "new" + std::to_string(n));
      } else {
        EXPECT_EQ(entry.payload.view(), "old" + std::to_string(n));
        moved += entry.payload.view().data() != first_blocks[n];
      }
    }
    EXPECT_EQ(moved, superseded == 10 ? 0u : 300u - superseded) << superseded << " " << threads;
  }
}

TEST(MemtableBuild, SortPartKeepsTheLastEntryOfEachKey) {
  ReplayPart part;
  for (uint64_t lsn : {1, 2, 3})
    part.emplace_back(MemKey::node(Id(2)), MemtableEntry{nullptr, lsn});
  part.emplace_back(MemKey::node(Id(1)), MemtableEntry{nullptr, 4});
  EXPECT_EQ(sort_part(part), 2u);
  ASSERT_EQ(part.size(), 2u);
  EXPECT_EQ(part[0].second.lsn, 4u);
  EXPECT_EQ(part[1].second.lsn, 3u);
}

}  // namespace
}  // namespace zelkra::storage::recovery
