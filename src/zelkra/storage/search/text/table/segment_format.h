// Text v3 segments ("ZELKFT03"), the legacy full-text base: the object layout, its records and
// the checks every reader makes. All integers little-endian; the footer and dictionary blocks in
// the compact binary encoding.
//
//   "ZELKFT03" | document table (20 bytes per document) | posting blocks | dictionary blocks
//   | footer | trailer: u64 footer length, "ZFT3END!", u32 crc32(footer)
//
//   document record   16-byte NodeId | u32 token count                       (strictly ascending)
//   footer            u16 version 3 | u32 documents | u64 total tokens | u64 table offset (8)
//                     | u64 table length | u64 terms | 16 min NodeId | 16 max NodeId
//                     | seq directory entry
//   directory entry   string first term | string last term | block ref      (one per dict block)
//   block ref         u64 offset | u32 stored length | u32 raw length | u32 crc32(stored)
//   dictionary block  seq dictionary entry (1 to 128), one zstd frame
//   dictionary entry  string term | u32 document frequency | seq posting block ref
//   posting block ref block ref | u32 first ordinal | u32 last ordinal | u32 max tf | u32 min len
//   posting block     varint count (1 to 256), then per posting: varint ordinal delta (the first
//                     absolute), tf, document length, position count (= tf), tf position deltas
//
// Every failure is StorageError::Invariant with a text naming the failing check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage {
class RangeSource;
}

namespace zelkra::storage::text_v3 {

inline constexpr std::string_view kMagic = "ZELKFT03";
inline constexpr std::string_view kEndMagic = "ZFT3END!";
inline constexpr uint64_t kTrailerBytes = 20;
inline constexpr uint64_t kMinObjectBytes = 28;
inline constexpr uint64_t kDocumentRecordBytes = 20;
inline constexpr uint64_t kFooterMax = 67'108'864;
inline constexpr uint64_t kStoredBlockMax = 67'108'864;
inline constexpr uint64_t kRawBlockMax = 268'435'456;
inline constexpr uint32_t kPostingsPerBlock = 256;
inline constexpr size_t kTermsPerDictionaryBlock = 128;
inline constexpr uint64_t kBlockRefBytes = 20;
inline constexpr uint64_t kPostingBlockRefBytes = 36;
inline constexpr int kZstdLevel = 3;
inline constexpr uint64_t kU64Max = UINT64_MAX;
inline constexpr uint32_t kU32Max = UINT32_MAX;

// Throws StorageError::Invariant with `message`, the failure of every text v3 check.
[[noreturn]] void fail_invariant(std::string message);

struct DocumentRecord {
  core::NodeId node_id;
  uint32_t token_count = 0;
};

struct BlockRef {
  uint64_t offset = 0;
  uint32_t stored_length = 0;
  uint32_t raw_length = 0;
  uint32_t crc32 = 0;
  bool operator==(const BlockRef&) const = default;
};

struct DirectoryEntry {
  std::string first_term;
  std::string last_term;
  BlockRef block;
  bool operator==(const DirectoryEntry&) const = default;
};

struct PostingBlockRef {
  BlockRef block;
  uint32_t first_ordinal = 0;
  uint32_t last_ordinal = 0;
  uint32_t max_term_frequency = 0;
  uint32_t min_document_length = 0;
  bool operator==(const PostingBlockRef&) const = default;
};

struct DictionaryEntry {
  std::string term;
  uint32_t document_frequency = 0;
  std::vector<PostingBlockRef> posting_blocks;
  bool operator==(const DictionaryEntry&) const = default;
};

struct Footer {
  uint16_t version = 3;
  uint32_t document_count = 0;
  uint64_t total_tokens = 0;
  uint64_t document_table_offset = 8;
  uint64_t document_table_length = 0;
  uint64_t term_count = 0;
  core::NodeId min_node_id;
  core::NodeId max_node_id;
  std::vector<DirectoryEntry> dictionary;
};

struct Posting {
  std::vector<uint32_t> positions;
  uint32_t ordinal = 0;
  uint32_t term_frequency = 0;
  uint32_t document_length = 0;
  bool operator==(const Posting&) const = default;
};

// ---- encodings shared by the writer and the reader ----

void append_varint(std::string& out, uint64_t value);
// LEB128 at `cursor` (advanced): "text v3 varint is truncated", "... is too long", "... overflows
// u64". Non-minimal encodings are accepted.
uint64_t read_varint(std::string_view bytes, size_t& cursor);

void encode_block_ref(core::BinaryWriter& w, const BlockRef& ref);
void encode_posting_block_ref(core::BinaryWriter& w, const PostingBlockRef& ref);
void encode_directory_entry(core::BinaryWriter& w, const DirectoryEntry& entry);
void encode_dictionary_entry(core::BinaryWriter& w, const DictionaryEntry& entry);
BlockRef decode_block_ref(core::BinaryReader& r);
PostingBlockRef decode_posting_block_ref(core::BinaryReader& r);
// The footer without its directory, which the builder streams from its spool.
void encode_footer_head(core::BinaryWriter& w, const Footer& footer);

// ---- reading ----

// The trailer's footer length and checksum.
std::pair<uint64_t, uint32_t> parse_trailer(std::string_view trailer);
void check_returned_length(uint64_t actual, uint64_t expected, std::string_view kind);
Footer decode_footer(std::string_view bytes);
std::vector<DirectoryEntry> read_directory(core::BinaryReader& r);
void validate_layout(const Footer& footer, uint64_t footer_start);
void check_block_range(const BlockRef& ref, uint64_t footer_start, std::string_view kind);
// Verifies fetched stored bytes and returns the raw bytes.
std::string read_block(std::string_view stored, const BlockRef& ref, std::string_view kind);
std::string read_dictionary_block(std::string_view object, const BlockRef& ref,
                                  uint64_t footer_start, std::string_view kind);
// (whether the entry may hold `term`, index of the first entry whose last term is >= term).
std::pair<bool, size_t> find_dictionary_block(std::span<const DirectoryEntry> dictionary,
                                              std::string_view term);
std::vector<DictionaryEntry> decode_dictionary_block(std::string_view raw);
void check_dictionary_block(std::span<const DictionaryEntry> entries, const DirectoryEntry& dir,
                            uint32_t document_count, uint64_t footer_start);
std::vector<Posting> decode_posting_block(std::string_view raw, uint32_t document_count);
void check_posting_block_metadata(std::span<const Posting> postings, const PostingBlockRef& ref);
bool postings_out_of_order(std::span<const Posting> postings);
std::vector<uint32_t> read_u32_list(core::BinaryReader& r);
void sort_node_ids(std::vector<core::NodeId>& ids);
// Score descending; equal or incomparable scores by NodeId ascending.
void sort_scored_hits_partial(std::vector<std::pair<core::NodeId, double>>& hits);

// A term of a search plan: copies of its dictionary entry's term, blocks and frequency.
struct PlannedTerm {
  std::string term;
  std::vector<PostingBlockRef> blocks;
  uint32_t doc_freq = 0;
};
// Working memory a posting search over `terms` reserves: with `k` 320 bytes per wanted hit, else
// up to `result_byte_limit` for the hits. Saturates; reads nothing.
uint64_t posting_workspace_estimate(std::span<const PlannedTerm> terms, uint32_t document_count,
                                    std::optional<uint64_t> k, uint64_t result_byte_limit);

// ---- an opened segment ----

// A validated text v3 segment: its footer and where it starts. Blocks are read on demand from
// the range source, or from `object` when the whole object is held in memory.
class Segment {
 public:
  // Opens through ranged reads: the magic and the trailer in one batched read, then the footer.
  static Segment open(RangeSource& source, uint64_t object_length);
  // Opens an object held whole in memory (which must outlive the segment).
  static Segment open_bytes(std::string_view object);

  const Footer& footer() const { return footer_; }
  // The range source of a segment opened through ranged reads; null for one held in memory.
  RangeSource* source() const { return source_; }
  uint64_t footer_start() const { return footer_start_; }

  // The document table, checked strictly ascending by NodeId.
  std::vector<DocumentRecord> documents() const;
  // The term's dictionary entry, checked; none when the segment lacks the term.
  std::optional<DictionaryEntry> find_term(std::string_view term) const;
  // Every posting of a term's entry, each block checked against its reference and the
  // document table's lengths.
  std::vector<Posting> postings(const DictionaryEntry& entry,
                                std::span<const DocumentRecord> documents) const;
  // Every dictionary entry, in term order; the decoded count must equal the footer's.
  std::vector<DictionaryEntry> all_terms() const;

 private:
  Segment(Footer footer, uint64_t footer_start, RangeSource* source, std::string_view object)
      : footer_(std::move(footer)), footer_start_(footer_start), source_(source), object_(object) {}
  std::string fetch(uint64_t start, uint64_t end, std::string_view kind) const;
  std::vector<DictionaryEntry> dictionary_block(size_t index) const;

  Footer footer_;
  uint64_t footer_start_ = 0;
  RangeSource* source_ = nullptr;
  std::string_view object_;
};

}  // namespace zelkra::storage::text_v3
