#include "zelkra/storage/writer/commit/staged_label_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

const core::EnvLookup kOneThread = core::env_from_map({{"ZELKRA_COMMIT_PARALLEL_LABELS", "0"}});

// Large batches are read in slices side by side: the members must be those of the one-thread
// read, in write order, tombstones left out, and a record whose labels cannot be read must
// leave the members unknown wherever its slice lies.
TEST(StagedLabelMembers, SlicesGiveTheMembersOfTheOneThreadRead) {
  struct Case {
    const char* name;
    size_t writes;
    std::optional<size_t> bad;  // a record that is no node record
    bool in_slices;
  };
  const Case cases[] = {
      {"large batch", 150000, std::nullopt, true},
      {"large batch, bad record in a late slice", 150000, 140001, true},
      {"large batch, bad record first", 150000, 0, true},
      {"small batch", 900, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> records(c.writes);
    std::vector<BatchNodeWrite> writes(c.writes);
    for (size_t i = 0; i < c.writes; ++i) {
      records[i] = "{\"p\":" + std::to_string(i) + ",\"labels\":[" + std::to_string(i % 11) +
                   (i % 3 == 0 ? "" : "," + std::to_string(i % 5 + 20)) + "]}";
      if (c.bad == i) records[i] = "not a record";
      writes[i].id = test_node_id(i + 1);
      if (i % 7 != 4) writes[i].staged = records[i];  // every seventh a staged tombstone
    }
    const auto want = staged_label_members(writes, kOneThread);
    const uint64_t slices_before = staged_label_member_slices();
    const auto got = staged_label_members(writes, core::env_from_map({}));
    EXPECT_EQ(staged_label_member_slices() > slices_before, c.in_slices);
    ASSERT_EQ(got.has_value(), !c.bad.has_value());
    ASSERT_EQ(want.has_value(), got.has_value());
    if (got) {
      EXPECT_TRUE(*got == *want);
      EXPECT_EQ(got->size(), c.writes - (c.writes + 2) / 7);
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
