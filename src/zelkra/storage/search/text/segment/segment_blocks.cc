/*
 * Converts the parts of a text v4 segment to fixed little-endian bytes and back: document records,
 * posting blocks, term entries and dictionary blocks. Raw block bytes go out through write_block,
 * and the BlockRef it returns is what verify_block later holds the stored bytes to before a
 * decoder parses them. Decoders treat counts and lengths in their input as claims, test them
 * against the bytes at hand and report a mismatch as a StorageError invariant. Two digests, one
 * streamed over posting block references and one taken over the footer's references, bind the
 * pieces together.
 */
#include "zelkra/storage/search/text/segment/segment_blocks.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "zelkra/core/codec/zstd_context.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/lsm/segment_wire.h"

namespace zelkra::storage::text_v4 {

using core::BinaryReader;
using core::BinaryWriter;
using core::StorageError;

namespace {

// Caps the memory set aside on the word of a count read from input. It does not limit an entry: a
// longer list still decodes, with the vector growing as references arrive.
constexpr uint64_t kMaxReservedBlockRefs = 16'384;

// Shifting the value instead of copying its memory gives the same bytes on any host: 0x01020304 is
// stored as 04 03 02 01.
void put_u32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
void put_u64(char* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
uint32_t get_u32(const char* at) {
  uint32_t v = 0;
  // Starts at the highest byte, so the first stored byte ends up lowest. The uint8_t cast stops a
  // byte of 0x80 or more from sign-extending over the bits already gathered.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(at[i]);
  return v;
}
uint64_t get_u64(const char* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(at[i]);
  return v;
}

// Size of an entry's compact binary, computed before encoding so an oversized entry is refused
// without building it.
uint64_t term_entry_size(const TermDirectoryEntry& e) {
  // Term length prefix, term, df, live_df and reference count, then 56 bytes a reference: "word"
  // with one reference takes 8 + 4 + 24 + 56 = 92 bytes. This must change together with
  // write_term_entry, since the limit checks and reservations rely on it.
  return 8 + e.term.size() + 8 + 8 + 8 + kPostingBlockRefBytes * e.posting_blocks.size();
}

}  // namespace

std::array<char, kDocumentRecordBytes> encode_document_record(const DocumentRecord& record) {
  std::array<char, kDocumentRecordBytes> out{};
  std::memcpy(out.data(), record.node_id.bytes.data(), 16);
  put_u64(out.data() + 16, record.lsn);
  put_u64(out.data() + 24, record.payload_fingerprint);
  put_u32(out.data() + 32, record.document_length);
  put_u32(out.data() + 36, 0);
  return out;
}

DocumentRecord decode_document_record(std::string_view bytes) {
  // The size test must come first, because it is what makes reading the reserved field at bytes 36
  // to 39 legal.
  if (bytes.size() != kDocumentRecordBytes || get_u32(bytes.data() + 36) != 0) {
    throw StorageError::invariant("text v4 document record is malformed");
  }
  DocumentRecord record;
  std::memcpy(record.node_id.bytes.data(), bytes.data(), 16);
  record.lsn = get_u64(bytes.data() + 16);
  record.payload_fingerprint = get_u64(bytes.data() + 24);
  record.document_length = get_u32(bytes.data() + 32);
  if (record.lsn == 0) throw StorageError::invariant("text v4 document record uses LSN zero");
  return record;
}

BlockRef write_block(SpoolTempFile& out, std::string_view raw, int zstd_level,
                     std::string_view kind) {
  return search::write_segment_block(out, raw, zstd_level, "text v4", kind,
                                     {kBlockRawMax, kBlockStoredMax});
}

void check_returned_length(uint64_t actual, uint64_t expected, std::string_view kind) {
  if (actual != expected) {
    throw StorageError::invariant(
        fmt::format("text v4 {} range returned {} bytes, expected {}", kind, actual, expected));
  }
}

// Guards offset + stored_len against wrapping: an offset of UINT64_MAX with one stored byte would
// otherwise end at 0 and look like a range near the object's start.
uint64_t block_end(const BlockRef& block) {
  uint64_t end;
  if (__builtin_add_overflow(block.offset, uint64_t{block.stored_len}, &end)) {
    throw StorageError::invariant("text v4 block range overflows");
  }
  return end;
}

// A digest of 0 is refused because raw digests come from nonzero_xxh3_64, so no written block
// carries it.
bool block_within_wire_limits(const BlockRef& block) {
  return block.stored_len >= 1 && block.stored_len <= kBlockStoredMax && block.raw_len >= 1 &&
         block.raw_len <= kBlockRawMax && block.xxh3 != 0;
}

std::string verify_block(std::string_view stored, const BlockRef& block, std::string_view kind) {
  check_returned_length(stored.size(), block.stored_len, kind);
  if (core::crc32(stored) != block.crc32) {
    throw StorageError::invariant(fmt::format("text v4 {} compressed checksum mismatch", kind));
  }
  // Must run before the buffer below is allocated, since this is what bounds raw_len, and with it
  // the allocation, to 512 MiB plus one byte.
  if (!block_within_wire_limits(block)) {
    throw StorageError::invariant("text v4 block reference exceeds wire limits");
  }
  ZSTD_DCtx* const dctx = core::thread_zstd_dctx();
  if (dctx == nullptr) {
    throw StorageError::invariant(
        fmt::format("text v4 {} decoder failed: {}", kind, "cannot allocate a zstd context"));
  }
  // One byte more than declared, so that an overlong frame shows as a length mismatch without
  // growing the buffer.
  std::string raw(uint64_t{block.raw_len} + 1, '\0');
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  ZSTD_outBuffer out{raw.data(), raw.size(), 0};
  // Nonzero means the current frame is unfinished. raw_len is at least 1 here, so the buffer holds
  // two bytes or more and the loop runs at least once.
  size_t ret = 1;
  while (out.pos < out.size) {
    const size_t before_in = in.pos, before_out = out.pos;
    ret = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(ret)) {
      throw StorageError::invariant(
          fmt::format("text v4 {} decode failed: {}", kind, ZSTD_getErrorName(ret)));
    }
    // A finished frame alone is not enough to stop: with input left over, the next round tries to
    // decode it too, so trailing bytes are not silently ignored.
    if (ret == 0 && in.pos == in.size) break;
    if (in.pos == before_in && out.pos == before_out) break;  // no progress: input exhausted
  }
  // Only an unfinished frame with room still left counts as truncated. When the buffer is full the
  // frame was too long instead, and the length check below reports it: with raw_len 5000, a longer
  // frame fills 5001 bytes and is refused as 5001 against 5000.
  if (ret != 0 && out.pos < out.size) {
    throw StorageError::invariant(
        fmt::format("text v4 {} decode failed: {}", kind, "truncated zstd frame"));
  }
  check_returned_length(out.pos, block.raw_len, kind);
  // Drops the spare byte, which would otherwise be hashed and returned with the block.
  raw.resize(block.raw_len);
  if (core::nonzero_xxh3_64(raw) != block.xxh3) {
    throw StorageError::invariant(fmt::format("text v4 {} raw checksum mismatch", kind));
  }
  return raw;
}

std::string read_block(std::string_view object, const BlockRef& block, std::string_view kind) {
  const uint64_t end = block_end(block);
  // Clamping both ends keeps substr from throwing on an offset past the end and leaves the
  // complaint to verify_block. In a 100-byte object, offset 90 with 20 stored bytes cuts out 10
  // bytes and is reported as 10 against 20.
  const uint64_t start = std::min<uint64_t>(block.offset, object.size());
  return verify_block(object.substr(start, std::min<uint64_t>(end, object.size()) - start), block,
                      kind);
}

std::string encode_posting_block(std::span<const Posting> postings) {
  // Sizes the whole block first, so the writes below go through a bare pointer with no bounds
  // checks. The sum has to match the layout exactly: 4 bytes for the count, then 16 + 4 x tf a
  // posting.
  uint64_t size = 4;
  for (const Posting& p : postings) size += posting_raw_bytes(p.positions.size());
  std::string out(size, '\0');
  char* at = out.data();
  put_u32(at, static_cast<uint32_t>(postings.size()));
  at += 4;
  for (const Posting& p : postings) {
    put_u64(at, p.ordinal);
    put_u32(at + 8, p.document_length);
    put_u32(at + 12, static_cast<uint32_t>(p.positions.size()));
    at += 16;
    for (uint32_t pos : p.positions) {
      put_u32(at, pos);
      at += 4;
    }
  }
  return out;
}

std::vector<Posting> decode_posting_block(std::string_view raw) {
  const auto bad = [] {
    return StorageError::invariant("text v4 posting block disagrees with directory");
  };
  if (raw.size() < 4) throw bad();
  const uint32_t n = get_u32(raw.data());
  size_t at = 4;
  std::vector<Posting> out;
  // A posting takes at least 16 bytes, so the input's size limits the reservation however large
  // the claimed n is.
  out.reserve(std::min<uint64_t>(n, raw.size() / 16));
  for (uint32_t i = 0; i < n; ++i) {
    // at never passes raw.size(), so this subtraction cannot wrap; the checks here and on tf keep
    // it that way.
    if (raw.size() - at < 16) throw bad();
    Posting p;
    p.ordinal = get_u64(raw.data() + at);
    p.document_length = get_u32(raw.data() + at + 8);
    const uint32_t tf = get_u32(raw.data() + at + 12);
    at += 16;
    // Dividing the bytes left avoids multiplying an unchecked tf by 4, and it refuses a false tf
    // before positions is resized to it.
    if ((raw.size() - at) / 4 < tf) throw bad();
    p.positions.resize(tf);
    for (uint32_t k = 0; k < tf; ++k) p.positions[k] = get_u32(raw.data() + at + 4 * k);
    at += 4 * static_cast<size_t>(tf);
    out.push_back(std::move(p));
  }
  if (at != raw.size()) throw bad();
  return out;
}

void write_posting_block_ref(BinaryWriter& w, const PostingBlockRef& ref) {
  w.u64(ref.first_ordinal);
  w.u64(ref.last_ordinal);
  w.u32(ref.posting_count);
  w.u32(ref.max_term_frequency);
  w.u32(ref.min_document_length);
  search::wire::write_block_ref(w, ref.block);
}

PostingBlockRef read_posting_block_ref(BinaryReader& r) {
  // The reference's fixed bytes are taken at once, as write_posting_block_ref and the segment
  // wire's block reference lay them out: a dictionary block decodes one per posting block of
  // each of its terms, and one bounds check for all ten fields fails a short input alike.
  return posting_block_ref_at(r.raw(kPostingBlockRefBytes).data());
}

// The offsets mirror write_posting_block_ref: 28 bytes of ordinals and counts, then the 28-byte
// BlockRef from offset 28. Reordering one side without the other would misread stored segments.
PostingBlockRef posting_block_ref_at(const char* at) {
  PostingBlockRef ref;
  ref.first_ordinal = get_u64(at);
  ref.last_ordinal = get_u64(at + 8);
  ref.posting_count = get_u32(at + 16);
  ref.max_term_frequency = get_u32(at + 20);
  ref.min_document_length = get_u32(at + 24);
  ref.block.offset = get_u64(at + 28);
  ref.block.stored_len = get_u32(at + 36);
  ref.block.raw_len = get_u32(at + 40);
  ref.block.crc32 = get_u32(at + 44);
  ref.block.xxh3 = get_u64(at + 48);
  return ref;
}

void write_term_entry(BinaryWriter& w, const TermDirectoryEntry& entry) {
  w.string(entry.term);
  w.i64(entry.df);
  w.u64(entry.live_df);
  w.count(entry.posting_blocks.size());
  for (const PostingBlockRef& ref : entry.posting_blocks) write_posting_block_ref(w, ref);
}

std::string encode_term_entry(const TermDirectoryEntry& entry, std::string_view name) {
  const uint64_t size = term_entry_size(entry);
  if (size > kEntryWireMax) {
    throw StorageError::invariant(fmt::format("{} exceeds its wire limit", name));
  }
  BinaryWriter w;
  w.reserve(size);
  write_term_entry(w, entry);
  return w.take();
}

TermDirectoryEntry read_term_entry(BinaryReader& r) {
  TermDirectoryEntry entry;
  entry.term = std::string(r.string());
  entry.df = r.i64();  // signed on every path: a DeltaRun's df may be negative
  entry.live_df = r.u64();
  const uint64_t count = r.count();
  entry.posting_blocks.reserve(std::min(count, kMaxReservedBlockRefs));
  for (uint64_t i = 0; i < count; ++i) entry.posting_blocks.push_back(read_posting_block_ref(r));
  return entry;
}

TermDirectoryEntry decode_term_entry(std::string_view bytes, std::string_view name) {
  if (bytes.size() > kEntryWireMax) {
    throw StorageError::invariant(fmt::format("{} length is invalid", name));
  }
  // Reader errors are rethrown as StorageError carrying the caller's name for the entry, so
  // callers see one error type; expect_end turns leftover bytes into the same failure.
  try {
    BinaryReader r(bytes);
    TermDirectoryEntry entry = read_term_entry(r);
    r.expect_end();
    return entry;
  } catch (const core::BinaryDecodeError& e) {
    throw StorageError::invariant(fmt::format("{} decode failed: {}", name, e.what()));
  }
}

// Entries are written in the order given, so the strictly ascending terms of the layout are up to
// the caller.
std::string encode_dictionary_block(std::span<const TermDirectoryEntry> entries) {
  uint64_t size = 8;
  for (const TermDirectoryEntry& e : entries) {
    size += term_entry_size(e);
    // Testing after each entry stops at the first one that goes over, before any byte has been
    // written.
    if (size > kEntryWireMax) {
      throw StorageError::invariant("dictionary block exceeds its wire limit");
    }
  }
  BinaryWriter w;
  w.reserve(size);
  w.count(entries.size());
  for (const TermDirectoryEntry& e : entries) write_term_entry(w, e);
  return w.take();
}

std::vector<TermDirectoryEntry> decode_dictionary_block(std::string_view raw) {
  try {
    BinaryReader r(raw);
    const uint64_t count = r.count();
    std::vector<TermDirectoryEntry> out;
    // The smallest entry, with an empty term and no references, is 32 bytes, so raw.size() / 32 is
    // the most entries the input could hold.
    out.reserve(std::min<uint64_t>(count, raw.size() / 32));
    for (uint64_t i = 0; i < count; ++i) out.push_back(read_term_entry(r));
    r.expect_end();
    return out;
  } catch (const core::BinaryDecodeError& e) {
    throw StorageError::invariant(fmt::format("dictionary block decode failed: {}", e.what()));
  }
}

PostingsRegionHasher::PostingsRegionHasher() { stream_.update(kPostingsRegionDomain); }

// Hashes the same 56 bytes the reference has on the wire. The stream depends on order, so a writer
// and a checker must add references in the same sequence.
void PostingsRegionHasher::add(const PostingBlockRef& ref) {
  BinaryWriter w;
  w.reserve(kPostingBlockRefBytes);
  write_posting_block_ref(w, ref);
  stream_.update(w.data());
}

uint64_t PostingsRegionHasher::digest() const {
  const uint64_t d = stream_.digest();
  // Maps 0 to 1, which keeps 0 free from ever being a real digest.
  return d == 0 ? 1 : d;
}

// Serializes the inputs into one buffer and hashes it. The order and width of these writes are
// part of the digest, so changing either makes stored digests stop matching.
uint64_t content_digest(const search::SearchVersionTableRef& version_table,
                        int64_t base_document_count, int64_t base_total_length,
                        const search::RegionRef& document_table,
                        const search::RegionRef& postings_region,
                        const std::vector<search::DictionaryDirectoryEntry>& sparse_dictionary,
                        const std::vector<search::FilterPropertyRef>& filter_directory) {
  BinaryWriter w;
  w.string(kContentDomain);
  w.u16(4);
  search::wire::write_version_table_ref(w, version_table);
  w.i64(base_document_count);
  w.i64(base_total_length);
  // Both regions go through the same four writes, document table first; their position is all that
  // tells them apart in the hash.
  for (const search::RegionRef* ref : {&document_table, &postings_region}) {
    w.u64(ref->offset);
    w.u64(ref->length);
    w.u64(ref->count);
    w.u64(ref->checksum);
  }
  search::wire::write_dictionary_directory(w, sparse_dictionary);
  search::wire::write_filter_properties(w, filter_directory);
  if (w.data().empty() || w.data().size() > kContentDigestMax) {
    throw StorageError::invariant("text v4 content digest exceeds its wire limit");
  }
  return core::nonzero_xxh3_64(w.data());
}

}  // namespace zelkra::storage::text_v4
