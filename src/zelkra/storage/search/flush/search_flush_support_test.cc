/*
 * These tests pin down the flush classifier's byte stream, the object path joining, the two guard
 * errors and the cutting of before-image lookups. The digest tests build the expected bytes by
 * hand with prefix_bytes and node, hash them in one call and compare that with the streamed
 * result. The chunk test feeds before_image_chunks with rows from rows_of, where the payload sizes
 * alone decide the weights.
 */
#include "zelkra/storage/search/flush/search_flush_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/storage/flush/flush_rows.h"
#include "zelkra/storage/search/flush/search_flush.h"
#include "zelkra/storage/search/text/segment/payload.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::search_flush {
namespace {

using catalog::SearchIndexKind;
using core::StorageError;

// Sets only byte 15, so the id enters the stream as 15 zero bytes followed by `last`; the expected
// bytes of the entry test are built on that.
core::NodeId node(uint8_t last) {
  core::NodeId id;
  id.bytes[15] = last;
  return id;
}

std::string prefix_bytes(uint8_t kind) {
  std::string bytes = "Zelkra/SearchFlushClassifier/v1";
  // The explicit length keeps the zero high byte of the little-endian version, at which a plain C
  // string would end.
  bytes += std::string("\x01\x00", 2);
  bytes += static_cast<char>(kind);
  return bytes;
}

TEST(SearchFlushClassifier, PrefixIsThe34BytesOfItsKind) {
  ASSERT_EQ(prefix_bytes(1).size(), 34u);
  EXPECT_EQ(search_flush_classifier_prefix(SearchIndexKind::Text)->digest(),
            core::xxh3_64(prefix_bytes(1)));
  EXPECT_EQ(search_flush_classifier_prefix(SearchIndexKind::Vector)->digest(),
            core::xxh3_64(prefix_bytes(0)));
}

TEST(SearchFlushClassifier, EntriesMatchTheTextDigestEntryAndAGoldenDigest) {
  // Both sides absent, before only, after only, both: every entry form of the stream.
  struct Entry {
    uint8_t node;
    uint64_t lsn;
    std::optional<uint64_t> before;
    std::optional<uint64_t> after;
  };
  const std::vector<Entry> entries = {
      {1, 5, std::nullopt, std::nullopt},
      {2, 6, 0x1122334455667788ull, std::nullopt},
      {3, 7, std::nullopt, 42},
      {4, 8, 42, 42},
  };
  auto ours = search_flush_classifier_prefix(SearchIndexKind::Text);
  // Both streams start from the same prefix, so a difference in the digests can only come from the
  // entries.
  auto theirs = search_flush_classifier_prefix(SearchIndexKind::Text);
  std::string expected_bytes = prefix_bytes(1);
  for (const Entry& e : entries) {
    classify_search_mutation(*ours, node(e.node), e.lsn, e.before, e.after);
    text_v4::search_flush_digest_entry(*theirs, node(e.node), e.lsn, e.before, e.after);
    expected_bytes.append(15, '\0');
    expected_bytes += static_cast<char>(e.node);
    for (int i = 0; i < 8; ++i) expected_bytes += static_cast<char>((e.lsn >> (8 * i)) & 0xff);
    // Before comes first, then after. An absent side adds its flag byte alone, so the four entries
    // take 26, 34, 34 and 42 bytes.
    for (const auto& side : {e.before, e.after}) {
      expected_bytes += side ? '\1' : '\0';
      if (!side) continue;
      for (int i = 0; i < 8; ++i) expected_bytes += static_cast<char>((*side >> (8 * i)) & 0xff);
    }
  }
  EXPECT_EQ(classifier_digest(*ours), classifier_digest(*theirs));
  // Compares the raw digest, because classifier_digest would replace a 0 by 1.
  EXPECT_EQ(ours->digest(), core::xxh3_64(expected_bytes));
  // Stored in manifests: this value may never change.
  EXPECT_EQ(classifier_digest(*ours), 0x5553ddd6845abcfbull);
}

TEST(SearchFlushSupport, ObjectPathsDropEmptyPieces) {
  catalog::SstDescriptor d;
  d.path = "sst/level-0/x.parquet";
  EXPECT_EQ(sst_object_path(NamespacePaths{"base", "ns"}, d).text(),
            "base/ns/sst/level-0/x.parquet");
  EXPECT_EQ(sst_object_path(NamespacePaths{"", "ns"}, d).text(), "ns/sst/level-0/x.parquet");
  // The doubled and the trailing slash each leave an empty piece, and neither may reach the key.
  d.path = "sst//level0/y.slb/";
  EXPECT_EQ(sst_object_path(NamespacePaths{"base", "ns"}, d).text(), "base/ns/sst/level0/y.slb");
}

TEST(SearchFlushSupport, GuardErrorsArePreconditions) {
  EXPECT_THROW_MESSAGE(throw err_search_event_sequence_exhausted(), StorageError,
                       "precondition failed: search event sequence exhausted u64");
  EXPECT_THROW_MESSAGE(throw err_search_lookup_chunk_overflow(), StorageError,
                       "precondition failed: search lookup chunk accounting overflows");
}

// One row per size, where 0 leaves the payload unset and so makes a tombstone. The ids repeat
// after 256 rows; the LSNs, counted from 1, stay distinct.
std::vector<flush::FlushNodeRow> rows_of(const std::vector<size_t>& payload_sizes) {
  std::vector<flush::FlushNodeRow> rows;
  for (size_t i = 0; i < payload_sizes.size(); ++i) {
    flush::FlushNodeRow row;
    if (payload_sizes[i] > 0)
      row.payload = SharedBytes::copy_of(std::string(payload_sizes[i], 'x'));
    row.id = node(static_cast<uint8_t>(i));
    row.lsn = i + 1;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The 1,000 rows weigh 74,000 in total, far below the first budget, so only the row limit cuts
// them. In the second case a third row would bring 148 to 212, above 160, while the last row
// weighs exactly 160 and still fits.
TEST(SearchFlushChunks, CutByRowCountThenByWeight) {
  // 1,000 small rows: two lookups of 512 and 488 rows.
  EXPECT_EQ(before_image_chunks(rows_of(std::vector<size_t>(1000, 10)), 16'777'216),
            (std::vector<size_t>{512, 488}));
  // Weights 64 + payload (64 for a tombstone): 74 + 74, then 64 + 64, then 160 alone.
  EXPECT_EQ(before_image_chunks(rows_of({10, 10, 0, 0, 96}), 160), (std::vector<size_t>{2, 2, 1}));
  EXPECT_TRUE(before_image_chunks({}, 1).empty());
  // The second row weighs 64 + 200 = 264. It can't be split, so the call fails instead of
  // returning a chunk above the budget.
  EXPECT_THROW_MESSAGE(
      before_image_chunks(rows_of({10, 200}), 160), StorageError,
      "precondition failed: one node mutation requires 264 bytes, above the 160-byte search "
      "before-image chunk budget");
}

}  // namespace
}  // namespace zelkra::storage::search_flush
