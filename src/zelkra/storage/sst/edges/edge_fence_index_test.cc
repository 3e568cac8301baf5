#include "zelkra/storage/sst/edges/edge_fence_index.h"

#include <gtest/gtest.h>

#include <string>

#include "zelkra/storage/sst/edges/edge_sst_test_image.h"

namespace zelkra::storage::sst::edges {
namespace {

using testing::test_id;

TEST(EdgeFenceIndex, ParsesWhatItEncodes) {
  EXPECT_TRUE(FenceIndex::parse(std::string(8, '\0')).entries.empty());
  const FenceIndex fence{256, {{test_id(1, 0), 0}, {test_id(3, 0), 256}, {test_id(9, 9), 512}}};
  std::string bytes;
  fence.encode(bytes);
  ASSERT_EQ(bytes.size(), 8u + 3 * 24);
  EXPECT_EQ(load_le(bytes, 8 + 24 + 16, 8), 256u * 16);  // stored as a key_ids byte offset
  const FenceIndex parsed = FenceIndex::parse(bytes);
  EXPECT_EQ(parsed.stride, 256u);
  EXPECT_EQ(parsed.entries, fence.entries);
}

TEST(EdgeFenceIndex, SearchGivesTheKeysWindow) {
  // Fence keys at ordinals 0, 256 and 512 of a 600-key table.
  const std::vector<FenceEntry> entries = {
      {test_id(1, 0), 0}, {test_id(3, 0), 256}, {test_id(5, 0), 512}};
  struct Case {
    NodeId key;
    KeyWindow window;
  };
  const Case cases[] = {
      {test_id(0, 9), {0, 0}},    // below the first fence key: empty
      {test_id(1, 0), {0, 256}},  // the first fence key itself
      {test_id(2, 7), {0, 256}},
      {test_id(3, 1), {256, 512}},  // between the second and third fence keys
      {test_id(5, 0), {512, 600}},  // at the last fence key
      {test_id(9, 0), {512, 600}},  // above it
  };
  for (const Case& c : cases) EXPECT_EQ(FenceIndex::search(entries, c.key, 600), c.window);
  EXPECT_EQ(FenceIndex::search({}, test_id(3, 0), 600), (KeyWindow{0, 600}));
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
