#include "zelkra/catalog/wal_segment_list.h"

#include <gtest/gtest.h>

#include <random>

namespace zelkra::catalog {
namespace {

WalSegmentDescriptor numbered_segment(uint64_t seq) {
  return WalSegmentDescriptor{seq, "ns/wal/" + std::to_string(seq) + ".wal", seq * 10, seq};
}

// Differential against plain vectors: copies taken along the way keep their contents while the
// list they were copied from grows, and comparisons (shared chunks skipped) agree with the
// element-wise ones.
TEST(WalSegmentList, CopiesKeepTheirContentsAndCompareAsPlainLists) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  WalSegmentList list;
  std::vector<WalSegmentDescriptor> plain;
  std::vector<std::pair<WalSegmentList, std::vector<WalSegmentDescriptor>>> copies;
  for (uint64_t seq = 1; seq <= 3 * WalSegmentList::kChunk + 7; ++seq) {
    if (rng() % 16 == 0) copies.emplace_back(list, plain);
    list.push_back(numbered_segment(seq));
    plain.push_back(numbered_segment(seq));
  }
  ASSERT_EQ(list.to_vector(), plain);
  EXPECT_EQ(list.size(), plain.size());
  EXPECT_EQ(list.back(), plain.back());
  EXPECT_EQ(list, WalSegmentList(plain));
  for (auto& [copy, contents] : copies) {
    ASSERT_EQ(copy.to_vector(), contents);
    EXPECT_EQ(list.common_prefix(copy), contents.size());
    EXPECT_EQ(copy.common_prefix(list), contents.size());
    EXPECT_EQ(copy == list, contents == plain);
    // An append to the copy diverges from the list at that position only.
    copy.push_back(numbered_segment(999'999));
    EXPECT_EQ(list.common_prefix(copy), contents.size());
    EXPECT_EQ(list.to_vector(), plain);
  }
  // A list built afresh shares no chunk: the comparison walks the descriptors.
  std::vector<WalSegmentDescriptor> changed = plain;
  changed[WalSegmentList::kChunk + 3].last_lsn += 1;
  EXPECT_EQ(list.common_prefix(WalSegmentList(changed)), WalSegmentList::kChunk + 3);
  EXPECT_NE(list, WalSegmentList(changed));
  EXPECT_EQ(list.common_prefix(WalSegmentList{}), 0u);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list, WalSegmentList{});
}

}  // namespace
}  // namespace zelkra::catalog
