#include <gtest/gtest.h>

#include <random>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::catalog {
namespace {

WalSegmentDescriptor wal_descriptor(uint64_t seq, std::mt19937_64& rng) {
  std::optional<uint64_t> digest;
  if (rng() % 4 != 0) digest = rng();
  return WalSegmentDescriptor{seq, "ns/wal/" + std::to_string(seq) + ".wal", rng() % 1000, digest};
}

// Differential: the kept text gives write_manifest's bytes through every way a list changes
// between two writes (a commit appends, a flush drops the head, a reload may differ anywhere).
TEST(WalSegmentsText, WritesTheBytesOfTheWholeEncodingThroughEveryChange) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Manifest m;
  m.created_at = UtcTimestamp{1709294400, 0};
  WalSegmentsText text;
  uint64_t next_seq = 1;
  // The plain list beside the shared one; edits other than appends rebuild the shared list.
  std::vector<WalSegmentDescriptor> list;
  std::vector<WalSegmentList> earlier;  // older versions, sharing chunks with the current one
  for (int step = 0; step < 2000; ++step) {
    switch (rng() % 8) {
      case 0:  // flush: the head goes
        list.erase(list.begin(), list.begin() + static_cast<ptrdiff_t>(rng() % (list.size() + 1)));
        m.wal_segments = list;
        break;
      case 1:  // one descriptor differs in one field
        if (!list.empty()) {
          WalSegmentDescriptor& d = list[rng() % list.size()];
          const int field = static_cast<int>(rng() % 4);
          if (field == 0) d.path += "x";
          if (field == 1) d.last_lsn += 1;
          if (field == 2) d.xxh3 = d.xxh3 ? std::nullopt : std::optional<uint64_t>(7);
          if (field == 3) d.seq += 1;
        }
        m.wal_segments = list;
        break;
      case 2:  // the list ends earlier
        list.resize(rng() % (list.size() + 1));
        m.wal_segments = list;
        break;
      default:  // commits append
        if (rng() % 2 == 0) earlier.push_back(m.wal_segments);
        for (uint64_t n = rng() % 3 + 1; n > 0; --n) {
          list.push_back(wal_descriptor(next_seq++, rng));
          m.wal_segments.push_back(list.back());
        }
    }
    if (earlier.size() > 4) earlier.erase(earlier.begin());
    m.version = static_cast<uint64_t>(step);
    ASSERT_EQ(m.wal_segments.to_vector(), list) << "step " << step;
    ASSERT_EQ(write_manifest(m, text), write_manifest(m)) << "step " << step;
  }
}

TEST(WalSegmentsText, ADescriptorThatCannotBeWrittenLeavesTheKeptTextAsItWas) {
  std::mt19937_64 rng(1);
  Manifest m;
  WalSegmentsText text;
  for (uint64_t seq = 1; seq <= 3; ++seq) m.wal_segments.push_back(wal_descriptor(seq, rng));
  ASSERT_EQ(write_manifest(m, text), write_manifest(m));
  m.wal_segments.push_back(WalSegmentDescriptor{4, "ns/wal/\xff.wal", 1, std::nullopt});
  EXPECT_THROW(write_manifest(m, text), core::StorageError);
  std::vector<WalSegmentDescriptor> fixed = m.wal_segments.to_vector();
  fixed.back().path = "ns/wal/4.wal";
  m.wal_segments = fixed;
  EXPECT_EQ(write_manifest(m, text), write_manifest(m));
}

}  // namespace
}  // namespace zelkra::catalog
