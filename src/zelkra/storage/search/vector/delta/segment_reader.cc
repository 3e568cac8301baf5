/*
 * Opens a vector v6 object from its two ends inward and turns its blocks into rows and ordinal
 * sets. open_segment reads the magic and trailer, uses the trailer to locate and checksum the
 * footer, decodes it and hands it to validate_footer, which finishes with validate_directory.
 * After that the footer's block references describe one gapless run of blocks. A caller fetches a
 * block's stored bytes, passes them through read_block, and gives the raw result to decode_page or
 * decode_filter_posting along with what the directory says about it. The state kept between calls
 * is one zstd decoder per thread.
 */
#include "zelkra/storage/search/vector/delta/segment_reader.h"

#include <arrow/buffer.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/search/lsm/segment_digests.h"
#include "zelkra/storage/search/vector/delta/filter_postings.h"

namespace zelkra::storage::vector_v6 {

using core::StorageError;

namespace {

[[noreturn]] void reader_fail(const char* message) { throw StorageError::invariant(message); }

// A null buffer becomes an empty view, so the length checks in open_segment report it instead of
// dereferencing it.
std::string_view view_of(const Bytes& bytes) {
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size())};
}

// Assembles from the highest byte down, so the bytes 01 02 at width 2 give 0x0201 on any host. The
// caller must already know that at + width stays inside `bytes`.
uint64_t read_le(std::string_view bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// The page decoder's loads: one unaligned load each, byte-swapped on a big-endian host.
template <typename T>
T load_unaligned_le(const char* at) {
  T v;
  // memcpy rather than a pointer cast, because a row may start at an address that is not aligned
  // for T.
  std::memcpy(&v, at, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
  }
  return v;
}

// Applied to stored and raw lengths alike. Zero fails too: a block with no bytes is not
// representable.
bool within_block_limits(uint64_t len) { return len >= 1 && len <= kBlockMaxBytes; }

[[noreturn]] void range_mismatch(std::string_view label, uint64_t got, uint64_t expected) {
  throw StorageError::invariant(
      fmt::format("vector v6 {} range returned {} bytes, expected {}", label, got, expected));
}

struct DStreamDeleter {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

// Creating a decoder costs more than decoding a small block: each thread keeps one and resets
// it before every block.
ZSTD_DStream* thread_decoder() {
  thread_local std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream(ZSTD_createDStream());
  // A block that threw may have left a frame half decoded; the session reset drops that state and
  // keeps the workspace. The result can be null when allocation fails, which read_block checks.
  if (stream && ZSTD_isError(ZSTD_DCtx_reset(stream.get(), ZSTD_reset_session_only))) {
    stream.reset(ZSTD_createDStream());
  }
  return stream.get();
}

}  // namespace

uint64_t block_end(const BlockRef& block) {
  uint64_t end;
  // Offset and length come from stored bytes. Without the overflow check, offset 2^64 - 1 with
  // length 1 would end at 0 and slip under the footer bound.
  if (__builtin_add_overflow(block.offset, uint64_t{block.stored_len}, &end)) {
    throw StorageError::invariant("vector v6 block range overflows");
  }
  return end;
}

// The returned end serves as the next block's expected start, and this chaining is what excludes
// gaps and overlaps. A block expected at 100 with 40 stored bytes returns 140, so its successor
// must have offset 140.
uint64_t check_block_ref(const BlockRef& block, uint64_t expected_start, uint64_t footer_start) {
  const uint64_t end = block_end(block);
  if (!within_block_limits(block.stored_len) || !within_block_limits(block.raw_len) ||
      block.xxh3 == 0) {
    reader_fail("vector v6 block directory contains invalid limits");
  }
  if (block.offset != expected_start || end > footer_start) {
    reader_fail("vector v6 block directory contains an invalid range");
  }
  return end;
}

// Checks one property by itself, without block positions, which validate_directory chains. `rows`
// is the segment's live row count, against which bitmap sizes and cardinalities are measured.
void validate_filter_directory(const FilterPropertyRef& entry, uint64_t rows) {
  if (entry.property.empty() || entry.row_count != rows) {
    reader_fail("vector v6 filter directory is inconsistent");
  }
  for (size_t i = 1; i < entry.values.size(); ++i) {
    // Strict order, so a repeated value fails like a descending one.
    if (!(entry.values[i - 1].value < entry.values[i].value)) {
      reader_fail("vector v6 filter directory is inconsistent");
    }
  }
  for (const FilterValueRef& v : entry.values) {
    // A value held by no row must not be listed, so with zero rows a property can have no values.
    if (v.cardinality < 1 || v.cardinality > rows)
      reader_fail("vector v6 filter cardinality is inconsistent");
    // A bitmap's size depends on the row count alone: 65 rows need two 64-bit words, so 16 bytes,
    // however few bits are set.
    if (v.posting_kind == search::PostingKind::Dense) {
      if (v.block.raw_len != bitmap_bytes(rows))
        reader_fail("vector v6 dense filter length is inconsistent");
    } else {
      uint64_t most;
      // A 64-bit LEB128 varint takes at most 10 bytes, so one ordinal allows 1 to 10 raw bytes and
      // 11 fails. If the product overflows, the bound exceeds what the 32-bit raw length can hold,
      // and the upper test is dropped.
      const bool bounded = !__builtin_mul_overflow(v.cardinality, uint64_t{10}, &most);
      if (v.block.raw_len < 1 || (bounded && v.block.raw_len > most)) {
        reader_fail("vector v6 sparse filter length is inconsistent");
      }
    }
    if (!within_block_limits(v.block.stored_len) || !within_block_limits(v.block.raw_len) ||
        v.block.xxh3 == 0) {
      reader_fail("vector v6 block directory contains invalid limits");
    }
  }
}

// Walks the blocks in file order. `next` is the one offset accepted for the coming block: it
// starts at the end of the version table, moves past each page and then each posting, and must
// land on footer_start. `rows` runs alongside as the next expected ordinal.
void validate_directory(const VectorV6Footer& footer, uint64_t footer_start) {
  const search::SearchVersionTableRef& table = footer.binding.version_table;
  uint64_t next;
  if (__builtin_add_overflow(table.table_offset, table.table_length, &next)) {
    reader_fail("vector v6 version range overflows");
  }
  uint64_t rows = 0;
  for (size_t i = 0; i < footer.pages.size(); ++i) {
    const VectorPageRef& p = footer.pages[i];
    // Pages of 16, 16 and 8 rows must start at ordinals 0, 16 and 32. Within a page the first and
    // last NodeId may be equal, as in a page of one row, but neighbouring pages may not share a
    // NodeId.
    const bool consistent = p.row_count >= 1 && p.first_row == rows &&
                            !(p.last_node_id < p.first_node_id) && p.min_lsn != 0 &&
                            p.max_lsn >= p.min_lsn &&
                            (i == 0 || footer.pages[i - 1].last_node_id < p.first_node_id);
    if (!consistent) reader_fail("vector v6 page directory is inconsistent");
    next = check_block_ref(p.block, next, footer_start);
    if (__builtin_add_overflow(rows, uint64_t{p.row_count}, &rows)) {
      reader_fail("vector v6 page ordinals overflow");
    }
  }
  // Settled before the filters are examined, because their cardinalities and bitmap lengths are
  // measured against `rows`.
  if (rows != footer.binding.segment.live_payload_count) {
    reader_fail("vector v6 page directory live count is inconsistent");
  }
  for (size_t i = 0; i < footer.filters.size(); ++i) {
    const FilterPropertyRef& entry = footer.filters[i];
    // An empty name is caught here first, so from this path it is reported as a sorting failure
    // and not with the message of validate_filter_directory.
    if (entry.property.empty() || (i > 0 && !(footer.filters[i - 1].property < entry.property))) {
      reader_fail("vector v6 filter directory is not strictly sorted");
    }
    validate_filter_directory(entry, rows);
    for (const FilterValueRef& v : entry.values)
      next = check_block_ref(v.block, next, footer_start);
  }
  // check_block_ref refuses a block that runs past the footer; this refuses blocks that stop short
  // of it.
  if (next != footer_start) reader_fail("vector v6 payload blocks do not end at footer");
}

// The layout comes last on purpose: a page entry that differs from what was written is reported as
// a content disagreement, and validate_directory sees only footers whose digest matches the
// catalog.
void validate_footer(const VectorV6Footer& footer, uint64_t footer_start,
                     const catalog::SearchLsmState& state, const catalog::SearchSegmentRef& segment,
                     const catalog::VectorIndexDescriptor& descriptor) {
  if (footer.format_version != kFormatVersion || footer.dim != descriptor.dim ||
      footer.metric != static_cast<uint32_t>(descriptor.metric) ||
      descriptor.name != state.index_name) {
    reader_fail("vector v6 footer configuration is unsupported");
  }
  // Throws by itself when the footer's binding does not match the state and segment reference.
  search::search_delta::check_footer_lineage(footer.binding, state, segment);
  if (footer.binding.version_table.table_offset != kVersionTableOffset) {
    reader_fail("vector v6 version table does not immediately follow magic");
  }
  const uint64_t digest =
      search::vector_v6_content_digest(footer.binding.version_table, footer.dim, footer.metric,
                                       footer.live_delta, footer.pages, footer.filters);
  const catalog::SearchSegmentStats expected_stats{
      catalog::VectorSegmentStats{catalog::SearchStatValue::delta(footer.live_delta)}};
  // The sizes are compared first because std::equal steps through the catalog's names once per
  // footer filter and would run off the end of a shorter list.
  const bool names_agree =
      footer.filters.size() == segment.complete_filter_properties.size() &&
      std::equal(footer.filters.begin(), footer.filters.end(),
                 segment.complete_filter_properties.begin(),
                 [](const FilterPropertyRef& f, const std::string& n) { return f.property == n; });
  if (digest != segment.content_xxh3 || !names_agree || !(segment.stats == expected_stats)) {
    reader_fail("vector v6 footer disagrees with segment statistics/content");
  }
  validate_directory(footer, footer_start);
}

// Each step relies on the one before: the stored length, the CRC of the stored bytes, the raw
// length limit, the size in the frame header, the decoding, and last the hash of the raw bytes.
std::string read_block(std::string_view stored, const BlockRef& block, std::string_view label) {
  if (stored.size() != block.stored_len) range_mismatch(label, stored.size(), block.stored_len);
  if (core::crc32(stored) != block.crc32) {
    throw StorageError::invariant(fmt::format("vector v6 {} compressed checksum mismatch", label));
  }
  // raw_len sizes the output buffer below, so it is bounded here even if the caller has not run
  // check_block_ref.
  if (!within_block_limits(block.raw_len)) {
    throw StorageError::invariant(fmt::format("vector v6 {} raw length is invalid", label));
  }
  // A frame that declares another size than the directory is refused before its buffer exists.
  const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  // An unknown size is legal in a zstd frame, and an unreadable header is left for the decoding
  // below to report.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared != block.raw_len) {
    // The count is capped at one above the expected length, which is also the most the decoding
    // path can report. A header declaring 1000 bytes against 16 is reported as 17.
    range_mismatch(label, std::min<uint64_t>(declared, uint64_t{block.raw_len} + 1), block.raw_len);
  }
  ZSTD_DStream* const stream = thread_decoder();
  if (stream == nullptr) {
    throw StorageError::invariant(
        fmt::format("vector v6 {} decoder failed: {}", label, "cannot allocate a zstd stream"));
  }
  std::string raw(block.raw_len, '\0');
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  // `in` is captured by reference, so a second call continues where the first one stopped.
  const auto decode = [&](ZSTD_outBuffer& out) {
    // A call with room left in `out` flushes all it can: stop when out is full or input is gone.
    do {
      const size_t rc = ZSTD_decompressStream(stream, &out, &in);
      if (ZSTD_isError(rc)) {
        throw StorageError::invariant(
            fmt::format("vector v6 {} decode failed: {}", label, ZSTD_getErrorName(rc)));
      }
    } while (out.pos < out.size && in.pos < in.size);
  };
  ZSTD_outBuffer out{raw.data(), raw.size(), 0};
  decode(out);
  uint64_t produced = out.pos;
  if (produced == raw.size()) {
    // One byte more shows a frame larger than the directory says.
    char extra = 0;
    ZSTD_outBuffer more{&extra, 1, 0};
    // The loop body runs once even when the input is used up, so output still held inside the
    // decoder appears here.
    decode(more);
    produced += more.pos;
  }
  if (produced != block.raw_len) range_mismatch(label, produced, block.raw_len);
  if (core::nonzero_xxh3_64(raw) != block.xxh3) {
    throw StorageError::invariant(fmt::format("vector v6 {} raw checksum mismatch", label));
  }
  return raw;
}

std::vector<VectorV6Row> decode_page(std::string_view raw, const VectorPageRef& page,
                                     uint32_t dim) {
  if (raw.size() < kPageHeaderBytes || read_le(raw, 0, 4) != page.row_count ||
      read_le(raw, 4, 4) != dim) {
    reader_fail("vector v6 page header is inconsistent");
  }
  const uint64_t row = row_bytes(dim);
  uint64_t length;
  // For 2 rows of dimension 2 this gives 2 × 40 + 8 = 88 bytes. The result must equal the bytes
  // present before the row count is used to reserve memory.
  if (__builtin_mul_overflow(uint64_t{page.row_count}, row, &length) ||
      __builtin_add_overflow(length, kPageHeaderBytes, &length)) {
    reader_fail("vector v6 page length overflows");
  }
  if (length != raw.size()) reader_fail("vector v6 page length is inconsistent");
  // A page of only a header passes the length check with zero rows, but front() and back() below
  // need at least one.
  if (page.row_count == 0) reader_fail("vector v6 page disagrees with its directory entry");
  std::vector<VectorV6Row> rows;
  rows.reserve(page.row_count);
  uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
  for (uint32_t k = 0; k < page.row_count; ++k) {
    // With dimension 2, row 1 starts at 8 + 40 = 48, its LSN at 64, its fingerprint at 72 and its
    // components at 80.
    const size_t at = kPageHeaderBytes + k * row;
    VectorV6Row r;
    r.ordinal = page.first_row + k;
    // Copied without swapping: the stored bytes are already in the order in which NodeIds compare.
    std::memcpy(r.node_id.bytes.data(), raw.data() + at, 16);
    r.lsn = load_unaligned_le<uint64_t>(raw.data() + at + 16);
    r.fingerprint = load_unaligned_le<uint64_t>(raw.data() + at + 24);
    if (r.lsn == 0) reader_fail("vector v6 page contains LSN zero");
    r.components.resize(dim);
    // All components first, then one pass over their bits that the compiler can vectorise.
    uint32_t non_finite = 0;
    for (uint32_t c = 0; c < dim; ++c) {
      const auto bits = load_unaligned_le<uint32_t>(raw.data() + at + 32 + 4 * size_t{c});
      // An exponent of all ones means infinity or NaN. Negative zero and subnormals have other
      // exponents and pass.
      non_finite |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
      r.components[c] = std::bit_cast<float>(bits);
    }
    if (non_finite != 0) reader_fail("vector v6 page contains a non-finite component");
    if (!rows.empty() && !(rows.back().node_id < r.node_id)) {
      reader_fail("vector v6 page disagrees with its directory entry");
    }
    min_lsn = std::min(min_lsn, r.lsn);
    max_lsn = std::max(max_lsn, r.lsn);
    rows.push_back(std::move(r));
  }
  // The entry's bounds must be exact, not merely enclose the rows: a page whose largest LSN is 8
  // fails against an entry saying 9.
  if (rows.front().node_id != page.first_node_id || rows.back().node_id != page.last_node_id ||
      min_lsn != page.min_lsn || max_lsn != page.max_lsn) {
    reader_fail("vector v6 page disagrees with its directory entry");
  }
  return rows;
}

// `raw` is taken by value so that a dense bitmap can be moved into the result without a copy.
search::OrdinalFilter decode_filter_posting(std::string raw, uint64_t cardinality,
                                            search::PostingKind encoding, uint64_t rows) {
  if (encoding == search::PostingKind::Dense) {
    if (raw.size() != bitmap_bytes(rows))
      reader_fail("vector v6 dense filter bitmap length is inconsistent");
    uint64_t bits = 0;
    for (const char c : raw) bits += std::popcount(static_cast<uint8_t>(c));
    bool beyond = false;
    // With 65 rows the last word may use only bit 0; a set bit 1 survives the shift by 1 and is
    // refused. Multiples of 64 skip this, since a shift by 0 would flag valid bits.
    if (rows % 64 != 0) {
      const uint64_t last = read_le(raw, raw.size() - 8, 8);
      beyond = (last >> (rows % 64)) != 0;
    }
    if (bits != cardinality || beyond) {
      reader_fail("vector v6 dense filter bitmap/cardinality is inconsistent");
    }
    return search::OrdinalFilter::dense(std::move(raw));
  }
  // Every varint takes at least one byte: the posting's length bounds what is reserved.
  std::vector<uint64_t> ordinals;
  ordinals.reserve(std::min<uint64_t>(cardinality, raw.size()));
  size_t pos = 0;
  uint64_t ordinal = 0;
  // The cardinality drives the loop, so a posting with too few varints fails inside
  // read_sparse_varint and one with too many fails the trailing-bytes check.
  for (uint64_t i = 0; i < cardinality; ++i) {
    const uint64_t step = read_sparse_varint(raw, raw.size(), pos);
    // The first varint is an ordinal and may be 0; later ones are gaps. The steps 3, 4, 200 give
    // the ordinals 3, 7, 207.
    if (i > 0 && step == 0) reader_fail("vector v6 sparse filter ordinals are duplicated");
    if (i > 0 && __builtin_add_overflow(ordinal, step, &ordinal)) {
      reader_fail("vector v6 filter ordinal overflows");
    }
    if (i == 0) ordinal = step;
    if (ordinal >= rows) reader_fail("vector v6 sparse filter ordinal leaves vector rows");
    ordinals.push_back(ordinal);
  }
  if (pos != raw.size()) reader_fail("vector v6 sparse filter posting has trailing bytes");
  return search::OrdinalFilter::sparse(std::move(ordinals));
}

std::shared_ptr<const OpenVectorV6Segment> open_segment(
    std::shared_ptr<RangeSource> source, uint64_t object_length,
    const catalog::SearchLsmState& state, const catalog::SearchSegmentRef& segment,
    const catalog::VectorIndexDescriptor& descriptor) {
  // 28 bytes are the 8 of the magic and the 20 of the trailer. This minimum keeps the subtractions
  // below from wrapping.
  if (object_length < kSmallestObjectBytes) reader_fail("vector v6 body is too short");
  const ByteRange probes[] = {{0, 8}, {object_length - kTrailerBytes, object_length}};
  const std::vector<Bytes> got = source->read_ranges(probes);
  // The count is tested before either element is indexed, and parse_trailer is given exactly 20
  // bytes.
  if (got.size() != 2 || view_of(got[0]) != kMagic || view_of(got[1]).size() != kTrailerBytes) {
    reader_fail("vector v6 magic/trailer range probes are malformed");
  }
  const Trailer trailer = parse_trailer(view_of(got[1]));
  if (trailer.footer_length < 1 || trailer.footer_length > kFooterMaxBytes) {
    reader_fail("vector v6 footer length is invalid");
  }
  // Compared before footer_start is computed, which would otherwise wrap. A footer reaching into
  // the magic passes here but fails in validate_directory, whose blocks begin at offset 8 or
  // later.
  if (trailer.footer_length > object_length - kTrailerBytes) {
    reader_fail("vector v6 footer starts before object");
  }
  const uint64_t footer_start = object_length - kTrailerBytes - trailer.footer_length;
  const Bytes footer_bytes = source->read_range(footer_start, footer_start + trailer.footer_length);
  const std::string_view bytes = view_of(footer_bytes);
  if (bytes.size() != trailer.footer_length) {
    range_mismatch("footer", bytes.size(), trailer.footer_length);
  }
  // The checksum comes before decoding, so damaged bytes are reported as such and not as a
  // decoding error.
  if (core::crc32(bytes) != trailer.footer_crc32) reader_fail("vector v6 footer checksum mismatch");
  auto open = std::make_shared<OpenVectorV6Segment>();
  open->footer = decode_footer(bytes);
  open->footer_start = footer_start;
  open->source = std::move(source);
  // `open` is returned only if this does not throw, so callers do not see a segment that failed a
  // check.
  validate_footer(open->footer, footer_start, state, segment, descriptor);
  return open;
}

}  // namespace zelkra::storage::vector_v6
