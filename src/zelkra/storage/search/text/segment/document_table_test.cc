/*
 * Tests that the document table reaches the output byte for byte, with matching offset, length,
 * count and checksum, and that a spool of unexpected length is refused.
 */
#include "zelkra/storage/search/text/segment/document_table.h"

#include <gtest/gtest.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;

TEST(TextV4DocumentTable, CopiesRecordsInOrdinalOrderWithTheirDigest) {
  // Covers the empty table, a single record, and enough records for ids to need a second byte.
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{1000}}) {
    DocumentTableSpool spool(SpoolTempFile::create());
    std::string expected;
    for (uint64_t i = 0; i < n; ++i) {
      DocumentRecord record;
      // High byte first, so ids keep ascending past 255: record 256 gets bytes 1, 0.
      record.node_id.bytes[14] = static_cast<uint8_t>(i >> 8);
      record.node_id.bytes[15] = static_cast<uint8_t>(i);
      record.lsn = 10 + i;
      record.payload_fingerprint = i * 7919;
      record.document_length = static_cast<uint32_t>(i % 13);
      EXPECT_EQ(spool.append(record), i) << "the position is the ordinal";
      const auto bytes = encode_document_record(record);
      expected.append(bytes.data(), bytes.size());
    }
    SpoolTempFile out = SpoolTempFile::create();
    // Twelve bytes ahead of the table, so the expected offset is 12 and a table wrongly placed at
    // 0 would show.
    out.write_all("ZELKFT04vvvv");
    const search::RegionRef ref = spool.copy_into(out);
    EXPECT_EQ(ref.offset, 12u);
    EXPECT_EQ(ref.length, 40 * n);
    EXPECT_EQ(ref.count, n);
    EXPECT_EQ(ref.checksum, core::nonzero_xxh3_64(expected)) << n;
    EXPECT_EQ(out.read_at(12, expected.size()), expected);
    // Samples every 97th record; each starts at 40 * i and must decode to its own LSN.
    for (uint64_t i = 0; i < n; i += 97) {
      EXPECT_EQ(decode_document_record(expected.substr(40 * i, 40)).lsn, 10 + i);
    }
  }
}

TEST(TextV4DocumentTable, ASpoolThatChangedLengthIsRefused) {
  SpoolTempFile file = SpoolTempFile::create();
  file.write_all("x");  // a byte the table never wrote
  DocumentTableSpool spool(std::move(file));
  // One record makes the expected length 40, but the stray byte makes the file 41 long.
  spool.append(DocumentRecord{{}, 1, 1, 1});
  SpoolTempFile out = SpoolTempFile::create();
  EXPECT_THROW_MESSAGE(spool.copy_into(out), StorageError,
                       "invariant violation: text v4 external document spool length changed");
}

}  // namespace
}  // namespace zelkra::storage::text_v4
