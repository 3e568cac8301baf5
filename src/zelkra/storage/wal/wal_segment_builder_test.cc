#include "zelkra/storage/wal/wal_segment_builder.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkra::storage::wal {
namespace {

struct OwnedRecord {
  uint64_t lsn;
  std::string payload;
};

std::string segment_of(const std::vector<OwnedRecord>& records) {
  std::vector<WalRecord> views;
  for (const OwnedRecord& r : records) views.push_back(WalRecord{r.lsn, r.payload});
  return encode_segment(views);
}

// The builder against the one-shot encoder on random batches: appends, appends taken back,
// failed appends, segments sealed in place between appends (as a failed commit leaves them)
// and a reused builder all give encode_segment's bytes of the records kept.
TEST(WalSegmentBuilder, EqualsTheOneShotEncoder) {
  std::mt19937_64 rng(7);
  WalSegmentBuilder builder;
  for (int batch = 0; batch < 200; ++batch) {
    std::vector<OwnedRecord> kept;
    uint64_t lsn = rng() % 1000;
    const size_t count = batch % 10 == 0 ? 0 : rng() % 40;
    for (size_t i = 0; i < count; ++i) {
      std::string payload(rng() % (i % 7 == 0 ? 3000 : 80), '\0');
      for (char& c : payload) c = static_cast<char>(rng());
      lsn += 1 + rng() % 3;
      const WalSegmentBuilder::Mark mark = builder.mark();
      builder.append(lsn, payload);
      switch (rng() % 8) {
        case 0:
          builder.rollback(mark);
          continue;
        case 2:
          builder.seal();  // the next append or rollback takes the footer off again
          if (rng() % 2 == 0) {
            builder.rollback(mark);
            continue;
          }
          break;
        case 1:
          EXPECT_THROW(builder.append(lsn + 1,
                                      [](core::BinaryWriter& out) {
                                        out.raw("partial");
                                        throw std::runtime_error("payload failed");
                                      }),
                       std::runtime_error);
          break;
        default:
          break;
      }
      kept.push_back({lsn, std::move(payload)});
    }
    ASSERT_EQ(builder.size(), kept.size());
    EXPECT_EQ(builder.last_lsn(), kept.empty() ? 0 : kept.back().lsn);
    const std::string bytes = builder.encode();
    EXPECT_EQ(bytes, segment_of(kept)) << batch;
    const WalSegment decoded = decode_segment(1, std::make_shared<const std::string>(bytes));
    ASSERT_EQ(decoded.records.size(), kept.size());
    EXPECT_EQ(builder.encode(), bytes);  // encoding keeps the records
    EXPECT_EQ(builder.seal(), bytes);
    EXPECT_EQ(builder.seal(), bytes) << "sealing twice";
    EXPECT_EQ(builder.encode(), bytes) << "a sealed builder encodes the same bytes";
    builder.clear();
    EXPECT_TRUE(builder.empty());
  }
}

// Records encoded in slices apart from the builder and joined with append_slices give the bytes
// of appending them one by one: random cuts (empty slices included), slices joined after
// records appended one by one and onto a sealed segment, and a builder left at its first lsn
// when the slices hold nothing.
TEST(WalSegmentBuilder, SlicesEqualAppendsInOrder) {
  std::mt19937_64 rng(11);
  for (int batch = 0; batch < 100; ++batch) {
    std::vector<OwnedRecord> records;
    uint64_t lsn = rng() % 1000;
    const size_t count = batch % 10 == 0 ? 0 : rng() % 60;
    for (size_t i = 0; i < count; ++i) {
      std::string payload(rng() % (i % 9 == 0 ? 5000 : 70), '\0');
      for (char& c : payload) c = static_cast<char>(rng());
      lsn += 1 + rng() % 3;
      records.push_back({lsn, std::move(payload)});
    }
    const size_t one_by_one = records.empty() ? 0 : rng() % (records.size() + 1);
    WalSegmentBuilder builder;
    for (size_t i = 0; i < one_by_one; ++i) builder.append(records[i].lsn, records[i].payload);
    if (rng() % 3 == 0) builder.seal();
    std::vector<WalRecordSlice> slices(1 + rng() % 5);
    for (size_t i = one_by_one; i < records.size(); ++i) {
      const OwnedRecord& r = records[i];
      slices[std::min(slices.size() - 1, (i - one_by_one) * slices.size() /
                                             std::max<size_t>(1, records.size() - one_by_one))]
          .add(r.lsn, [&](core::BinaryWriter& out) { out.raw(r.payload); });
    }
    for (WalRecordSlice& slice : slices) slice.seal();
    ASSERT_TRUE(builder.append_slices(slices));
    ASSERT_EQ(builder.size(), records.size());
    EXPECT_EQ(builder.last_lsn(), records.empty() ? 0 : records.back().lsn);
    const std::string bytes = builder.encode();
    EXPECT_EQ(bytes, segment_of(records)) << batch;
    EXPECT_EQ(decode_segment(1, std::make_shared<const std::string>(bytes)).records.size(),
              records.size());
  }
}

}  // namespace
}  // namespace zelkra::storage::wal
