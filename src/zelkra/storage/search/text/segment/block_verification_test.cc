/*
 * Pins down which check refuses which damage, mostly by comparing the full error text, so the
 * tables fix the order of the checks as well as the rules. The block tests build one valid
 * fixture, confirm that it is accepted, then hand each case fresh copies to damage through a
 * callback. Varints and filter postings use small hand-written byte strings with the expected
 * value or message beside them, and block selection compares the returned indexes directly.
 */
#include "zelkra/storage/search/text/segment/block_verification.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;

// Returns the message of a StorageError so that tables can compare it exactly. The fallback text
// matches no expected message, so a case that throws nothing fails; an exception of another type
// is not caught here and fails the whole test.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const StorageError& e) {
    return e.what();
  }
  return "nothing thrown";
}

// A stored block of `raw` at offset 0, as write_block frames it.
std::pair<std::string, BlockRef> framed(const std::string& raw) {
  // The buffer starts at zstd's worst-case size, and the resize below cuts it to the bytes
  // actually written.
  std::string stored(ZSTD_compressBound(raw.size()), '\0');
  stored.resize(ZSTD_compress(stored.data(), stored.size(), raw.data(), raw.size(), 3));
  // The CRC covers the compressed bytes and the xxh3 digest the raw ones, which lets the cases
  // break either checksum without the other.
  BlockRef ref{0, static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(raw.size()),
               core::crc32(stored), core::nonzero_xxh3_64(raw)};
  return {stored, ref};
}

TEST(TextV4BlockVerification, ChecksRunInTheReadingOrder) {
  const std::string raw(3000, 'k');
  const auto [stored, ref] = framed(raw);
  EXPECT_EQ(verify_block(stored, ref, "posting block"), raw);
  const std::string prefix = "invariant violation: text v4 ";
  struct Case {
    const char* name;
    std::function<void(std::string&, BlockRef&)> damage;
    std::string message;
  };
  // Makes the reference match altered stored bytes again, so the damage gets past the length and
  // CRC checks and reaches the decompressor.
  const auto reframe = [](std::string& s, BlockRef& r) {
    r.stored_len = static_cast<uint32_t>(s.size());
    r.crc32 = core::crc32(s);
  };
  // Each case has to reach the check it names. "checksum before limits" carries two faults, a
  // flipped byte and a zero digest that breaks the wire limits; getting the checksum message
  // proves that the CRC is tested first. 536'870'913 is 512 MiB plus one byte, the first raw
  // length over the limit. Lowering or raising raw_len leaves the frame intact, so it still
  // expands to 3000 bytes and the message reports 3000 against 2999 or 3007.
  const Case cases[] = {
      {"short fetch", [](auto& s, auto&) { s.pop_back(); },
       prefix + "posting block range returned " + std::to_string(stored.size() - 1) +
           " bytes, expected " + std::to_string(stored.size())},
      {"stored byte flipped", [](auto& s, auto&) { s[5] ^= 4; },
       prefix + "posting block compressed checksum mismatch"},
      {"checksum before limits", [](auto& s, auto& r) { s[5] ^= 4, r.xxh3 = 0; },
       prefix + "posting block compressed checksum mismatch"},
      {"raw length zero", [](auto&, auto& r) { r.raw_len = 0; },
       prefix + "block reference exceeds wire limits"},
      {"raw length above 512 MiB", [](auto&, auto& r) { r.raw_len = 536'870'913; },
       prefix + "block reference exceeds wire limits"},
      {"frame expands beyond raw length", [](auto&, auto& r) { r.raw_len -= 1; },
       prefix + "posting block range returned 3000 bytes, expected 2999"},
      {"frame shorter than raw length", [](auto&, auto& r) { r.raw_len += 7; },
       prefix + "posting block range returned 3000 bytes, expected 3007"},
      {"not a frame",
       [&](auto& s, auto& r) {
         s = "garbage bytes";
         reframe(s, r);
       },
       prefix + "posting block decode failed: Unknown frame descriptor"},
      {"truncated frame",
       [&](auto& s, auto& r) {
         // Without the reframe the three lost bytes would be reported as a short fetch, as in the
         // first case, and not as a truncated frame.
         s.resize(s.size() - 3);
         reframe(s, r);
       },
       prefix + "posting block decode failed: truncated zstd frame"},
      {"raw digest", [](auto&, auto& r) { r.xxh3 ^= 8; },
       prefix + "posting block raw checksum mismatch"},
  };
  for (const Case& c : cases) {
    // Damage works on copies, so no case inherits the changes of an earlier one.
    std::string bytes = stored;
    BlockRef block = ref;
    c.damage(bytes, block);
    EXPECT_EQ(error_of([&] { verify_block(bytes, block, "posting block"); }), c.message) << c.name;
  }
  BlockRef wrapping = ref;
  // An offset at the top of the range makes the block's end wrap for any nonzero stored length.
  wrapping.offset = UINT64_MAX;
  EXPECT_THROW_MESSAGE(block_end(wrapping), StorageError,
                       "invariant violation: text v4 block range overflows");
}

TEST(TextV4BlockVerification, PostingBlocksAgreeWithTheirReference) {
  // Encoded, this is 4 + 24 + 20 + 28 = 76 bytes: the count, then 16 bytes plus 4 per position for
  // each posting.
  const std::vector<Posting> postings = {{3, 5, {0, 4}}, {9, 2, {1}}, {12, 7, {0, 2, 6}}};
  const std::string raw = encode_posting_block(postings);
  // Ordinals 3 to 12, three postings, largest tf 3 (the last posting) and shortest length 2 (the
  // middle one). The block range stays empty because the posting decoder does not read it.
  const PostingBlockRef ref{3, 12, 3, 3, 2, {}};
  EXPECT_EQ(decode_posting_block(raw, ref), postings);
  const auto put_u32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  // Byte offsets: count at 0; postings at 4 (ordinal, length at 12, tf at 16, positions at 20),
  // 28 and 48.
  struct Case {
    const char* name;
    std::function<void(std::string&, PostingBlockRef&)> damage;
    const char* message;
  };
  // The offsets pick one field each. Cutting to 40 bytes leaves 40 - 28 = 12 for the second
  // prefix, which needs 16. Dropping two bytes leaves 10 for the last posting's positions, room
  // for two of its three. Offset 24 is the first posting's second position: 0 repeats the position
  // before it and 5 equals the document length, so both are refused. Writing 3 at offset 28 makes
  // the second ordinal equal the first.
  const Case cases[] = {
      {"three bytes", [](auto& s, auto&) { s.resize(3); }, "posting block header is inconsistent"},
      {"count differs", [](auto&, auto& r) { r.posting_count = 2; },
       "posting block header is inconsistent"},
      {"empty block",
       [&](auto& s, auto& r) {
         // Header and reference both say 0, so the header check passes and the separate rule
         // against empty blocks has to refuse it.
         s = std::string(4, '\0');
         r.posting_count = 0;
       },
       "posting block disagrees with directory"},
      {"prefix cut", [](auto& s, auto&) { s.resize(40); }, "posting prefix is truncated"},
      {"tf zero", [&](auto& s, auto&) { put_u32(s, 16, 0); },
       "posting tf/document length is invalid"},
      {"tf above length", [&](auto& s, auto&) { put_u32(s, 16, 6); },
       "posting tf/document length is invalid"},
      {"positions cut", [](auto& s, auto&) { s.resize(s.size() - 2); },
       "posting positions are truncated"},
      {"positions not increasing", [&](auto& s, auto&) { put_u32(s, 24, 0); },
       "posting positions are inconsistent"},
      {"position past length", [&](auto& s, auto&) { put_u32(s, 24, 5); },
       "posting positions are inconsistent"},
      {"trailing bytes", [](auto& s, auto&) { s += "zz"; },
       "posting block disagrees with directory"},
      {"first ordinal", [](auto&, auto& r) { r.first_ordinal = 2; },
       "posting block disagrees with directory"},
      {"last ordinal", [](auto&, auto& r) { r.last_ordinal = 13; },
       "posting block disagrees with directory"},
      {"ordinals not increasing", [&](auto& s, auto&) { put_u32(s, 28, 3); },
       "posting block disagrees with directory"},
      {"max tf", [](auto&, auto& r) { r.max_term_frequency = 4; },
       "posting block disagrees with directory"},
      {"min length", [](auto&, auto& r) { r.min_document_length = 1; },
       "posting block disagrees with directory"},
  };
  for (const Case& c : cases) {
    std::string bytes = raw;
    PostingBlockRef damaged = ref;
    c.damage(bytes, damaged);
    EXPECT_EQ(error_of([&] { decode_posting_block(bytes, damaged); }),
              std::string("invariant violation: text v4 ") + c.message)
        << c.name;
  }
}

TEST(TextV4BlockVerification, SparseVarints) {
  struct Case {
    std::string bytes;
    const char* outcome;  // the value as text, or the message
  };
  // A varint holds seven bits per byte, lowest first: 80 01 is 0 + (1 << 7) = 128. Nine ff bytes
  // fill 63 bits, so the tenth may add only one more: 01 gives the largest u64 and 02 overflows.
  // 80 00 spells 0 in two bytes and is refused as not canonical; its explicit length keeps the
  // zero byte, which would otherwise end the literal.
  const Case cases[] = {
      {std::string(1, '\0'), "0"},
      {"\x7f", "127"},
      {"\x80\x01", "128"},
      {std::string(9, '\xff') + "\x01", "18446744073709551615"},
      {std::string(9, '\xff') + "\x02", "text v4 sparse varint overflows"},
      {std::string(10, '\x80') + "\x01", "text v4 sparse varint is too long"},
      {std::string("\x80\x00", 2), "text v4 sparse varint is not canonical"},
      {"\x80", "text v4 sparse varint is truncated"},
      {"", "text v4 sparse varint is truncated"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // The reader advances `at` past the varint, and the check below confirms that it consumed
      // exactly the bytes given.
      size_t at = 0;
      got = std::to_string(read_sparse_varint(c.bytes, at));
      EXPECT_EQ(at, c.bytes.size());
    } catch (const StorageError& e) {
      // Drops the common prefix so that values and messages can share one `outcome` column.
      got = std::string(e.what()).substr(std::string("invariant violation: ").size());
    }
    EXPECT_EQ(got, c.outcome);
  }
}

TEST(TextV4BlockVerification, FilterPostings) {
  using search::PostingKind;
  // Sets bit o % 8 of byte o / 8. The byte length is a separate argument so that cases can build
  // bitmaps too short for their document count.
  const auto dense = [](std::vector<uint64_t> ordinals, size_t bytes) {
    std::string bitmap(bytes, '\0');
    for (uint64_t o : ordinals) bitmap[o / 8] = static_cast<char>(bitmap[o / 8] | (1 << (o % 8)));
    return bitmap;
  };
  using search::OrdinalFilter;
  // 70 documents take two words. Ordinals 64 and 69 both fall in byte 8, as bits 0 and 5, making
  // it 0x21.
  EXPECT_EQ(decode_filter_posting(dense({0, 64, 69}, 16), 3, PostingKind::Dense, 70),
            OrdinalFilter::dense(dense({0, 64, 69}, 16)));
  // The gaps add up as 2, then 2 + 3 = 5, then 5 + 127 = 132.
  EXPECT_EQ(decode_filter_posting(std::string("\x02\x03\x7f", 3), 3, PostingKind::Sparse, 200),
            OrdinalFilter::sparse({2, 5, 132}));
  EXPECT_EQ(decode_filter_posting("", 0, PostingKind::Dense, 0), OrdinalFilter::dense(""));

  struct Case {
    const char* name;
    std::string raw;
    uint64_t cardinality;
    PostingKind kind;
    uint64_t documents;
    const char* message;
  };
  // In "bit past the documents" the two set bits match the cardinality, so only the tail check can
  // refuse it. In "gap overflows" the first ordinal is 2^64 - 2, just below the document count;
  // adding 2 wraps to 0, which the range check alone would accept. With cardinality 0 no varint is
  // read, so the single byte counts as trailing.
  const Case cases[] = {
      {"dense length", dense({1}, 8), 1, PostingKind::Dense, 65,
       "dense filter bitmap length is inconsistent"},
      {"dense cardinality", dense({1, 2}, 8), 1, PostingKind::Dense, 64,
       "dense filter bitmap/cardinality is inconsistent"},
      {"bit past the documents", dense({1, 65}, 16), 2, PostingKind::Dense, 65,
       "dense filter bitmap/cardinality is inconsistent"},
      {"zero gap", std::string("\x02\x00", 2), 2, PostingKind::Sparse, 10,
       "sparse filter ordinals are not increasing"},
      {"ordinal past the table", "\x0a", 1, PostingKind::Sparse, 10,
       "sparse filter ordinal leaves document table"},
      {"trailing bytes", "\x01\x01", 1, PostingKind::Sparse, 10,
       "sparse filter posting has trailing bytes"},
      {"empty needs no bytes", "\x01", 0, PostingKind::Sparse, 10,
       "sparse filter posting has trailing bytes"},
      {"gap overflows", "\xfe" + std::string(8, '\xff') + "\x01\x02", 2, PostingKind::Sparse,
       UINT64_MAX, "filter ordinal overflows"},
      {"varint error passes through", "\x80", 1, PostingKind::Sparse, 10,
       "sparse varint is truncated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { decode_filter_posting(c.raw, c.cardinality, c.kind, c.documents); }),
              std::string("invariant violation: text v4 ") + c.message)
        << c.name;
  }
}

TEST(TextV4BlockVerification, DictionaryBlockRules) {
  // Region [100, 400); blocks of 10 bytes.
  const auto block = [](uint64_t offset, uint64_t first, uint64_t last, uint32_t count) {
    // Both digests are 1, not 0, because a zero xxh3 breaks the wire limits, as the last case
    // below shows.
    PostingBlockRef r{first, last, count, 1, 1, {offset, 10, 10, 1, 1}};
    return r;
  };
  const auto term = [](std::string t, int64_t df, uint64_t live,
                       std::vector<PostingBlockRef> blocks) {
    return TermDirectoryEntry{std::move(t), df, live, std::move(blocks)};
  };
  // The blocks of "a" cover 100 to 120 without a gap and hold 2 + 1 = 3 postings, equal to its df
  // and live df. The block of "b" ends at 130.
  const std::vector<TermDirectoryEntry> base = {
      term("a", 3, 3, {block(100, 0, 4, 2), block(110, 5, 9, 1)}),
      term("b", 1, 1, {block(120, 2, 2, 1)}),
  };
  const search::DictionaryDirectoryEntry sparse{"a", "b", 2, {}};
  EXPECT_NO_THROW(check_dictionary_block(base, sparse, 100, 300, false));

  struct Case {
    const char* name;
    bool delta;
    std::function<void(std::vector<TermDirectoryEntry>&, search::DictionaryDirectoryEntry&,
                       uint64_t&)>
        damage;
    const char* message;
  };
  // Several cases change two fields so that earlier checks still pass. "order" also renames the
  // sparse last term, leaving only the strict ascent to fail, and "postings do not sum" raises df
  // and live df together, so 3 postings against 4 is the fault found. A length of 25 ends the
  // region at 125: the blocks of "a" still fit, but that of "b" ends at 130.
  const Case cases[] = {
      {"count", false, [](auto&, auto& s, auto&) { s.term_count = 3; },
       "dictionary block disagrees with sparse directory"},
      {"first term", false, [](auto&, auto& s, auto&) { s.first_term = "A"; },
       "dictionary block disagrees with sparse directory"},
      {"order", false, [](auto& t, auto& s, auto&) { t[1].term = "a", s.last_term = "a"; },
       "dictionary block disagrees with sparse directory"},
      {"region overflows", false, [](auto&, auto&, auto& len) { len = UINT64_MAX; },
       "postings region overflows"},
      {"base df differs", false, [](auto& t, auto&, auto&) { t[0].df = 2; },
       "term entry statistics are inconsistent"},
      {"postings do not sum", false, [](auto& t, auto&, auto&) { t[0].live_df = t[0].df = 4; },
       "term entry statistics are inconsistent"},
      {"delta df 0 without postings", true,
       [](auto& t, auto&, auto&) {
         // Zero postings do match a live df of 0, so what fails here is the delta rule that a df
         // of 0 needs live postings.
         t[1] = TermDirectoryEntry{"b", 0, 0, {}};
       },
       "term entry statistics are inconsistent"},
      {"block gap", false, [](auto& t, auto&, auto&) { t[0].posting_blocks[1].block.offset = 111; },
       "posting directory is inconsistent"},
      {"ordinals overlap", false,
       [](auto& t, auto&, auto&) { t[0].posting_blocks[1].first_ordinal = 4; },
       "posting directory is inconsistent"},
      {"zero max tf", false,
       [](auto& t, auto&, auto&) { t[1].posting_blocks[0].max_term_frequency = 0; },
       "posting directory is inconsistent"},
      {"outside region", false,
       [](auto& t, auto&, auto&) { t[1].posting_blocks[0].block.offset = 95; },
       "posting directory is inconsistent"},
      {"past region end", false, [](auto&, auto&, auto& len) { len = 25; },
       "posting directory is inconsistent"},
      {"wire limit", false, [](auto& t, auto&, auto&) { t[1].posting_blocks[0].block.xxh3 = 0; },
       "block reference exceeds wire limits"},
  };
  for (const Case& c : cases) {
    auto terms = base;
    auto entry = sparse;
    uint64_t length = 300;
    c.damage(terms, entry, length);
    EXPECT_EQ(error_of([&] { check_dictionary_block(terms, entry, 100, length, c.delta); }),
              std::string("invariant violation: text v4 ") + c.message)
        << c.name;
  }
  // A DeltaRun may remove a term's documents (negative df, no postings) or replace them (df 0
  // with postings).
  const std::vector<TermDirectoryEntry> delta = {term("a", -4, 0, {}),
                                                 term("b", 0, 1, {block(120, 2, 2, 1)})};
  EXPECT_NO_THROW(check_dictionary_block(delta, sparse, 100, 300, true));
  // The same entries fail as a base segment, where a df of -4 is not positive.
  EXPECT_THROW(check_dictionary_block(delta, sparse, 100, 300, false), StorageError);
}

TEST(TextV4BlockVerification, FilterBlockSelection) {
  using search::FilterValue;
  std::vector<search::FilterValueRef> blocks;
  // The values are listed in ascending order, which the binary search in select_filter_blocks
  // relies on.
  for (const FilterValue& v : {FilterValue::boolean(true), FilterValue::i64(-3),
                               FilterValue::i64(7), FilterValue::str("b"), FilterValue::str("d")}) {
    blocks.push_back({v, 1, search::PostingKind::Sparse, {}});
  }
  // Unsorted on purpose, with 7 given twice and two values that no block has. The search for "c"
  // stops at the block of "d", which the equality test then rejects. What remains is index 2 for 7
  // and index 4 for "d".
  const std::vector<FilterValue> query = {FilterValue::str("d"), FilterValue::i64(7),
                                          FilterValue::str("c"), FilterValue::i64(7),
                                          FilterValue::boolean(false)};
  EXPECT_EQ(select_filter_blocks(blocks, query), (std::vector<size_t>{2, 4}));
  EXPECT_TRUE(select_filter_blocks({}, query).empty());
}

}  // namespace
}  // namespace zelkra::storage::text_v4
