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

}  // namespace
}  // namespace zelkra::storage::wal
