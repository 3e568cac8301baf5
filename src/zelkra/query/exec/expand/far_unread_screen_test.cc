/*
 * Checks how a piece of far nodes is sorted, how verdicts return to its partners, and when repeats
 * are frequent enough to give up the screen. The sort is compared with std::sort and std::unique
 * on random pieces, and the quarter threshold is tried on both sides. The filter of earlier pieces
 * gets several pieces in order, since its answer depends on the calls before.
 */
#include "zelkra/query/exec/expand/far_unread_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace zelkra::query::exec {
namespace {

// Writes both words most significant byte first, the layout the sort reads back, so ids order by
// high and then by low: id_of(0, 258) ends in the bytes 1 and 2.
core::NodeId id_of(uint64_t high, uint64_t low) {
  core::NodeId id;
  for (int b = 0; b < 8; ++b) {
    id.bytes[b] = static_cast<uint8_t>(high >> (56 - 8 * b));
    id.bytes[8 + b] = static_cast<uint8_t>(low >> (56 - 8 * b));
  }
  return id;
}

// Pieces of partners as the hops meet them, each against std::sort and std::unique: the
// distinct ids ascending, and each partner's verdict back in its place.
TEST(SortedPartners, OrdersEveryPieceAsAComparisonSort) {
  struct Case {
    const char* name;
    size_t size;
    std::function<core::NodeId(std::mt19937_64&, size_t)> draw;
  };
  const Case cases[] = {
      {"empty", 0, {}},
      {"few, under the bucketed size", 40, [](auto& rng, size_t) { return id_of(0, rng() % 30); }},
      {"sequential ids, a low word", 20000,
       [](auto& rng, size_t) { return id_of(0, rng() % 1'000'000); }},
      {"random ids, both words", 20000, [](auto& rng, size_t) { return id_of(rng(), rng()); }},
      {"one id", 3000, [](auto&, size_t) { return id_of(7, 9); }},
      {"a few hubs", 20000, [](auto& rng, size_t) { return id_of(1, 1000 + rng() % 40); }},
      {"ids differing in the low word's last bit only", 5000,
       [](auto& rng, size_t) { return id_of(~uint64_t{0}, 4 | (rng() & 1)); }},
      {"ids differing in the high word's top bit and the low word", 5000,
       [](auto& rng, size_t) { return id_of((rng() & 1) << 63, rng() % 64); }},
      {"a crowded bucket beside spread ids", 20000,
       [](auto& rng, size_t i) {
         // For 20000 pairs the sort takes 14 bucket bits, so over 40-bit ids a bucket spans 2^26
         // values and the ids below 2000 all crowd into the first, far past the insertion sort's
         // limit of 16.
         return i % 2 == 0 ? id_of(0, rng() % 2000) : id_of(0, rng() % (uint64_t{1} << 40));
       }},
      {"ascending runs, as a piece of sources' lists", 16000,
       [](auto& rng, size_t i) { return id_of(0, (i % 10) * 1'000'000 + i / 10 + rng() % 2); }},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(42);
    std::vector<core::NodeId> ids;
    for (size_t i = 0; i < c.size; ++i) ids.push_back(c.draw(rng, i));
    const SortedPartners sorted(ids);
    std::vector<core::NodeId> want = ids;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    ASSERT_EQ(sorted.distinct(), want) << c.name;
    EXPECT_EQ(sorted.repeats(), ids.size() - want.size()) << c.name;
    // Each distinct id's verdict is its place, modulo a byte: every partner must get its own.
    std::vector<uint8_t> verdicts(want.size());
    // As 7 is odd, two places share a byte only when a multiple of 256 apart: places 36 and 37
    // give 253 and 4.
    for (size_t d = 0; d < want.size(); ++d) verdicts[d] = static_cast<uint8_t>(d * 7 + 1);
    const std::vector<uint8_t> got = sorted.scatter(verdicts);
    ASSERT_EQ(got.size(), ids.size()) << c.name;
    for (size_t i = 0; i < ids.size(); ++i) {
      const size_t d =
          static_cast<size_t>(std::lower_bound(want.begin(), want.end(), ids[i]) - want.begin());
      ASSERT_EQ(got[i], verdicts[d]) << c.name << " partner " << i;
    }
  }
}

TEST(SortedPartners, APieceRepeatsFromAQuarterOfItsPartners) {
  struct Case {
    size_t partners, repeats;
    bool repeat;
  };
  // Zero partners must not count as repeating although 0 * 4 >= 0 holds; 24 of 100 gives 96 and
  // fails, 25 gives exactly 100 and passes.
  const Case cases[] = {{0, 0, false}, {1, 0, false},        {100, 24, false},   {100, 25, true},
                        {3, 1, true},  {16384, 4095, false}, {16384, 4096, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(partners_repeat(c.partners, c.repeats), c.repeat) << c.partners << " " << c.repeats;
  }
}

TEST(MetPartners, TellsPiecesThatMeetTheEarlierPiecesFarNodes) {
  const auto piece = [](uint64_t first, uint64_t count) {
    std::vector<core::NodeId> ids;
    for (uint64_t i = first; i < first + count; ++i) ids.push_back(id_of(0, i));
    return ids;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<core::NodeId>> pieces;
    bool last_repeats;
  };
  // About one id in eight is sampled, so 16000 ids give near 2000 and 40 ids near 5, under the
  // least of 32. The piece from 10667 shares 5333 ids with the first, a third; the one from 14400
  // shares 1600, a tenth.
  const Case cases[] = {
      {"one piece", {piece(0, 16000)}, false},
      {"fresh pieces", {piece(0, 16000), piece(16000, 16000), piece(32000, 16000)}, false},
      {"the same piece again", {piece(0, 16000), piece(0, 16000)}, true},
      {"a third of it again", {piece(0, 16000), piece(10667, 16000)}, true},
      {"a tenth of it again", {piece(0, 16000), piece(14400, 16000)}, false},
      {"too few sampled to tell", {piece(0, 40), piece(0, 40)}, false},
  };
  for (const Case& c : cases) {
    MetPartners met;
    bool repeats = false;
    // Each call also adds its piece to the filter, so only the last answer is kept.
    for (const auto& p : c.pieces) repeats = met.repeats_earlier(p);
    EXPECT_EQ(repeats, c.last_repeats) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::query::exec
