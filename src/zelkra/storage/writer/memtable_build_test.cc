// The bulk build of the memtable against the plain road: inserting every replayed entry one
// by one in replay order, on random input cut into random parts, with many repeated keys of
// both kinds within and across parts.
#include "zelkra/storage/writer/memtable_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>

namespace zelkra::storage::recovery {
namespace {

core::NodeId Id(uint8_t last) {
  core::NodeId id{};
  id.bytes[15] = last;
  return id;
}

TEST(MemtableBuild, EqualsOneByOneInsertsOnRandomParts) {
  std::mt19937_64 rng(22);
  for (int round = 0; round < 40; ++round) {
    const size_t count = round < 36 ? std::uniform_int_distribution<size_t>(0, 3000)(rng)
                                    : std::uniform_int_distribution<size_t>(100000, 200000)(rng);
    const size_t max_part = 1 + rng() % 700;
    std::vector<ReplayPart> parts(1);
    MemtableMap plain;
    for (size_t i = 0; i < count; ++i) {
      if (parts.back().size() >= max_part || rng() % 50 == 0) parts.emplace_back();
      const uint8_t a = static_cast<uint8_t>(rng() % 60);
      const uint8_t b = static_cast<uint8_t>(rng() % 5);
      MemKey key =
          rng() % 3 == 0 ? MemKey::edge(b % 2 ? "T" : "KNOWS", Id(a), Id(b)) : MemKey::node(Id(a));
      SharedBytes payload =
          rng() % 4 == 0 ? nullptr : SharedBytes::copy_of(std::string(rng() % 40, 'x'));
      const MemtableEntry entry{payload, i + 1};
      plain.insert(key, entry);
      parts.back().emplace_back(std::move(key), entry);
    }
    for (ReplayPart& part : parts) sort_part(part);
    // Odd rounds merge runs of consecutive parts first, as recovery's fetching threads do.
    if (round % 2 == 1) {
      std::vector<ReplayPart> runs;
      for (size_t i = 0; i < parts.size();) {
        const size_t n = std::min<size_t>(parts.size() - i, 1 + rng() % 9);
        std::vector<ReplayPart> run(std::make_move_iterator(parts.begin() + i),
                                    std::make_move_iterator(parts.begin() + i + n));
        runs.push_back(merge_parts(std::move(run)));
        i += n;
      }
      parts = std::move(runs);
    }
    const MemtableMap built = merge_sorted_parts(std::move(parts));
    ASSERT_EQ(built.entry_count(), plain.entry_count()) << "round " << round;
    EXPECT_EQ(built.approx_bytes(), plain.approx_bytes());
    auto it = built.begin();
    for (const auto& [key, entry] : plain) {
      EXPECT_EQ(it->first, key);
      EXPECT_EQ(it->second.lsn, entry.lsn);
      EXPECT_TRUE(it->second.payload.same_block(entry.payload));
      ++it;
    }
  }
}

TEST(MemtableBuild, SortPartKeepsTheLastEntryOfEachKey) {
  ReplayPart part;
  for (uint64_t lsn : {1, 2, 3})
    part.emplace_back(MemKey::node(Id(2)), MemtableEntry{nullptr, lsn});
  part.emplace_back(MemKey::node(Id(1)), MemtableEntry{nullptr, 4});
  sort_part(part);
  ASSERT_EQ(part.size(), 2u);
  EXPECT_EQ(part[0].second.lsn, 4u);
  EXPECT_EQ(part[1].second.lsn, 3u);
}

}  // namespace
}  // namespace zelkra::storage::recovery
