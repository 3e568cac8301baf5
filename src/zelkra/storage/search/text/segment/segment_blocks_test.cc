/*
 * Tests the segment codecs by round trips and by damaging good bytes one way at a time. Blocks are
 * written to a spool file, read back whole as an in-memory object and checked there, while
 * records, postings and term entries are encoded and decoded directly. Failure cases mostly
 * compare the full error message, which pins down which check fired and not just that something
 * threw.
 */
#include "zelkra/storage/search/text/segment/segment_blocks.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;

// Reads the spool file back from offset 0, so offsets in a BlockRef index straight into the
// returned string.
std::string object_bytes(SpoolTempFile& file) {
  const uint64_t n = file.file_length();
  return file.read_at(0, n);
}

TEST(TextV4Blocks, BlockRoundTripsAndNamesTheFirstFailingCheck) {
  SpoolTempFile out = SpoolTempFile::create();
  // Eight bytes go in first so the block does not start at 0, which shows that write_block records
  // the current position.
  out.write_all("ZELKFT04");
  const std::string raw(5000, 'q');
  const BlockRef ref = write_block(out, raw, 3, "posting block");
  EXPECT_EQ(ref.offset, 8u);
  EXPECT_EQ(ref.raw_len, raw.size());
  EXPECT_EQ(ref.stored_len, out.file_length() - 8);
  EXPECT_NE(ref.xxh3, 0u);
  const std::string object = object_bytes(out);
  EXPECT_EQ(read_block(object, ref, "posting block"), raw);

  struct Case {
    const char* name;
    std::function<void(std::string&, BlockRef&)> damage;
    std::string message;
  };
  // Each case breaks one thing and leaves the earlier checks passing. Moving the offset by one
  // pushes the range one byte past the object, so stored_len - 1 bytes come back. Byte 12 lies
  // inside the block, which starts at 8. Raising raw_len to 5001 still decodes 5000 bytes, so the
  // length check fires before the digest is compared.
  const Case cases[] = {
      {"range past the end", [](auto&, auto& r) { r.offset += 1; },
       "invariant violation: text v4 posting block range returned " +
           std::to_string(ref.stored_len - 1) + " bytes, expected " +
           std::to_string(ref.stored_len)},
      {"stored byte flipped", [](auto& b, auto&) { b[12] ^= 1; },
       "invariant violation: text v4 posting block compressed checksum mismatch"},
      {"digest zero", [](auto&, auto& r) { r.xxh3 = 0; },
       "invariant violation: text v4 block reference exceeds wire limits"},
      {"raw length differs", [](auto&, auto& r) { r.raw_len += 1; },
       "invariant violation: text v4 posting block range returned 5000 bytes, expected 5001"},
      {"raw digest differs", [](auto&, auto& r) { r.xxh3 ^= 2; },
       "invariant violation: text v4 posting block raw checksum mismatch"},
  };
  for (const Case& c : cases) {
    // Fresh copies keep one case's damage out of the next.
    std::string bytes = object;
    BlockRef damaged = ref;
    c.damage(bytes, damaged);
    EXPECT_THROW_MESSAGE(read_block(bytes, damaged, "posting block"), StorageError, c.message)
        << c.name;
  }
  EXPECT_THROW_MESSAGE(write_block(out, "", 3, "dictionary block"), StorageError,
                       "invariant violation: text v4 dictionary block raw length is invalid");
}

TEST(TextV4Blocks, DocumentRecordsAreFortyBytesAndCheckedOnRead) {
  DocumentRecord record;
  record.node_id.bytes[0] = 0xab;
  record.node_id.bytes[15] = 0x01;
  // Eight distinct bytes make the byte order visible: the lowest, 0x08, must come first, at offset
  // 16.
  record.lsn = 0x0102030405060708;
  record.payload_fingerprint = 99;
  record.document_length = 7;
  const auto bytes = encode_document_record(record);
  const std::string_view view(bytes.data(), bytes.size());
  EXPECT_EQ(static_cast<uint8_t>(view[16]), 0x08) << "little-endian LSN after the NodeId";
  EXPECT_EQ(decode_document_record(view), record);

  std::string reserved(view);
  // Byte 39 is the top byte of the reserved field at 36 to 39, so the whole field has to be read
  // to notice it.
  reserved[39] = 1;
  std::string zero_lsn(view);
  for (int i = 16; i < 24; ++i) zero_lsn[i] = 0;
  const std::pair<std::string, const char*> cases[] = {
      {std::string(view.substr(0, 39)),
       "invariant violation: text v4 document record is malformed"},
      {reserved, "invariant violation: text v4 document record is malformed"},
      {zero_lsn, "invariant violation: text v4 document record uses LSN zero"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_THROW_MESSAGE(decode_document_record(input), StorageError, message);
  }
}

TEST(TextV4Blocks, PostingBlocksRoundTripAndRefuseTruncation) {
  const std::vector<Posting> postings = {{0, 3, {0, 2}}, {5, 1, {0}}, {9, 40, {1, 7, 39}}};
  const std::string raw = encode_posting_block(postings);
  EXPECT_EQ(raw.size(), 4 + posting_raw_bytes(2) + posting_raw_bytes(1) + posting_raw_bytes(3));
  EXPECT_EQ(decode_posting_block(raw), postings);
  // The block is 4 + 24 + 20 + 28 = 76 bytes. Cuts at 0 and 3 lose the count; 19 leaves 15 bytes
  // where a posting header needs 16; 75 leaves 11 bytes after the last header, room for two
  // positions where tf says three.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{19}, raw.size() - 1}) {
    EXPECT_THROW_MESSAGE(decode_posting_block(raw.substr(0, cut)), StorageError,
                         "invariant violation: text v4 posting block disagrees with directory")
        << cut;
  }
  // Here the three postings decode in full, and only the final comparison of 76 with 77 refuses
  // the input.
  EXPECT_THROW_MESSAGE(decode_posting_block(raw + "x"), StorageError,
                       "invariant violation: text v4 posting block disagrees with directory");
}

TEST(TextV4Blocks, TermEntriesKeepASignedDfAndRefuseMalformedBytes) {
  // A negative df beside a live_df of 0 is a legal entry: it removes documents and stores no
  // postings.
  TermDirectoryEntry removed{"gone", -3, 0, {}};
  TermDirectoryEntry live{"word", 2, 2, {}};
  live.posting_blocks.push_back({1, 4, 2, 5, 3, BlockRef{100, 20, 40, 7, 9}});
  // Every field of a reference at its full width, each value distinct from the others.
  TermDirectoryEntry wide{"wide", 4, 4, {}};
  wide.posting_blocks.push_back(
      {0x0102030405060708, 0x1112131415161718, 0x21222324, 0x31323334, 0x41424344,
       BlockRef{0x5152535455565758, 0x61626364, 0x71727374, 0x81828384, 0x9192939495969798}});
  // Extreme values, some beyond the block limits, still round trip, because decoding an entry does
  // not apply block_within_wire_limits; that happens when the block itself is verified.
  wide.posting_blocks.push_back({UINT64_MAX - 1, UINT64_MAX, UINT32_MAX, 1, UINT32_MAX - 1,
                                 BlockRef{UINT64_MAX, 1, UINT32_MAX, 0, UINT64_MAX - 2}});
  for (const TermDirectoryEntry& entry : {removed, live, wide}) {
    const std::string bytes = encode_term_entry(entry, "t");
    // The 24 covers df, live_df and the reference count, giving 36, 92 and 148 bytes for the three
    // entries.
    EXPECT_EQ(bytes.size(), 8 + entry.term.size() + 24 + 56 * entry.posting_blocks.size());
    EXPECT_EQ(decode_term_entry(bytes, "t"), entry);
  }
  EXPECT_EQ(decode_term_entry(encode_term_entry(removed, "t"), "t").df, -3)
      << "df is read back as a signed count";

  const std::string good = encode_term_entry(live, "term spool entry");
  std::string huge_count = good;
  // The count follows the 8-byte length, the 4-byte term and 16 bytes of df and live_df, so index
  // 35 is its top byte and the count of 1 becomes 0x7f00000000000001.
  huge_count[8 + 4 + 16 + 7] = 0x7f;  // a block count far beyond the bytes present
  const std::pair<std::string, const char*> cases[] = {
      {good + "z", "invariant violation: term spool entry decode failed: "},
      {good.substr(0, good.size() - 1), "invariant violation: term spool entry decode failed: "},
      {huge_count, "invariant violation: term spool entry decode failed: "},
  };
  for (const auto& [input, prefix] : cases) {
    try {
      decode_term_entry(input, "term spool entry");
      ADD_FAILURE() << "nothing thrown";
    } catch (const StorageError& e) {
      // rfind from position 0 is a starts-with test; the reader's own wording after the prefix is
      // left open.
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
  // Cut anywhere after the term, down to inside a reference's last field: the end of the input.
  const std::string two_refs = encode_term_entry(wide, "t");
  // Cuts run from 12 to 147 bytes, so they fall in the df, live_df, count or reference bytes, and
  // a short reference must fail with the same message as a short integer.
  for (size_t cut = 8 + wide.term.size(); cut < two_refs.size(); ++cut) {
    EXPECT_THROW_MESSAGE(decode_term_entry(two_refs.substr(0, cut), "t"), StorageError,
                         "invariant violation: t decode failed: io error: unexpected end of file");
  }
}

TEST(TextV4Blocks, DigestsCoverEveryReferenceAndAreNeverZero) {
  PostingsRegionHasher empty;
  // With nothing added, the stream has seen only the domain string, so it must equal a one-shot
  // hash of it.
  EXPECT_EQ(empty.digest(), core::nonzero_xxh3_64(kPostingsRegionDomain));
  PostingsRegionHasher one;
  one.add({0, 0, 1, 1, 1, BlockRef{8, 10, 20, 1, 2}});
  EXPECT_NE(one.digest(), empty.digest());

  search::SearchVersionTableRef table;
  table.table_offset = 8;
  const search::RegionRef docs{16, 40, 1, 5};
  const search::RegionRef postings{56, 0, 0, empty.digest()};
  std::vector<search::DictionaryDirectoryEntry> dict = {{"a", "b", 2, BlockRef{56, 9, 9, 1, 1}},
                                                        {"c", "d", 1, BlockRef{65, 9, 9, 1, 1}}};
  const uint64_t base = content_digest(table, 1, 4, docs, postings, dict, {});
  EXPECT_NE(base, 0u);
  EXPECT_EQ(content_digest(table, 1, 4, docs, postings, dict, {}), base);
  // The same two entries in the other order must give another digest: the directory is hashed as a
  // sequence, not as a set.
  auto swapped = dict;
  std::swap(swapped[0], swapped[1]);
  EXPECT_NE(content_digest(table, 1, 4, docs, postings, swapped, {}), base);
  EXPECT_NE(content_digest(table, -1, 4, docs, postings, dict, {}), base);
  // Exchanging the two regions shows that their place in the digest matters, although both are
  // written with the same four fields.
  EXPECT_NE(content_digest(table, 1, 4, postings, docs, dict, {}), base);
  std::vector<search::FilterPropertyRef> filters = {{"p", 1, {}}};
  EXPECT_NE(content_digest(table, 1, 4, docs, postings, dict, filters), base);
}

}  // namespace
}  // namespace zelkra::storage::text_v4
