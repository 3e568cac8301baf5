/*
 * Runs the index on generated id lists and takes std::binary_search over the same sorted list as
 * the truth. Each case's generator fills the list and later supplies extra probes. Generators that
 * draw from the shared rng give new values on each call, so the order of the cases shapes their
 * ids.
 */
#include "zelkra/query/exec/read/node_ordinal_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace zelkra::query::exec {
namespace {

// Writes each word most significant byte first, so ids order as the pair (high, low) does.
core::NodeId id_of_words(uint64_t high, uint64_t low) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

// Every listed id is found at its place and every probe between, around and beyond them is found
// exactly when binary search finds it, for id sets placed by the bitmap and by the directory, the
// ones the directory handles well and badly.
TEST(NodeOrdinalIndex, FindsWhatHalvingTheListFinds) {
  std::mt19937_64 rng(71);
  struct Case {
    const char* name;
    std::function<core::NodeId(size_t)> id;
    size_t count;
  };
  const Case cases[] = {
      {"random", [&](size_t) { return id_of_words(rng(), rng()); }, 5000},
      {"in sequence", [](size_t i) { return id_of_words(0, i + 1); }, 5000},
      {"in sequence with gaps", [](size_t i) { return id_of_words(7, 3 * i + (i % 5)); }, 4000},
      {"in sequence across the word boundary",
       [](size_t i) {
         // The first half ends at the largest low word (i = 1499) and the next id is (5, 0), so
         // the run stays consecutive across the carry.
         return id_of_words(i < 1500 ? 4 : 5, i < 1500 ? ~0ull - 1499 + i : i - 1500);
       },
       3000},
      {"too far apart for a bitmap", [](size_t i) { return id_of_words(2, 9 * i); }, 3000},
      {"clustered at both ends",
       [&](size_t i) {
         // The upper ids differ only in the low word, which the 64-bit value leaves out when the
         // ends share no prefix, so they crowd one bucket and take the halving search.
         return i % 2 == 0 ? id_of_words(0, rng() % 64) : id_of_words(~0ull, rng());
       },
       3000},
      {"shared long prefix", [&](size_t) { return id_of_words(5, (rng() % 1000) << 2); }, 600},
      {"across the word boundary", [&](size_t) { return id_of_words(rng() % 3, rng()); }, 3000},
      {"one id", [](size_t) { return id_of_words(9, 9); }, 1},
      {"none", [](size_t) { return core::NodeId{}; }, 0},
  };
  for (const Case& c : cases) {
    std::vector<core::NodeId> ids;
    for (size_t i = 0; i < c.count; ++i) ids.push_back(c.id(i));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const NodeOrdinalIndex index(ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(index.find(ids[i]), std::optional<uint32_t>(static_cast<uint32_t>(i))) << c.name;
    }
    std::vector<core::NodeId> probes = {id_of_words(0, 0), id_of_words(~0ull, ~0ull)};
    for (const core::NodeId& id : ids) {
      for (const int64_t step : {-1, 1}) {
        core::NodeId near = id;
        // The byte wraps without borrow or carry: 0x00 less one gives 0xff, 255 above the id. The
        // expected answer is worked out per probe, so this needs no special case.
        near.bytes[15] = static_cast<uint8_t>(near.bytes[15] + step);
        probes.push_back(near);
      }
    }
    for (int i = 0; i < 2000; ++i) probes.push_back(c.id(i));
    for (const core::NodeId& probe : probes) {
      const bool listed = std::binary_search(ids.begin(), ids.end(), probe);
      const std::optional<uint32_t> found = index.find(probe);
      ASSERT_EQ(found.has_value(), listed) << c.name;
      if (found) {
        ASSERT_EQ(ids[*found], probe) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::query::exec
