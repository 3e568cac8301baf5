/*
 * Checks the adjacency's layout, its search and its cache weight on a small sample whose numbers
 * can be worked out by hand. The sample passes through from_sorted_entries, and the results are
 * read back through the accessors, find_node and estimated_bytes. Empty adjacencies are covered as
 * well, since they take separate paths in the build and the search.
 */
#include "zelkra/storage/read/adjacency/csr_adjacency.h"

#include <gtest/gtest.h>

#include <vector>

#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::NodeId;

// Key nodes 10, 20 and 30 with partners; node 20's entries are a tombstone and a live edge.
Csr SampleCsr() {
  const std::vector<CsrEntry> entries = {
      {test_node_id(10), test_node_id(1), 5, false},
      {test_node_id(20), test_node_id(2), 6, true},
      {test_node_id(20), test_node_id(3), 7, false},
      {test_node_id(30), test_node_id(1), 8, false},
  };
  return Csr::from_sorted_entries("KNOWS", 4, EdgeDirection::Outgoing, entries);
}

TEST(Csr, LaysOutOneRunPerKeyNode) {
  const Csr csr = SampleCsr();
  EXPECT_EQ(csr.node_ids(),
            (std::vector<NodeId>{test_node_id(10), test_node_id(20), test_node_id(30)}));
  // Node 20 starts at entry 1 and node 30 at entry 3; the final 4 is the entry count, which closes
  // the last run.
  EXPECT_EQ(csr.offsets(), (std::vector<uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(csr.tombstones(), (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(csr.manifest_version(), 4u);

  // Without entries no closing offset is added, so the leading 0 stands alone and find_node has to
  // return before reading any id.
  const Csr empty = Csr::from_sorted_entries("KNOWS", 4, EdgeDirection::Incoming, {});
  EXPECT_TRUE(empty.node_ids().empty());
  EXPECT_EQ(empty.offsets(), (std::vector<uint32_t>{0}));
  EXPECT_FALSE(empty.find_node(test_node_id(10)));
}

TEST(Csr, FindsExactlyTheNodesItHolds) {
  const Csr csr = SampleCsr();
  const struct {
    NodeId node;
    std::vector<uint64_t> lsns;  // empty: absent
  } cases[] = {
      {test_node_id(10), {5}},     // first
      {test_node_id(20), {6, 7}},  // middle, a tombstone included
      {test_node_id(30), {8}},     // last
      {test_node_id(9), {}},       // below the first
      {test_node_id(15), {}},      // between two
      {test_node_id(31), {}},      // above the last
      {test_node_id(20, 1), {}},   // equal low half, greater high half
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test_node_number(c.node));
    const std::optional<CsrPartnerView> view = csr.find_node(c.node);
    ASSERT_EQ(view.has_value(), !c.lsns.empty());
    if (!view) continue;
    EXPECT_EQ(std::vector<uint64_t>(view->lsns.begin(), view->lsns.end()), c.lsns);
    EXPECT_EQ(view->partners.size(), c.lsns.size());
    EXPECT_EQ(view->tombstones.size(), c.lsns.size());
  }
  // Ids that differ only in the last byte are told apart.
  NodeId a = test_node_id(0x100), b = a;
  b.bytes[15] = 1;
  // Listed in ascending order, as the build requires; the two ids share their first eight bytes,
  // so the second half decides.
  const std::vector<CsrEntry> close = {{a, a, 1, false}, {b, b, 2, false}};
  const Csr near = Csr::from_sorted_entries("T", 1, EdgeDirection::Outgoing, close);
  EXPECT_EQ(near.find_node(b)->lsns[0], 2u);
  EXPECT_EQ(near.find_node(a)->lsns[0], 1u);
}

TEST(Csr, WeightCountsCapacitiesAndTheKeyTexts) {
  const Csr empty = Csr::from_sorted_entries("", 1, EdgeDirection::Outgoing, {});
  // Measured rather than taken as zero: the leading offset occupies memory, and an empty string
  // may report a built-in capacity.
  const uint64_t fixed = 4 * empty.offsets().capacity() + std::string().capacity();
  EXPECT_EQ(empty.estimated_bytes(5, 9), fixed + 280 + 192 + 5 + 9);
  // The key length alone reaches the maximum, so every further part must leave the sum there
  // instead of wrapping.
  EXPECT_EQ(empty.estimated_bytes(UINT64_MAX, 9), UINT64_MAX);

  const Csr csr = SampleCsr();
  // Element counts stand for capacities here because each array is reserved at its final length: 3
  // ids, 4 offsets and 4 entries give 164 bytes before the name and overheads.
  EXPECT_EQ(csr.estimated_bytes(0, 0),
            16 * 3 + 4 * 4 + 16 * 4 + 8 * 4 + 4 + csr.edge_type().capacity() + 280 + 192);
}

}  // namespace
}  // namespace zelkra::storage
