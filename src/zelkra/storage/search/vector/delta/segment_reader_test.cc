/*
 * Pins the exact message of the reader's checks by damaging one small segment built through the
 * fixture, and by feeding hand-made pages, postings and directory entries to the decoders. Most
 * tests are tables in which each case changes a fresh copy of a valid input. Some changes break
 * several rules at once, so the expected message also fixes which check runs first. Directory
 * cases call validate_directory directly, because validate_footer would already stop at the
 * content digest. Valid inputs are checked alongside, which shows that the failures come from the
 * changes.
 */
#include "zelkra/storage/search/vector/delta/segment_reader.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <bit>
#include <cstring>
#include <functional>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/search/vector/delta/filter_postings.h"
#include "zelkra/storage/search/vector/delta/segment_test_fixture.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::vector_v6 {
namespace {

using core::StorageError;
using testing::node_number;

// 40 rows in pages of 16 with two filter properties.
struct SmallSegment {
  // The descriptor and lineage the object is validated against; `built` holds the object's bytes
  // and its catalog reference.
  testing::Index index;
  testing::BuiltSegment built;
};

// The fixed random seed gives the same vectors on each run, so a failing case can be repeated.
SmallSegment small_segment() {
  SmallSegment s{testing::make_index(4, catalog::VectorMetric::Dot, {"kind", "tier"}), {}};
  std::mt19937_64 rng(21);
  std::vector<testing::MutationSpec> mutations;
  // Nodes 0 to 44 are written with LSNs 10 to 54.
  for (uint64_t i = 0; i < 45; ++i) {
    testing::MutationSpec m{node_number(i), 10 + i, std::nullopt};
    // Mutations 4, 13, 22, 31 and 40 get no payload, which leaves 45 - 5 = 40 live rows.
    if (i % 9 != 4) {
      VectorV6Payload p{testing::random_vector(rng, 4), {}};
      // "kind" takes two values and "tier" three, so both properties have several postings to
      // check.
      p.filter_values["kind"] = FilterValue::boolean(i % 2 == 0);
      p.filter_values["tier"] = FilterValue::i64(static_cast<int64_t>(i % 3));
      m.payload = std::move(p);
    }
    mutations.push_back(std::move(m));
  }
  VectorV6BuildLimits limits = testing::flush_limits();
  // 40 rows at 16 per page give pages of 16, 16 and 8, enough to test a first, a middle and a last
  // page.
  limits.rows_per_page = 16;
  s.built = *testing::build_segment(s.index, mutations, limits);
  return s;
}

// Rewrites the last 20 bytes with a valid trailer magic and the given length and CRC, both
// little-endian. The footer itself stays as it was, so a case can misstate its length or checksum
// alone.
std::string object_with_trailer(std::string object, uint64_t footer_length, uint32_t crc) {
  std::string tail = std::string(kTrailerMagic);
  for (int i = 0; i < 8; ++i) tail.push_back(static_cast<char>(footer_length >> (8 * i)));
  for (int i = 0; i < 4; ++i) tail.push_back(static_cast<char>(crc >> (8 * i)));
  object.replace(object.size() - 20, 20, tail);
  return object;
}

TEST(VectorV6SegmentReader, OpenNamesTheFirstFailingCheck) {
  const SmallSegment s = small_segment();
  const std::string good = s.built.object;
  // A successful open supplies footer_start; the footer is what lies between it and the 20-byte
  // trailer.
  const uint64_t footer_length =
      good.size() - 20 - testing::open_built(s.index, s.built)->footer_start;
  const uint32_t crc = core::crc32(good.substr(good.size() - 20 - footer_length, footer_length));
  // The numbers sit at the edges of the checks: 27 bytes is one under the smallest object, and a
  // footer length of size - 19 is one more than the bytes in front of the trailer.
  const struct {
    const char* name;
    std::function<std::string()> object;
    const char* message;
  } cases[] = {
      {"short", [&] { return good.substr(0, 27); },
       "invariant violation: vector v6 body is too short"},
      {"magic", [&] { return "ZELKVG05" + good.substr(8); },
       "invariant violation: vector v6 magic/trailer range probes are malformed"},
      {"end magic",
       [&] {
         // The final 12 bytes, length and CRC, are kept, so the trailer's magic is the only thing
         // wrong.
         return good.substr(0, good.size() - 20) + "ZVG5END!" + good.substr(good.size() - 12);
       },
       "invariant violation: vector v6 trailer magic/length mismatch"},
      {"zero footer", [&] { return object_with_trailer(good, 0, crc); },
       "invariant violation: vector v6 footer length is invalid"},
      {"huge footer", [&] { return object_with_trailer(good, kFooterMaxBytes + 1, crc); },
       "invariant violation: vector v6 footer length is invalid"},
      {"before object", [&] { return object_with_trailer(good, good.size() - 20 + 1, crc); },
       "invariant violation: vector v6 footer starts before object"},
      {"footer crc", [&] { return object_with_trailer(good, footer_length, crc ^ 1); },
       "invariant violation: vector v6 footer checksum mismatch"},
      {"footer bytes",
       [&] {
         std::string o = good;
         // The byte at size - 21 is the last one of the footer, directly before the trailer.
         o[o.size() - 21] ^= 0x10;
         return o;
       },
       "invariant violation: vector v6 footer checksum mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW_MESSAGE(testing::open_built(s.index, s.built, c.object()), StorageError, c.message)
        << c.name;
  }
  // The unchanged object opens, so the failures above are due to the changes.
  EXPECT_NO_THROW(testing::open_built(s.index, s.built));
}

// Each case alters one of three inputs, the footer, the segment reference or the index descriptor,
// and the other two stay valid. The lineage state is passed unchanged throughout.
TEST(VectorV6SegmentReader, FooterMustAgreeWithTheIndexAndItsSegmentReference) {
  const SmallSegment s = small_segment();
  const auto open = testing::open_built(s.index, s.built);
  // The "page" case raises max_lsn, which still satisfies the directory rule max ≥ min, so the
  // digest is what catches it. The "live delta" case breaks both the digest and the expected
  // statistics, which share one message.
  const struct {
    const char* name;
    std::function<void(VectorV6Footer&, catalog::SearchSegmentRef&,
                       catalog::VectorIndexDescriptor&)>
        change;
    const char* message;
  } cases[] = {
      {"version", [](auto& f, auto&, auto&) { f.format_version = 2; },
       "invariant violation: vector v6 footer configuration is unsupported"},
      {"dim", [](auto&, auto&, auto& d) { d.dim = 5; },
       "invariant violation: vector v6 footer configuration is unsupported"},
      {"metric", [](auto&, auto&, auto& d) { d.metric = catalog::VectorMetric::Cosine; },
       "invariant violation: vector v6 footer configuration is unsupported"},
      {"lineage", [](auto&, auto& r, auto&) { r.mutation_count += 1; },
       "invariant violation: search segment wire footer disagrees with manifest lineage"},
      {"live delta", [](auto& f, auto&, auto&) { f.live_delta -= 1; },
       "invariant violation: vector v6 footer disagrees with segment statistics/content"},
      {"page", [](auto& f, auto&, auto&) { f.pages[1].max_lsn += 1; },
       "invariant violation: vector v6 footer disagrees with segment statistics/content"},
  };
  for (const auto& c : cases) {
    // Fresh copies for every case, so that one change does not carry over into the next.
    VectorV6Footer footer = open->footer;
    catalog::SearchSegmentRef segment = s.built.segment;
    catalog::VectorIndexDescriptor descriptor = s.index.descriptor;
    c.change(footer, segment, descriptor);
    EXPECT_THROW_MESSAGE(
        validate_footer(footer, open->footer_start, s.index.lineage, segment, descriptor),
        StorageError, c.message)
        << c.name;
  }
}

// Calls validate_directory without the digest check in front of it, so that each layout rule can
// be reached by editing the footer.
TEST(VectorV6SegmentReader, DirectoryLayoutIsContiguousAndOrdered) {
  const SmallSegment s = small_segment();
  const auto open = testing::open_built(s.index, s.built);
  // The cases index pages 1 and 2, so a different page split must stop the test here.
  ASSERT_EQ(open->footer.pages.size(), 3u);
  const struct {
    const char* name;
    // The second argument is the footer start. Moving it down by one makes the last block overrun
    // the footer; moving it up by one leaves a single byte uncovered.
    std::function<void(VectorV6Footer&, uint64_t&)> change;
    const char* message;
  } cases[] = {
      {"gap", [](auto& f, auto&) { f.pages[1].block.offset += 1; },
       "invariant violation: vector v6 block directory contains an invalid range"},
      {"past footer", [](auto&, auto& start) { start -= 1; },
       "invariant violation: vector v6 block directory contains an invalid range"},
      {"short of footer", [](auto&, auto& start) { start += 1; },
       "invariant violation: vector v6 payload blocks do not end at footer"},
      {"zero digest", [](auto& f, auto&) { f.pages[0].block.xxh3 = 0; },
       "invariant violation: vector v6 block directory contains invalid limits"},
      {"overflow", [](auto& f, auto&) { f.pages[0].block.offset = UINT64_MAX; },
       "invariant violation: vector v6 block range overflows"},
      {"touching pages", [](auto& f, auto&) { f.pages[1].first_node_id = f.pages[0].last_node_id; },
       "invariant violation: vector v6 page directory is inconsistent"},
      {"ordinal", [](auto& f, auto&) { f.pages[2].first_row += 1; },
       "invariant violation: vector v6 page directory is inconsistent"},
      {"live count", [](auto& f, auto&) { f.binding.segment.live_payload_count += 1; },
       "invariant violation: vector v6 page directory live count is inconsistent"},
      {"names", [](auto& f, auto&) { f.filters[1].property = f.filters[0].property; },
       "invariant violation: vector v6 filter directory is not strictly sorted"},
      {"empty name", [](auto& f, auto&) { f.filters[0].property.clear(); },
       "invariant violation: vector v6 filter directory is not strictly sorted"},
      {"version range", [](auto& f, auto&) { f.binding.version_table.table_length = UINT64_MAX; },
       "invariant violation: vector v6 version range overflows"},
  };
  // The "overflow" case also has the wrong offset, yet the overflow is reported because
  // check_block_ref computes the end first. In "touching pages" equal NodeIds at a page border are
  // enough to fail, as the order must be strict.
  for (const auto& c : cases) {
    VectorV6Footer footer = open->footer;
    uint64_t start = open->footer_start;
    c.change(footer, start);
    EXPECT_THROW_MESSAGE(validate_directory(footer, start), StorageError, c.message) << c.name;
  }
}

// Covers each stored byte of each block, with the label the message must carry for pages and for
// postings.
TEST(VectorV6SegmentReader, AnyFlippedByteOfABlockNamesTheBlock) {
  const SmallSegment s = small_segment();
  const auto open = testing::open_built(s.index, s.built);
  std::vector<std::pair<BlockRef, std::string>> blocks;
  for (const VectorPageRef& p : open->footer.pages) blocks.emplace_back(p.block, "vector page");
  for (const FilterPropertyRef& f : open->footer.filters) {
    for (const FilterValueRef& v : f.values) blocks.emplace_back(v.block, "filter posting block");
  }
  // Guards against a loop that passes because it had almost nothing to check.
  ASSERT_GT(blocks.size(), 5u);
  for (const auto& [block, label] : blocks) {
    const std::string stored = s.built.object.substr(block.offset, block.stored_len);
    // The undamaged block must decode, or the failures below would prove nothing.
    EXPECT_NO_THROW(read_block(stored, block, label));
    for (size_t at = 0; at < stored.size(); ++at) {
      // Flips the lowest and then the highest bit. CRC-32 detects any single-bit change, so these
      // cases end at the stored checksum, before zstd sees the bytes.
      for (const uint8_t mask : {0x01, 0x80}) {
        std::string damaged = stored;
        damaged[at] = static_cast<char>(damaged[at] ^ mask);
        EXPECT_THROW_MESSAGE(
            read_block(damaged, block, label), StorageError,
            "invariant violation: vector v6 " + label + " compressed checksum mismatch");
      }
    }
  }
}

// Goes past the stored checksum: the references carry a CRC that matches the given bytes, so the
// later checks of read_block get their turn.
TEST(VectorV6SegmentReader, ReadBlockChecksLengthsFramesAndDigests) {
  // Exactly 16 bytes, the "expected 16" in the messages below.
  const std::string raw = "sixteen raw byte";
  // The buffer starts at zstd's worst-case size and is cut to the length actually written.
  // One-shot compression records the content size in the frame header, which the next cases rely
  // on.
  const auto framed = [](const std::string& bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
    return out;
  };
  // Stored length and CRC follow the argument, but raw length and digest always describe `raw`. A
  // frame of other content therefore passes the CRC and fails on what it decodes to.
  const auto ref_for = [&](const std::string& stored) {
    return BlockRef{0, static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(raw.size()),
                    core::crc32(stored), core::nonzero_xxh3_64(raw)};
  };
  const std::string stored = framed(raw);
  EXPECT_EQ(read_block(stored, ref_for(stored), "vector page"), raw);

  // The header declares 17 bytes against 16, so this is refused before anything is decoded.
  const std::string longer = framed(raw + "!");
  EXPECT_THROW_MESSAGE(read_block(longer, ref_for(longer), "vector page"), StorageError,
                       "invariant violation: vector v6 vector page range returned 17 bytes, "
                       "expected 16");
  // A short frame is reported with its own size, 10, since the cap of 17 applies only to larger
  // ones.
  const std::string shorter = framed(raw.substr(0, 10));
  EXPECT_THROW_MESSAGE(read_block(shorter, ref_for(shorter), "vector page"), StorageError,
                       "invariant violation: vector v6 vector page range returned 10 bytes, "
                       "expected 16");
  // The same frame without its content size in the header: found by decoding.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // With no size in the header the early comparison cannot apply. The first 16 bytes fill the
  // buffer and the one-byte probe then finds the 17th, giving the same message as the sized frame.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string unsized(ZSTD_compressBound(17), '\0');
  const std::string bigger = raw + "!";
  unsized.resize(
      ZSTD_compress2(cctx, unsized.data(), unsized.size(), bigger.data(), bigger.size()));
  ZSTD_freeCCtx(cctx);
  EXPECT_THROW_MESSAGE(read_block(unsized, ref_for(unsized), "vector page"), StorageError,
                       "invariant violation: vector v6 vector page range returned 17 bytes, "
                       "expected 16");

  BlockRef wrong_digest = ref_for(stored);
  // The frame is intact and has the right length, so only the final comparison of the raw digest
  // can fail.
  wrong_digest.xxh3 ^= 2;
  EXPECT_THROW_MESSAGE(read_block(stored, wrong_digest, "filter posting block"), StorageError,
                       "invariant violation: vector v6 filter posting block raw checksum mismatch");
  // The CRC no longer fits either, but the length is compared first and is what the message names.
  EXPECT_THROW_MESSAGE(read_block(stored.substr(1), ref_for(stored), "vector page"), StorageError,
                       "invariant violation: vector v6 vector page range returned " +
                           std::to_string(stored.size() - 1) + " bytes, expected " +
                           std::to_string(stored.size()));
  BlockRef no_raw = ref_for(stored);
  // Zero lies outside the block limits and is refused before the frame header is compared with it.
  no_raw.raw_len = 0;
  EXPECT_THROW_MESSAGE(read_block(stored, no_raw, "vector page"), StorageError,
                       "invariant violation: vector v6 vector page raw length is invalid");
  // The CRC is computed over these very bytes, so they reach zstd. The message would contain
  // zstd's own error text, so only the exception type is asserted.
  const std::string garbage = "not a zstd frame";
  EXPECT_THROW(read_block(garbage, ref_for(garbage), "vector page"), StorageError);
}

// Encodes a page independently of the production writer. `n` and `dim` are written as given and
// not derived from `rows`, which lets a case produce a header that disagrees with the rows behind
// it.
std::string page_bytes(uint32_t n, uint32_t dim, const std::vector<VectorV6Row>& rows) {
  std::string out;
  const auto put = [&](uint64_t v, int w) {
    for (int i = 0; i < w; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(n, 4);
  put(dim, 4);
  for (const VectorV6Row& r : rows) {
    out.append(reinterpret_cast<const char*>(r.node_id.bytes.data()), 16);
    put(r.lsn, 8);
    put(r.fingerprint, 8);
    // Writes the bit pattern, so NaN and infinity reach the decoder unchanged.
    for (const float c : r.components) put(std::bit_cast<uint32_t>(c), 4);
  }
  return out;
}

TEST(VectorV6SegmentReader, DecodePageChecksEveryFieldAgainstItsEntry) {
  // The ordinals start at 7 because the page entry's first row is 7. Negative zero and the
  // subnormal 1e-40 are finite and must be accepted.
  const std::vector<VectorV6Row> rows = {
      {7, node_number(1), 5, 11, {-0.0f, 1e-40f}},
      {8, node_number(2), 9, 12, {1.0f, -2.0f}},
  };
  // First row 7, two rows, their NodeIds, then LSN bounds 5 and 9. The block reference stays empty
  // because decode_page does not read it.
  const VectorPageRef page{7, 2, node_number(1), node_number(2), 5, 9, {}};
  EXPECT_EQ(decode_page(page_bytes(2, 2, rows), page, 2), rows);

  // Edits a copy of the valid rows and keeps the header at 2 rows of dimension 2, so only the row
  // contents can be at fault.
  const auto with = [&](std::function<void(std::vector<VectorV6Row>&)> change) {
    std::vector<VectorV6Row> r = rows;
    change(r);
    return page_bytes(2, 2, r);
  };
  const float inf = std::numeric_limits<float>::infinity();
  // "dim" has the wrong dimension in the bytes, "footer dim" in the argument. In "max lsn" the
  // page's largest LSN drops to 8 while its entry says 9. In "last id" the rows are still
  // ascending, so only the comparison with the entry's last NodeId can fail.
  const struct {
    const char* name;
    std::string bytes;
    uint32_t dim;
    const char* message;
  } cases[] = {
      {"count", page_bytes(3, 2, rows), 2,
       "invariant violation: vector v6 page header is inconsistent"},
      {"dim", page_bytes(2, 3, rows), 2,
       "invariant violation: vector v6 page header is inconsistent"},
      {"footer dim", page_bytes(2, 2, rows), 3,
       "invariant violation: vector v6 page header is inconsistent"},
      {"header", "abc", 2, "invariant violation: vector v6 page header is inconsistent"},
      {"length", page_bytes(2, 2, rows) + "x", 2,
       "invariant violation: vector v6 page length is inconsistent"},
      {"lsn", with([](auto& r) { r[1].lsn = 0; }), 2,
       "invariant violation: vector v6 page contains LSN zero"},
      {"inf", with([&](auto& r) { r[0].components[1] = -inf; }), 2,
       "invariant violation: vector v6 page contains a non-finite component"},
      {"nan", with([](auto& r) { r[1].components[0] = std::nanf(""); }), 2,
       "invariant violation: vector v6 page contains a non-finite component"},
      {"order", with([](auto& r) { std::swap(r[0].node_id, r[1].node_id); }), 2,
       "invariant violation: vector v6 page disagrees with its directory entry"},
      {"max lsn", with([](auto& r) { r[1].lsn = 8; }), 2,
       "invariant violation: vector v6 page disagrees with its directory entry"},
      {"last id", with([](auto& r) { r[1].node_id = node_number(3); }), 2,
       "invariant violation: vector v6 page disagrees with its directory entry"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW_MESSAGE(decode_page(c.bytes, page, c.dim), StorageError, c.message) << c.name;
  }
  // A declared row count far beyond the bytes is refused before anything is sized.
  VectorPageRef huge = page;
  // 4,000,000,000 rows × 40 bytes fits in 64 bits, so the failure is a length mismatch and not an
  // overflow. Header and entry agree on the count, which takes the case past the header check.
  huge.row_count = 4'000'000'000u;
  EXPECT_THROW_MESSAGE(decode_page(page_bytes(4'000'000'000u, 2, rows), huge, 2), StorageError,
                       "invariant violation: vector v6 page length is inconsistent");
}

// Both encodings are first decoded successfully and then broken one rule at a time.
TEST(VectorV6SegmentReader, DecodeFilterPostingChecksBitmapsAndOrdinalLists) {
  // 65 rows need one bit more than a single 64-bit word, so the bitmap takes 16 bytes.
  std::string bitmap(16, '\0');  // 65 rows
  // Bits 0 and 2 of byte 0 are ordinals 0 and 2; bit 0 of byte 8 is ordinal 64, the last of the 65
  // rows.
  bitmap[0] = 0x05;
  bitmap[8] = 0x01;
  EXPECT_EQ(decode_filter_posting(bitmap, 3, search::PostingKind::Dense, 65).to_list(),
            (std::vector<uint64_t>{0, 2, 64}));
  std::string beyond = bitmap;
  // Moves the third bit to ordinal 65, one past the end. The number of set bits is still 3, so
  // only the check of the last word can notice.
  beyond[8] = 0x02;
  std::string sparse;
  // The first ordinal and then two gaps: 3, 3 + 4 = 7, 7 + 200 = 207. The value 200 takes two
  // varint bytes, so the posting is 4 bytes long.
  for (const uint64_t v : {3u, 4u, 200u}) append_sparse_varint(sparse, v);
  EXPECT_EQ(decode_filter_posting(sparse, 3, search::PostingKind::Sparse, 300).to_list(),
            (std::vector<uint64_t>{3, 7, 207}));
  std::string duplicated;
  // A gap of 0 would repeat ordinal 3.
  for (const uint64_t v : {3u, 0u}) append_sparse_varint(duplicated, v);
  // With 207 rows the last valid ordinal is 206, so 207 falls just outside. The case with
  // cardinality UINT64_MAX fails at the missing fourth varint, after a reservation bounded by the
  // posting's 4 bytes.
  const struct {
    const char* name;
    std::string bytes;
    uint64_t cardinality;
    search::PostingKind kind;
    uint64_t rows;
    const char* message;
  } cases[] = {
      {"bit beyond rows", beyond, 3, search::PostingKind::Dense, 65,
       "invariant violation: vector v6 dense filter bitmap/cardinality is inconsistent"},
      {"popcount", bitmap, 4, search::PostingKind::Dense, 65,
       "invariant violation: vector v6 dense filter bitmap/cardinality is inconsistent"},
      {"bitmap length", bitmap, 3, search::PostingKind::Dense, 64,
       "invariant violation: vector v6 dense filter bitmap length is inconsistent"},
      {"duplicate", duplicated, 2, search::PostingKind::Sparse, 300,
       "invariant violation: vector v6 sparse filter ordinals are duplicated"},
      {"trailing", sparse + std::string(1, '\0'), 3, search::PostingKind::Sparse, 300,
       "invariant violation: vector v6 sparse filter posting has trailing bytes"},
      {"rows", sparse, 3, search::PostingKind::Sparse, 207,
       "invariant violation: vector v6 sparse filter ordinal leaves vector rows"},
      {"short", sparse, 4, search::PostingKind::Sparse, 300,
       "invariant violation: vector v6 sparse varint is truncated"},
      {"huge cardinality", sparse, UINT64_MAX, search::PostingKind::Sparse, 300,
       "invariant violation: vector v6 sparse varint is truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW_MESSAGE(decode_filter_posting(c.bytes, c.cardinality, c.kind, c.rows),
                         StorageError, c.message)
        << c.name;
  }
}

// Checks single entries without a footer around them, so block offsets play no part and both
// blocks can start at 0.
TEST(VectorV6SegmentReader, FilterDirectoryEntriesAreChecked) {
  // Stored length 3 and raw length 16, the bitmap size for 65 rows. The CRC and digest are plain
  // ones because no block is read here; the digest only has to be nonzero.
  const BlockRef block{0, 3, 16, 1, 1};
  const FilterPropertyRef good{
      "kind",
      65,
      {{FilterValue::i64(1), 2, search::PostingKind::Dense, block},
       {FilterValue::i64(2), 1, search::PostingKind::Sparse, BlockRef{0, 1, 1, 1, 1}}}};
  EXPECT_NO_THROW(validate_filter_directory(good, 65));
  // A property without any listed values is valid as long as its row count agrees.
  EXPECT_NO_THROW(validate_filter_directory(FilterPropertyRef{"kind", 65, {}}, 65));
  // The "rows" case leaves the entry alone and passes 64 rows against its 65. "dense length" gives
  // 8 bytes where 65 rows need 16, and "sparse length" gives 11 where one ordinal allows at most
  // 10.
  const struct {
    const char* name;
    std::function<void(FilterPropertyRef&)> change;
    uint64_t rows;
    const char* message;
  } cases[] = {
      {"name", [](auto& e) { e.property.clear(); }, 65,
       "invariant violation: vector v6 filter directory is inconsistent"},
      {"rows", [](auto&) {}, 64, "invariant violation: vector v6 filter directory is inconsistent"},
      {"order", [](auto& e) { std::swap(e.values[0], e.values[1]); }, 65,
       "invariant violation: vector v6 filter directory is inconsistent"},
      {"cardinality", [](auto& e) { e.values[1].cardinality = 0; }, 65,
       "invariant violation: vector v6 filter cardinality is inconsistent"},
      {"dense length", [](auto& e) { e.values[0].block.raw_len = 8; }, 65,
       "invariant violation: vector v6 dense filter length is inconsistent"},
      {"sparse length", [](auto& e) { e.values[1].block.raw_len = 11; }, 65,
       "invariant violation: vector v6 sparse filter length is inconsistent"},
      {"limits", [](auto& e) { e.values[1].block.stored_len = 0; }, 65,
       "invariant violation: vector v6 block directory contains invalid limits"},
  };
  for (const auto& c : cases) {
    // Each change is applied to a copy, so `good` stays valid for the next case.
    FilterPropertyRef entry = good;
    c.change(entry);
    EXPECT_THROW_MESSAGE(validate_filter_directory(entry, c.rows), StorageError, c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::vector_v6
