/*
 * Defines the byte encodings of a text v3 segment and reads such a segment back. An object holds a
 * magic, the document table, data blocks, a footer and a trailer; opening works backwards from the
 * trailer to the footer, whose directory then locates the dictionary blocks. A lookup goes from
 * directory to dictionary block to posting blocks, and blocks are checked for range, checksum,
 * decoded form and agreement with the reference that led to them. Segment reads either through a
 * range source or from bytes in memory, and both ways share these checks.
 */
#include "zelkra/storage/search/text/table/segment_format.h"

#include <arrow/buffer.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/codec/zstd_context.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/cache/range_source.h"

namespace zelkra::storage::text_v3 {

using core::BinaryReader;
using core::BinaryWriter;
using core::StorageError;

void fail_invariant(std::string message) { throw StorageError::invariant(std::move(message)); }

namespace {

// The two caps bound memory reserved from a count that has just been read and not yet borne out by
// data. Longer lists still decode, as the vectors grow past the cap.
constexpr size_t kDirectoryReserveCap = 14'563;
constexpr size_t kU32ListReserveCap = 262'144;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
// Tests by division before multiplying, since the product itself could wrap; the zero test keeps
// the division valid.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

uint32_t read_u32_field(std::string_view raw, size_t& cursor, std::string_view field) {
  const uint64_t v = read_varint(raw, cursor);
  if (v > kU32Max) fail_invariant(fmt::format("text v3 {} exceeds u32", field));
  return static_cast<uint32_t>(v);
}

// Throws a decode error rather than an invariant failure, so that decode_footer and
// decode_dictionary_block can catch it and add their own prefix.
std::string decode_term(BinaryReader& r) {
  const std::string_view term = r.bytes();
  if (!core::is_valid_utf8(term)) throw core::BinaryDecodeError("invalid UTF-8", r.position());
  return std::string(term);
}

std::string_view as_view(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size())};
}

}  // namespace

// ---- encodings ----

void append_varint(std::string& out, uint64_t value) {
  // Writes seven bits per byte, lowest first, with the high bit set while more follow. 300 becomes
  // 0xAC 0x02, and 0 still takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Reads one varint and leaves the cursor behind it: 0xAC 0x02 gives 44 + (2 << 7) = 300. Nine
// bytes carry 63 bits, so a tenth may add just the top bit; a larger payload or a continuation
// there is refused, as is input that ends inside a value.
uint64_t read_varint(std::string_view bytes, size_t& cursor) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (cursor >= bytes.size()) fail_invariant("text v3 varint is truncated");
    const auto byte = static_cast<uint8_t>(bytes[cursor++]);
    if (i == 9) {
      if ((byte & 0x7F) > 1) fail_invariant("text v3 varint overflows u64");
      if ((byte & 0x80) != 0) fail_invariant("text v3 varint is too long");
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  fail_invariant("text v3 varint is too long");
}

void encode_block_ref(BinaryWriter& w, const BlockRef& ref) {
  w.u64(ref.offset);
  w.u32(ref.stored_length);
  w.u32(ref.raw_length);
  w.u32(ref.crc32);
}

// The field order must match decode_posting_block_ref. flush_posting_block spools these bytes and
// they reach the dictionary block unchanged, so a change here alters the stored format.
void encode_posting_block_ref(BinaryWriter& w, const PostingBlockRef& ref) {
  encode_block_ref(w, ref.block);
  w.u32(ref.first_ordinal);
  w.u32(ref.last_ordinal);
  w.u32(ref.max_term_frequency);
  w.u32(ref.min_document_length);
}

void encode_directory_entry(BinaryWriter& w, const DirectoryEntry& entry) {
  w.string(entry.first_term);
  w.string(entry.last_term);
  encode_block_ref(w, entry.block);
}

// finish_term builds the same layout by hand from a head and spooled references, so a change here
// must be made there too.
void encode_dictionary_entry(BinaryWriter& w, const DictionaryEntry& entry) {
  w.string(entry.term);
  w.u32(entry.document_frequency);
  w.count(entry.posting_blocks.size());
  for (const PostingBlockRef& ref : entry.posting_blocks) encode_posting_block_ref(w, ref);
}

BlockRef decode_block_ref(BinaryReader& r) {
  BlockRef ref;
  ref.offset = r.u64();
  ref.stored_length = r.u32();
  ref.raw_length = r.u32();
  ref.crc32 = r.u32();
  return ref;
}

PostingBlockRef decode_posting_block_ref(BinaryReader& r) {
  PostingBlockRef ref;
  ref.block = decode_block_ref(r);
  ref.first_ordinal = r.u32();
  ref.last_ordinal = r.u32();
  ref.max_term_frequency = r.u32();
  ref.min_document_length = r.u32();
  return ref;
}

// Stops short of the directory: encode_footer adds the entry count and entries next, and
// decode_footer reads them in that order.
void encode_footer_head(BinaryWriter& w, const Footer& footer) {
  w.u16(footer.version);
  w.u32(footer.document_count);
  w.u64(footer.total_tokens);
  w.u64(footer.document_table_offset);
  w.u64(footer.document_table_length);
  w.u64(footer.term_count);
  w.array16(footer.min_node_id.bytes);
  w.array16(footer.max_node_id.bytes);
}

// ---- reading ----

std::pair<uint64_t, uint32_t> parse_trailer(std::string_view trailer) {
  // The fixed length makes the offsets below valid: footer length in bytes 0 to 7, end magic in 8
  // to 15, footer CRC-32 in 16 to 19.
  check_returned_length(trailer.size(), kTrailerBytes, "trailer");
  if (trailer.substr(8, 8) != kEndMagic) fail_invariant("text v3 trailer magic mismatch");
  return {core::load_le(trailer, 0, 8), static_cast<uint32_t>(core::load_le(trailer, 16, 4))};
}

void check_returned_length(uint64_t actual, uint64_t expected, std::string_view kind) {
  if (actual != expected) {
    fail_invariant(
        fmt::format("text v3 {} range returned {} bytes, expected {}", kind, actual, expected));
  }
}

std::vector<DirectoryEntry> read_directory(BinaryReader& r) {
  const uint64_t count = r.count();
  std::vector<DirectoryEntry> entries;
  entries.reserve(std::min<uint64_t>(count, kDirectoryReserveCap));
  for (uint64_t i = 0; i < count; ++i) {
    DirectoryEntry e;
    e.first_term = decode_term(r);
    e.last_term = decode_term(r);
    e.block = decode_block_ref(r);
    entries.push_back(std::move(e));
  }
  return entries;
}

Footer decode_footer(std::string_view bytes) {
  Footer f;
  try {
    BinaryReader r(bytes);
    f.version = r.u16();
    f.document_count = r.u32();
    f.total_tokens = r.u64();
    f.document_table_offset = r.u64();
    f.document_table_length = r.u64();
    f.term_count = r.u64();
    f.min_node_id.bytes = r.array16();
    f.max_node_id.bytes = r.array16();
    f.dictionary = read_directory(r);
    // Leftover bytes are refused, so a footer whose length and content disagree does not pass as
    // valid.
    if (!r.at_end()) {
      throw core::BinaryDecodeError("Slice had bytes remaining after deserialization",
                                    r.position());
    }
  } catch (const core::BinaryDecodeError& e) {
    fail_invariant(fmt::format("text v3 footer decode failed: {}", e.what()));
  }
  return f;
}

// Accepts a block that lies wholly between the 8-byte magic and the footer. With the footer at
// 1000, offset 900 and length 100 pass, while length 101 fails. The overflow test has to precede
// the sum of offset and length.
void check_block_range(const BlockRef& ref, uint64_t footer_start, std::string_view kind) {
  if (ref.stored_length == 0 || ref.stored_length > kStoredBlockMax || ref.raw_length == 0 ||
      ref.raw_length > kRawBlockMax) {
    fail_invariant(fmt::format("text v3 {} block lengths are invalid", kind));
  }
  if (ref.offset > std::numeric_limits<uint64_t>::max() - ref.stored_length) {
    fail_invariant("text v3 block range overflows u64");
  }
  if (ref.offset < 8 || ref.offset + ref.stored_length > footer_start) {
    fail_invariant(fmt::format("text v3 {} block is outside the data section", kind));
  }
}

void validate_layout(const Footer& footer, uint64_t footer_start) {
  if (footer.version != 3) {
    fail_invariant(fmt::format("text v3 footer version {} is unsupported", footer.version));
  }
  if (footer.document_count == 0)
    fail_invariant("text v3 non-empty object declares zero documents");
  if (footer.max_node_id.bytes < footer.min_node_id.bytes) {
    fail_invariant("text v3 NodeId bounds are reversed");
  }
  if (footer.document_table_offset != 8) {
    fail_invariant("text v3 document table must immediately follow the magic");
  }
  // The count is widened before the multiplication so that a large document count cannot wrap in
  // 32 bits.
  const uint64_t table = uint64_t{footer.document_count} * kDocumentRecordBytes;
  if (footer.document_table_length != table) {
    fail_invariant(fmt::format("text v3 document table length {}, expected {}",
                               footer.document_table_length, table));
  }
  if (8 + table > footer_start) fail_invariant("text v3 document table overlaps the footer");
  if (footer.term_count == 0 && !footer.dictionary.empty()) {
    fail_invariant("text v3 empty vocabulary has dictionary blocks");
  }
  if (footer.term_count != 0 && footer.dictionary.empty()) {
    fail_invariant("text v3 non-empty vocabulary has no dictionary");
  }
  // Dictionary blocks may not begin before the end of the document table. Gaps are allowed, which
  // leaves room for the posting blocks.
  uint64_t next = 8 + table;
  const DirectoryEntry* previous = nullptr;
  // Neighbouring blocks may not share a term: after a block ending in "cat" the next must start
  // above "cat". find_dictionary_block relies on this order for its binary search.
  for (const DirectoryEntry& e : footer.dictionary) {
    if (e.first_term.empty() || e.first_term > e.last_term ||
        (previous != nullptr && !(previous->last_term < e.first_term))) {
      fail_invariant("text v3 dictionary directory is not strictly sorted");
    }
    check_block_range(e.block, footer_start, "dictionary");
    // With `next` at 108, a 50-byte block at 108 passes and moves `next` to 158; a following block
    // at 150 would fail.
    if (e.block.offset < next)
      fail_invariant("text v3 dictionary blocks overlap or are out of order");
    next = e.block.offset + e.block.stored_length;
    previous = &e;
  }
}

// Checks the stored bytes before decompressing them, and the declared raw length before allocating
// memory for it. The result has exactly raw_length bytes, or the call throws.
std::string read_block(std::string_view stored, const BlockRef& ref, std::string_view kind) {
  check_returned_length(stored.size(), ref.stored_length, kind);
  if (core::crc32(stored) != ref.crc32)
    fail_invariant(fmt::format("text v3 {} block checksum mismatch", kind));
  if (ref.raw_length > kRawBlockMax) {
    fail_invariant(fmt::format("text v3 {} raw block length exceeds the format limit", kind));
  }
  // One byte more than the raw length shows a frame that decompresses longer than declared.
  std::string raw(static_cast<size_t>(ref.raw_length) + 1, '\0');
  // The thread's decoder, reset for this frame: making one per block cost more than small
  // blocks take to decode.
  ZSTD_DCtx* const ctx = core::thread_zstd_dctx();
  if (ctx == nullptr) {
    fail_invariant(fmt::format("text v3 {} decompression failed: {}", kind, "no decoder"));
  }
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  ZSTD_outBuffer out{raw.data(), raw.size(), 0};
  // Three things end the loop: the frame is complete, the output is full, or the input has run out
  // with the frame unfinished. The last is an error; a full output is left to the length check
  // below.
  for (;;) {
    const size_t rc = ZSTD_decompressStream(ctx, &out, &in);
    if (ZSTD_isError(rc)) {
      fail_invariant(
          fmt::format("text v3 {} decompression failed: {}", kind, ZSTD_getErrorName(rc)));
    }
    if (rc == 0 || out.pos == out.size) break;
    if (in.pos == in.size) {
      fail_invariant(fmt::format("text v3 {} decompression failed: {}", kind, "truncated frame"));
    }
  }
  // For a declared length of 100 the buffer has 101 bytes, so a longer frame stops at 101 and
  // fails here, as does a frame giving 99.
  check_returned_length(out.pos, ref.raw_length, "decompressed block");
  raw.resize(out.pos);
  return raw;
}

// Reads a block of the given kind from an object in memory. An object that is too short is
// reported with the bytes available: size 500, offset 450 and length 100 give 50 returned, 100
// expected. Otherwise substr would shorten the range without notice.
std::string read_dictionary_block(std::string_view object, const BlockRef& ref,
                                  uint64_t footer_start, std::string_view kind) {
  check_block_range(ref, footer_start, kind);
  if (ref.offset + ref.stored_length > object.size()) {
    check_returned_length(object.size() - std::min<uint64_t>(ref.offset, object.size()),
                          ref.stored_length, kind);
  }
  return read_block(object.substr(ref.offset, ref.stored_length), ref, kind);
}

// Finds the first block whose last term is not below the searched one, then tests whether that
// block starts at or before it. With blocks apple..cat and dog..fox, "egg" gives {true, 1}, while
// "cow" falls in the gap and gives {false, 1}. True means the term may be there, not that it is.
std::pair<bool, size_t> find_dictionary_block(std::span<const DirectoryEntry> dictionary,
                                              std::string_view term) {
  const auto it = std::partition_point(dictionary.begin(), dictionary.end(),
                                       [&](const DirectoryEntry& e) { return e.last_term < term; });
  const auto index = static_cast<size_t>(it - dictionary.begin());
  if (it == dictionary.end()) return {false, index};
  return {std::string_view(it->first_term) <= term, index};
}

// Decodes the count and entries without comparing them with the directory, which
// check_dictionary_block does afterwards. The count is limited before it is used to reserve
// memory.
std::vector<DictionaryEntry> decode_dictionary_block(std::string_view raw) {
  std::vector<DictionaryEntry> entries;
  try {
    BinaryReader r(raw);
    const uint64_t count = r.count();
    if (count == 0 || count > kTermsPerDictionaryBlock) {
      fail_invariant("text v3 dictionary block entry count is invalid");
    }
    entries.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      DictionaryEntry e;
      e.term = decode_term(r);
      e.document_frequency = r.u32();
      const uint64_t blocks = r.count();
      e.posting_blocks.reserve(BinaryReader::reservation(blocks, sizeof(PostingBlockRef)));
      for (uint64_t b = 0; b < blocks; ++b) e.posting_blocks.push_back(decode_posting_block_ref(r));
      entries.push_back(std::move(e));
    }
    if (!r.at_end()) {
      throw core::BinaryDecodeError("Slice had bytes remaining after deserialization",
                                    r.position());
    }
  } catch (const core::BinaryDecodeError& e) {
    fail_invariant(fmt::format("text v3 dictionary decode failed: {}", e.what()));
  }
  return entries;
}

// Ties a decoded block to the directory entry that led to it. The matching end terms together with
// strict order place each term inside the declared bounds, so a search by directory cannot miss
// one.
void check_dictionary_block(std::span<const DictionaryEntry> entries, const DirectoryEntry& dir,
                            uint32_t document_count, uint64_t footer_start) {
  if (entries.empty() || entries.size() > kTermsPerDictionaryBlock) {
    fail_invariant("text v3 dictionary block entry count is invalid");
  }
  if (entries.front().term != dir.first_term || entries.back().term != dir.last_term) {
    fail_invariant("text v3 dictionary block bounds/order mismatch");
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].term < entries[i].term)) {
      fail_invariant("text v3 dictionary block bounds/order mismatch");
    }
  }
  for (const DictionaryEntry& e : entries) {
    if (e.term.empty() || e.document_frequency == 0 || e.document_frequency > document_count) {
      fail_invariant("text v3 dictionary term metadata is invalid");
    }
    if (e.posting_blocks.empty())
      fail_invariant("text v3 term block count cannot contain its document frequency");
    const PostingBlockRef* previous = nullptr;
    for (const PostingBlockRef& b : e.posting_blocks) {
      check_block_range(b.block, footer_start, "posting");
      // Blocks of one term must cover separate, rising ordinal ranges: after 0..99, a block
      // starting at 99 is refused and one starting at 100 passes.
      if (b.first_ordinal > b.last_ordinal || b.last_ordinal >= document_count ||
          b.max_term_frequency == 0 || b.min_document_length == 0 ||
          (previous != nullptr && previous->last_ordinal >= b.first_ordinal)) {
        fail_invariant("text v3 posting block metadata is invalid");
      }
      previous = &b;
    }
    // A term cannot occur in more documents than its blocks have room for; the product is formed
    // in 64 bits to avoid wrapping.
    if (uint64_t{kPostingsPerBlock} * e.posting_blocks.size() < e.document_frequency) {
      fail_invariant("text v3 term block count cannot contain its document frequency");
    }
  }
}

// Reverses the encoding of finish_posting and flush_posting_block, checking values as they are
// rebuilt. A count of 0 decodes to an empty list here and is refused by
// check_posting_block_metadata.
std::vector<Posting> decode_posting_block(std::string_view raw, uint32_t document_count) {
  size_t cursor = 0;
  const uint64_t records = read_varint(raw, cursor);
  if (records > kPostingsPerBlock) {
    fail_invariant(fmt::format("text v3 posting block has {} records, limit is {}", records,
                               kPostingsPerBlock));
  }
  std::vector<Posting> postings;
  postings.reserve(records);
  uint32_t previous = 0;
  for (uint64_t i = 0; i < records; ++i) {
    Posting p;
    const uint32_t value = read_u32_field(raw, cursor, "document delta");
    // The first value is a full ordinal and later ones are gaps: 5 and 4 give ordinals 5 and 9. A
    // gap of 0 fails below as a repeated document.
    if (i == 0) {
      p.ordinal = value;
    } else {
      if (uint64_t{previous} + value > kU32Max) fail_invariant("text v3 document delta overflows");
      p.ordinal = previous + value;
    }
    if (p.ordinal >= document_count || (i > 0 && p.ordinal <= previous)) {
      fail_invariant("text v3 posting document ordinal is invalid");
    }
    p.term_frequency = read_u32_field(raw, cursor, "term frequency");
    p.document_length = read_u32_field(raw, cursor, "document length");
    const uint32_t position_count = read_u32_field(raw, cursor, "term frequency");
    if (p.term_frequency == 0 || p.term_frequency > p.document_length ||
        position_count != p.term_frequency) {
      fail_invariant("text v3 term frequency/position count is invalid");
    }
    // A position takes at least one byte, so a frequency above the bytes left cannot be true. A
    // claim of 1,000 positions with 10 bytes left fails here, before memory is reserved for it.
    if (raw.size() - cursor < p.term_frequency) {
      fail_invariant("text v3 position count exceeds the remaining posting payload");
    }
    try {
      p.positions.reserve(p.term_frequency);
    } catch (const std::bad_alloc& e) {
      fail_invariant(fmt::format("text v3 position allocation for {} entries failed: {}",
                                 p.term_frequency, e.what()));
    }
    uint32_t position = 0;
    // Sums the gaps back into positions: 3, 4 and 5 give 3, 7 and 12. A zero gap after the first
    // would repeat a position and is refused.
    for (uint32_t k = 0; k < p.term_frequency; ++k) {
      const uint32_t delta = read_u32_field(raw, cursor, "position delta");
      if (k == 0) {
        position = delta;
      } else {
        if (uint64_t{position} + delta > kU32Max)
          fail_invariant("text v3 position delta overflows");
        if (delta == 0) fail_invariant("text v3 posting positions are invalid");
        position += delta;
      }
      if (position >= p.document_length) fail_invariant("text v3 posting positions are invalid");
      p.positions.push_back(position);
    }
    previous = p.ordinal;
    postings.push_back(std::move(p));
  }
  if (cursor != raw.size()) fail_invariant("text v3 posting block has trailing bytes");
  return postings;
}

// Recomputes the reference's values from the decoded postings and requires equality, so a maximum
// that is merely large enough still fails.
void check_posting_block_metadata(std::span<const Posting> postings, const PostingBlockRef& ref) {
  if (postings.empty()) fail_invariant("text v3 posting block is empty");
  uint32_t max_tf = 0;
  uint32_t min_len = std::numeric_limits<uint32_t>::max();
  for (const Posting& p : postings) {
    max_tf = std::max(max_tf, p.term_frequency);
    min_len = std::min(min_len, p.document_length);
  }
  if (postings.front().ordinal != ref.first_ordinal ||
      postings.back().ordinal != ref.last_ordinal || max_tf != ref.max_term_frequency ||
      min_len != ref.min_document_length) {
    fail_invariant("text v3 posting block metadata does not match its payload");
  }
}

bool postings_out_of_order(std::span<const Posting> postings) {
  for (size_t i = 1; i < postings.size(); ++i) {
    if (postings[i].ordinal <= postings[i - 1].ordinal) return true;
  }
  return false;
}

std::vector<uint32_t> read_u32_list(BinaryReader& r) {
  const uint64_t count = r.count();
  std::vector<uint32_t> values;
  values.reserve(std::min<uint64_t>(count, kU32ListReserveCap));
  for (uint64_t i = 0; i < count; ++i) values.push_back(r.u32());
  return values;
}

// Orders by raw id bytes, the same comparison that documents() uses to check the document table.
void sort_node_ids(std::vector<core::NodeId>& ids) {
  std::sort(ids.begin(), ids.end(),
            [](const core::NodeId& a, const core::NodeId& b) { return a.bytes < b.bytes; });
}

// Sorts the whole list by falling score, with equal scores ordered by rising id bytes so that the
// result is repeatable. Scores of 2.0 for B, 2.0 for A and 3.0 for C come out as C, A, B.
void sort_scored_hits_partial(std::vector<std::pair<core::NodeId, double>>& hits) {
  const auto before = [](const std::pair<core::NodeId, double>& a,
                         const std::pair<core::NodeId, double>& b) {
    if (a.second > b.second) return true;
    if (b.second > a.second) return false;
    return a.first.bytes < b.first.bytes;
  };
  // std::sort needs a strict weak order, which a NaN score breaks, so the list is scanned first
  // and the slower insertion sort is kept for that case.
  const bool comparable =
      std::none_of(hits.begin(), hits.end(), [](const auto& h) { return std::isnan(h.second); });
  if (comparable) {
    std::sort(hits.begin(), hits.end(), before);
    return;
  }
  // A NaN makes the order not a strict weak one; an insertion sort stays in bounds whatever
  // the comparisons say.
  for (size_t i = 1; i < hits.size(); ++i) {
    for (size_t j = i; j > 0 && before(hits[j], hits[j - 1]); --j) std::swap(hits[j], hits[j - 1]);
  }
}

// Adds a fixed base, a share for each planned term and room for results. The sums saturate, so a
// huge plan yields the largest u64 instead of wrapping to a small estimate.
uint64_t posting_workspace_estimate(std::span<const PlannedTerm> terms, uint32_t document_count,
                                    std::optional<uint64_t> k, uint64_t result_byte_limit) {
  uint64_t bytes = saturating_add(1'048'576, saturating_mul(128, terms.size()));
  for (const PlannedTerm& t : terms) {
    uint64_t max_stored = 0, max_raw = 0;
    for (const PostingBlockRef& b : t.blocks) {
      max_stored = std::max<uint64_t>(max_stored, b.block.stored_length);
      max_raw = std::max<uint64_t>(max_raw, b.block.raw_length);
    }
    // Takes the largest block of the term, not the sum of its blocks. A 3-byte term with one block
    // of 100 stored and 200 raw bytes gives 6 + 32 + 40 + 100 + 1,000 + 10,240 = 11,418.
    uint64_t term = saturating_add(saturating_mul(2, t.term.size()), 32);
    term = saturating_add(term, saturating_mul(40, t.blocks.size()));
    term = saturating_add(term, max_stored);
    term = saturating_add(term, saturating_mul(5, max_raw));
    term = saturating_add(term, 10'240);
    bytes = saturating_add(bytes, term);
  }
  // With k set, results are bounded by the smaller of k and the document count: k of 10 over 1,000
  // documents adds 3,200 bytes. Without k, room for each document is counted, up to the result
  // limit.
  if (k) return saturating_add(bytes, saturating_mul(320, std::min<uint64_t>(document_count, *k)));
  return saturating_add(bytes, std::min(result_byte_limit, saturating_mul(320, document_count)));
}

// ---- Segment ----

Segment Segment::open(RangeSource& source, uint64_t object_length) {
  if (object_length < kMinObjectBytes) fail_invariant("text v3 body too short");
  // Both ends of the object are asked for in one call, as the footer cannot be located before the
  // trailer is known.
  const ByteRange probes[] = {{0, 8}, {object_length - kTrailerBytes, object_length}};
  const std::vector<Bytes> got = source.read_ranges(probes);
  if (got.size() != 2) fail_invariant("text v3 range source returned the wrong probe count");
  if (as_view(got[0]) != kMagic) fail_invariant("text v3 magic mismatch");
  const auto [footer_length, checksum] = parse_trailer(as_view(got[1]));
  if (footer_length == 0 || footer_length > kFooterMax) {
    fail_invariant(fmt::format("text v3 footer length {} is invalid", footer_length));
  }
  if (footer_length > object_length - kTrailerBytes)
    fail_invariant("text v3 footer starts before the object");
  // The footer lies directly before the 20-byte trailer: an object of 1,000 bytes with a 180-byte
  // footer has it at 800. The check above keeps the subtraction from wrapping.
  const uint64_t start = object_length - kTrailerBytes - footer_length;
  if (start < 8) fail_invariant("text v3 footer overlaps the header");
  const Bytes footer_bytes = source.read_range(start, start + footer_length);
  check_returned_length(footer_bytes->size(), footer_length, "footer");
  if (core::crc32(as_view(footer_bytes)) != checksum)
    fail_invariant("text v3 footer checksum mismatch");
  Footer footer = decode_footer(as_view(footer_bytes));
  validate_layout(footer, start);
  // Keeps a pointer to the source for later reads, so the source must outlive the segment.
  return Segment(std::move(footer), start, &source, {});
}

// Makes the same checks as open, but on an object already in memory. The trailer fields are read
// by their distance from the end: length at 20, end magic at 12 and checksum at 4 bytes before it.
Segment Segment::open_bytes(std::string_view object) {
  const uint64_t length = object.size();
  if (!object.starts_with(kMagic)) fail_invariant("text v3 magic mismatch");
  if (length < kMinObjectBytes) fail_invariant("text v3 body too short");
  if (object.substr(length - 12, 8) != kEndMagic) fail_invariant("text v3 trailer magic mismatch");
  const uint64_t footer_length = core::load_le(object, length - kTrailerBytes, 8);
  if (footer_length == 0 || footer_length > kFooterMax)
    fail_invariant("text v3 footer length is invalid");
  if (footer_length > length - kTrailerBytes)
    fail_invariant("text v3 footer starts before the object");
  const uint64_t start = length - kTrailerBytes - footer_length;
  if (start < 8) fail_invariant("text v3 footer overlaps the header");
  const std::string_view footer_bytes = object.substr(start, footer_length);
  if (core::crc32(footer_bytes) != core::load_le(object, length - 4, 4)) {
    fail_invariant("text v3 footer checksum mismatch");
  }
  Footer footer = decode_footer(footer_bytes);
  validate_layout(footer, start);
  return Segment(std::move(footer), start, nullptr, object);
}

std::string Segment::fetch(uint64_t start, uint64_t end, std::string_view kind) const {
  if (source_ == nullptr) {
    // A range reaching past the object is reported with the bytes it could give: 450..550 in a
    // 500-byte object gives 50 instead of 100, like a short read from a source.
    const uint64_t have = end <= object_.size()
                              ? end - start
                              : object_.size() - std::min<uint64_t>(start, object_.size());
    check_returned_length(have, end - start, kind);
    return std::string(object_.substr(start, end - start));
  }
  const Bytes bytes = source_->read_range(start, end);
  check_returned_length(static_cast<uint64_t>(bytes->size()), end - start, kind);
  return std::string(as_view(bytes));
}

// Reads the whole table, which starts right behind the magic. validate_layout has tied its length
// to the document count, so the copies below stay inside it. Strict id order also means that no
// document appears twice.
std::vector<DocumentRecord> Segment::documents() const {
  const std::string table = fetch(8, 8 + footer_.document_table_length, "document table");
  check_returned_length(table.size(), footer_.document_table_length, "document table");
  std::vector<DocumentRecord> records(footer_.document_count);
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(records[i].node_id.bytes.data(), table.data() + i * kDocumentRecordBytes, 16);
    records[i].token_count =
        static_cast<uint32_t>(core::load_le(table, i * kDocumentRecordBytes + 16, 4));
    if (i > 0 && !(records[i - 1].node_id.bytes < records[i].node_id.bytes)) {
      fail_invariant("text v3 document table is not strictly sorted by NodeId");
    }
  }
  return records;
}

// The index must be below the directory size, as it is for find_term and all_terms. The block is
// fetched and decoded again on each call.
std::vector<DictionaryEntry> Segment::dictionary_block(size_t index) const {
  const DirectoryEntry& dir = footer_.dictionary[index];
  check_block_range(dir.block, footer_start_, "dictionary");
  const std::string stored =
      fetch(dir.block.offset, dir.block.offset + dir.block.stored_length, "dictionary");
  std::vector<DictionaryEntry> entries =
      decode_dictionary_block(read_block(stored, dir.block, "dictionary"));
  check_dictionary_block(entries, dir, footer_.document_count, footer_start_);
  return entries;
}

// Reads at most one dictionary block, and none when the term falls outside or between the blocks'
// ranges. The binary search inside the block is valid because dictionary_block has checked the
// order of its terms.
std::optional<DictionaryEntry> Segment::find_term(std::string_view term) const {
  const auto [may_hold, index] = find_dictionary_block(footer_.dictionary, term);
  if (!may_hold) return std::nullopt;
  std::vector<DictionaryEntry> entries = dictionary_block(index);
  const auto it = std::lower_bound(
      entries.begin(), entries.end(), term,
      [](const DictionaryEntry& e, std::string_view t) { return std::string_view(e.term) < t; });
  if (it == entries.end() || it->term != term) return std::nullopt;
  return std::move(*it);
}

// Joins the term's blocks into one list. Lengths are compared with the document table just for
// ordinals that `documents` covers, so an empty span skips that comparison.
std::vector<Posting> Segment::postings(const DictionaryEntry& entry,
                                       std::span<const DocumentRecord> documents) const {
  std::vector<Posting> all;
  for (const PostingBlockRef& ref : entry.posting_blocks) {
    check_block_range(ref.block, footer_start_, "posting");
    const std::string stored =
        fetch(ref.block.offset, ref.block.offset + ref.block.stored_length, "posting");
    std::vector<Posting> block =
        decode_posting_block(read_block(stored, ref.block, "posting"), footer_.document_count);
    check_posting_block_metadata(block, ref);
    for (Posting& p : block) {
      if (p.ordinal < documents.size() && documents[p.ordinal].token_count != p.document_length) {
        fail_invariant(
            fmt::format("text v3 posting document length mismatch for ordinal {}", p.ordinal));
      }
      all.push_back(std::move(p));
    }
  }
  // Looks at the joined list, since a wrong total or a break in order between two blocks cannot be
  // seen within one block.
  if (all.size() != entry.document_frequency || postings_out_of_order(all)) {
    fail_invariant(fmt::format("text v3 term {} has invalid document frequency/order", entry.term));
  }
  return all;
}

// Decodes the dictionary blocks in directory order, so terms come out sorted. The total is
// compared with the footer's term count, which single lookups do not check.
std::vector<DictionaryEntry> Segment::all_terms() const {
  std::vector<DictionaryEntry> terms;
  for (size_t i = 0; i < footer_.dictionary.size(); ++i) {
    for (DictionaryEntry& e : dictionary_block(i)) terms.push_back(std::move(e));
  }
  if (terms.size() != footer_.term_count) {
    fail_invariant(fmt::format("text v3 footer declares {} terms, decoded {}", footer_.term_count,
                               terms.size()));
  }
  return terms;
}

}  // namespace zelkra::storage::text_v3
