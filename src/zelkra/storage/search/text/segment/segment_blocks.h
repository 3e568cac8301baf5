// The pieces of a text v4 segment object ("ZELKFT04"). All integers little-endian; the
// compact binary encoding is core/codec/binary_codec.h.
//
//   object          "ZELKFT04" | version table | document table (40 x N) | posting blocks
//                   | dictionary blocks | filter posting blocks | footer | trailer
//   trailer         "ZFT4END!" | u64 footer length | u32 crc32(footer)
//   DocumentRecord  16 node_id | u64 lsn | u64 payload_fingerprint | u32 document_length
//                   | u32 reserved = 0                                            (40 bytes)
//   stored block    one zstd frame; BlockRef = u64 offset | u32 stored | u32 raw | u32 crc32
//                   (stored bytes) | u64 nonzero xxh3 (raw bytes)
//   posting block   u32 n | n x (u64 ordinal | u32 document_length | u32 tf | tf x u32 position)
//   PostingBlockRef u64 first_ordinal | u64 last_ordinal | u32 posting_count
//                   | u32 max_term_frequency | u32 min_document_length | BlockRef    (56 bytes)
//   TermDirectoryEntry  string term | i64 df | u64 live_df | seq PostingBlockRef
//   dictionary block    seq TermDirectoryEntry (strictly ascending terms)
//
// df is signed on every path: a DeltaRun stores the change it makes to a term's document
// frequency, which is negative when it removes documents. live_df is the postings it stores.
//
// These bytes are stored in every text v4 segment: never change their meaning.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/search/lsm/segment_wire.h"

namespace zelkra::storage {
class SpoolTempFile;
}

namespace zelkra::storage::text_v4 {

using search::BlockRef;

inline constexpr std::string_view kMagic = "ZELKFT04";
inline constexpr std::string_view kTrailerMagic = "ZFT4END!";
inline constexpr uint64_t kTrailerBytes = 20;
inline constexpr uint64_t kDocumentRecordBytes = 40;
inline constexpr uint64_t kPostingBlockRefBytes = 56;
inline constexpr uint64_t kBlockRawMax = 536'870'912;
inline constexpr uint64_t kBlockStoredMax = 268'435'456;
inline constexpr uint64_t kEntryWireMax = 536'870'912;
inline constexpr uint64_t kContentDigestMax = 134'217'728;
inline constexpr std::string_view kPostingsRegionDomain = "Zelkra/TextV4PostingsRegion/v1";
inline constexpr std::string_view kContentDomain = "Zelkra/TextV4Content/v1";

struct DocumentRecord {
  core::NodeId node_id;
  uint64_t lsn = 0;
  uint64_t payload_fingerprint = 0;
  uint32_t document_length = 0;
  friend bool operator==(const DocumentRecord&, const DocumentRecord&) = default;
};

std::array<char, kDocumentRecordBytes> encode_document_record(const DocumentRecord& record);
// Invariant "text v4 document record is malformed" (wrong size or reserved field not 0), then
// "text v4 document record uses LSN zero".
DocumentRecord decode_document_record(std::string_view bytes);

// Appends `raw` as one zstd frame at `out`'s current position. Invariant "text v4 {} raw
// length is invalid", "text v4 {} compression failed: {}", "text v4 {} compressed length is
// invalid" with the kind ("posting block", "dictionary block", "filter posting block").
BlockRef write_block(SpoolTempFile& out, std::string_view raw, int zstd_level,
                     std::string_view kind);

// The raw bytes of a block from its fetched stored bytes, checked in this order: fetched length,
// CRC-32 of the stored bytes, wire limits, decompression into exactly raw_len bytes (reading at
// most one byte more), decompressed length, raw digest. `kind` names the block in messages
// ("posting block", "dictionary block", "filter posting block").
std::string verify_block(std::string_view stored, const BlockRef& block, std::string_view kind);

// "text v4 {} range returned {} bytes, expected {}" unless the lengths agree.
void check_returned_length(uint64_t actual, uint64_t expected, std::string_view kind);

// offset + stored_len, or "text v4 block range overflows".
uint64_t block_end(const BlockRef& block);
// Whether a reference meets the wire limits (lengths, digest not 0).
bool block_within_wire_limits(const BlockRef& block);

// The raw bytes of a block of a whole object in memory: its range cut out (a range past the
// object's end gives fewer bytes), then verify_block.
std::string read_block(std::string_view object, const BlockRef& block, std::string_view kind);

struct Posting {
  uint64_t ordinal = 0;
  uint32_t document_length = 0;
  std::vector<uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// a + b, stopping at the u64 maximum (the build's size estimates saturate).
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Raw size of a posting in a block: 16 + 4 x tf.
inline uint64_t posting_raw_bytes(uint64_t tf) { return 16 + 4 * tf; }
std::string encode_posting_block(std::span<const Posting> postings);
// Invariant "text v4 posting block disagrees with directory" when the bytes are not a block.
std::vector<Posting> decode_posting_block(std::string_view raw);

struct PostingBlockRef {
  uint64_t first_ordinal = 0;
  uint64_t last_ordinal = 0;
  uint32_t posting_count = 0;
  uint32_t max_term_frequency = 0;
  uint32_t min_document_length = 0;
  BlockRef block;
  friend bool operator==(const PostingBlockRef&, const PostingBlockRef&) = default;
};

void write_posting_block_ref(core::BinaryWriter& w, const PostingBlockRef& ref);
PostingBlockRef read_posting_block_ref(core::BinaryReader& r);
// The reference laid out in the kPostingBlockRefBytes bytes at `at`, which the caller checked.
PostingBlockRef posting_block_ref_at(const char* at);

struct TermDirectoryEntry {
  std::string term;
  int64_t df = 0;
  uint64_t live_df = 0;
  std::vector<PostingBlockRef> posting_blocks;
  friend bool operator==(const TermDirectoryEntry&, const TermDirectoryEntry&) = default;
};

// The entry's compact binary; Invariant "{} exceeds its wire limit" with `name` above 512 MiB.
std::string encode_term_entry(const TermDirectoryEntry& entry, std::string_view name);
void write_term_entry(core::BinaryWriter& w, const TermDirectoryEntry& entry);
// Reserves room for at most 16,384 posting block references before reading them.
TermDirectoryEntry read_term_entry(core::BinaryReader& r);
// One whole entry: Invariant "{} length is invalid" above 512 MiB, "{} decode failed: {}" for a
// malformed entry or bytes left over.
TermDirectoryEntry decode_term_entry(std::string_view bytes, std::string_view name);

// A dictionary block's raw bytes and back ("dictionary block" in the messages).
std::string encode_dictionary_block(std::span<const TermDirectoryEntry> entries);
std::vector<TermDirectoryEntry> decode_dictionary_block(std::string_view raw);

// Streaming digest of the postings region: the domain, then each reference's 56 bytes.
class PostingsRegionHasher {
 public:
  PostingsRegionHasher();
  void add(const PostingBlockRef& ref);
  uint64_t digest() const;  // never 0

 private:
  core::Xxh3Stream stream_;
};

// The segment's content digest over its footer references (Invariant "text v4 content digest
// encode failed: {}" / "text v4 content digest exceeds its wire limit").
uint64_t content_digest(const search::SearchVersionTableRef& version_table,
                        int64_t base_document_count, int64_t base_total_length,
                        const search::RegionRef& document_table,
                        const search::RegionRef& postings_region,
                        const std::vector<search::DictionaryDirectoryEntry>& sparse_dictionary,
                        const std::vector<search::FilterPropertyRef>& filter_directory);

}  // namespace zelkra::storage::text_v4
