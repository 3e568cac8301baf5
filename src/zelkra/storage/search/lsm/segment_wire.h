// The wire layer of Search-LSM segments (text v4 "ZELKFT04", vector v6 "ZELKVG06"): the records
// their footers hold, in the compact binary encoding of core/codec/binary_codec.h, with the
// encoders the builders use and the element readers every footer decoder is built from.
//
//   SearchSegmentWireBinding  u16 binding_version | uuid generation_id | string index_name
//                             | string catalog_signature | SearchSegmentRefWire segment
//                             | SearchVersionTableRef version_table
//   SearchSegmentRefWire      uuid sst_id | u32 role (base, delta) | u32 format (unknown,
//                             vector_v5_base, vector_v6, text_v3_base, text_v4) | u32 payload
//                             (complete, shadow_only) | seq (u64 start, u64 end) event_ranges
//                             | u64 min_lsn, max_lsn, mutation_count, live_payload_count,
//                             suppress_count, content_xxh3 | seq string complete_filter_properties
//                             | stats | u64 equal_lsn_conflict_count
//   stats                     u32 0 unknown | 1 vector: count live_count | 2 text: count
//                             doc_count, count total_len, u64 term_df_violation_count
//   count                     u32 0 absolute + u64 | u32 1 delta + i64
//   SearchVersionTableRef     u64 table_offset, table_length, record_count, live_count,
//                             suppress_count | u32 page_count | 16 first_node_id
//                             | 16 last_node_id | u64 min_lsn, max_lsn, content_checksum (100)
//   BlockRef                  u64 offset | u32 stored_len | u32 raw_len | u32 crc32 | u64 xxh3
//   FilterValue               u32 0 bool | 1 i64 | 2 f64 bits | 3 string | 4 bytes | 5 u32 day
//                             | 6 i64 micros
//   FilterValueRef            FilterValue | u64 cardinality | u32 posting (sparse, dense)
//                             | BlockRef
//   FilterPropertyRef         string property | u64 row_count | seq FilterValueRef
//   VectorPageRef             u64 first_row | u32 row_count | 16 first | 16 last | u64 min_lsn
//                             | u64 max_lsn | BlockRef (88 bytes)
//   DictionaryDirectoryEntry  string first_term | string last_term | u32 term_count | BlockRef
//   RegionRef                 u64 offset | u64 length | u64 count | u64 checksum
//   text v4 Footer            u16 footer_version | binding | i64 base_doc_count
//                             | i64 base_total_len | RegionRef document_table
//                             | RegionRef postings_region | seq DictionaryDirectoryEntry
//                             | seq FilterPropertyRef
//
// These bytes are stored in every Search-LSM segment and hashed by its content digest: never
// change their meaning. Decoders check the form only (lengths, variant indexes, UTF-8, UUID
// lengths); what the values must agree with is the footer validation's task.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/storage/search/lsm/version_table_format.h"

namespace zelkra::storage {
class SpoolTempFile;
}

namespace zelkra::storage::search {

// The wire form of catalog::SearchSegmentRef is that record itself, field for field.
using SearchSegmentRefWire = catalog::SearchSegmentRef;

struct SearchSegmentWireBinding {
  uint16_t binding_version = 1;
  core::Uuid generation_id;
  std::string index_name;
  std::string catalog_signature;
  SearchSegmentRefWire segment;
  SearchVersionTableRef version_table;
  friend bool operator==(const SearchSegmentWireBinding&,
                         const SearchSegmentWireBinding&) = default;
};

struct BlockRef {
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  uint32_t raw_len = 0;
  uint32_t crc32 = 0;
  uint64_t xxh3 = 0;
  friend bool operator==(const BlockRef&, const BlockRef&) = default;
};

// One native-filter value. Values of one index order by kind, then within a kind: bool false
// first; I64, Date and DateTime signed; F64 by the unsigned bits (-0.0 stored as +0.0); Str and
// Bytes bytewise, a prefix first.
struct FilterValue {
  enum class Kind : uint32_t { Bool, I64, F64, Str, Bytes, Date, DateTime };
  Kind kind = Kind::Bool;
  uint64_t bits = 0;  // bool 0/1, i64, f64 bits, u32 day, i64 micros
  std::string bytes;  // Str, Bytes

  static FilterValue boolean(bool v) { return {Kind::Bool, v ? 1u : 0u, {}}; }
  static FilterValue i64(int64_t v) { return {Kind::I64, static_cast<uint64_t>(v), {}}; }
  // Finite values only; -0.0 becomes +0.0.
  static FilterValue f64(double v);
  static FilterValue str(std::string v) { return {Kind::Str, 0, std::move(v)}; }
  static FilterValue byte_string(std::string v) { return {Kind::Bytes, 0, std::move(v)}; }
  static FilterValue date(int32_t day) { return {Kind::Date, static_cast<uint32_t>(day), {}}; }
  static FilterValue date_time(int64_t micros) {
    return {Kind::DateTime, static_cast<uint64_t>(micros), {}};
  }

  friend bool operator==(const FilterValue&, const FilterValue&) = default;
  friend std::strong_ordering operator<=>(const FilterValue& a, const FilterValue& b);
};

enum class PostingKind : uint32_t { Sparse, Dense };

struct FilterValueRef {
  FilterValue value;
  uint64_t cardinality = 0;
  PostingKind posting_kind = PostingKind::Sparse;
  BlockRef block;
  friend bool operator==(const FilterValueRef&, const FilterValueRef&) = default;
};

struct FilterPropertyRef {
  std::string property;
  uint64_t row_count = 0;
  std::vector<FilterValueRef> values;
  friend bool operator==(const FilterPropertyRef&, const FilterPropertyRef&) = default;
};

struct VectorPageRef {
  uint64_t first_row = 0;
  uint32_t row_count = 0;
  core::NodeId first_node_id;
  core::NodeId last_node_id;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  BlockRef block;
  friend bool operator==(const VectorPageRef&, const VectorPageRef&) = default;
};

struct DictionaryDirectoryEntry {
  std::string first_term;
  std::string last_term;
  uint32_t term_count = 0;
  BlockRef block;
  friend bool operator==(const DictionaryDirectoryEntry&,
                         const DictionaryDirectoryEntry&) = default;
};

struct RegionRef {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t count = 0;
  uint64_t checksum = 0;
  friend bool operator==(const RegionRef&, const RegionRef&) = default;
};

namespace text_v4 {

inline constexpr uint64_t kFooterMaxBytes = 128ull << 20;

struct Footer {
  uint16_t footer_version = 1;
  SearchSegmentWireBinding binding;
  int64_t base_doc_count = 0;
  int64_t base_total_len = 0;
  RegionRef document_table;
  RegionRef postings_region;
  std::vector<DictionaryDirectoryEntry> dictionary;
  std::vector<FilterPropertyRef> filters;
  friend bool operator==(const Footer&, const Footer&) = default;
};

// The footer's bytes; Invariant "text v4 footer encode failed: {}" when they would pass
// 128 MiB.
std::string encode_footer(const Footer& footer);

// The footer bytes that precede the trailer. Invariant "text v4 footer length is invalid" for
// 0 or more than 128 MiB; any decoding failure is Invariant "text v4 footer decode failed: {}"
// with the decoder's detail.
Footer decode_footer(std::string_view bytes);

}  // namespace text_v4

// Element readers and writers: each reads or writes the next field of an enclosing record.
// Readers throw core::BinaryDecodeError with the detail text; sequences reserve at most 1 MiB
// of elements ahead of reading them.
namespace wire {

uint8_t read_u8(core::BinaryReader& r);
uint64_t read_u64_element(core::BinaryReader& r);
core::NodeId read_array16(core::BinaryReader& r);
core::Uuid read_uuid(core::BinaryReader& r);
std::vector<std::string> read_string_seq(core::BinaryReader& r);
std::vector<catalog::SearchEventRange> read_event_ranges(core::BinaryReader& r);
catalog::SearchSegmentStats read_segment_stats(core::BinaryReader& r);
FilterValue read_filter_value(core::BinaryReader& r);
BlockRef read_block_ref(core::BinaryReader& r);
std::vector<FilterPropertyRef> read_filter_properties(core::BinaryReader& r);
std::vector<DictionaryDirectoryEntry> read_dictionary_directory(core::BinaryReader& r);
std::vector<VectorPageRef> read_vector_page_refs(core::BinaryReader& r);
SearchVersionTableRef read_version_table_ref(core::BinaryReader& r);
SearchSegmentRefWire read_segment_ref(core::BinaryReader& r);
SearchSegmentWireBinding read_wire_binding(core::BinaryReader& r);
RegionRef read_region_ref(core::BinaryReader& r);

void write_segment_stats(core::BinaryWriter& w, const catalog::SearchSegmentStats& stats);
void write_filter_value(core::BinaryWriter& w, const FilterValue& value);
void write_block_ref(core::BinaryWriter& w, const BlockRef& block);
void write_filter_properties(core::BinaryWriter& w, const std::vector<FilterPropertyRef>& list);
void write_dictionary_directory(core::BinaryWriter& w,
                                const std::vector<DictionaryDirectoryEntry>& list);
void write_vector_page_refs(core::BinaryWriter& w, const std::vector<VectorPageRef>& list);
void write_version_table_ref(core::BinaryWriter& w, const SearchVersionTableRef& ref);
void write_segment_ref(core::BinaryWriter& w, const SearchSegmentRefWire& segment);
void write_wire_binding(core::BinaryWriter& w, const SearchSegmentWireBinding& binding);
void write_region_ref(core::BinaryWriter& w, const RegionRef& region);

// Encoded sizes, for the size pass that runs before an encoder allocates.
uint64_t filter_value_size(const FilterValue& value);
uint64_t filter_properties_size(const std::vector<FilterPropertyRef>& list);
uint64_t dictionary_directory_size(const std::vector<DictionaryDirectoryEntry>& list);
uint64_t segment_ref_size(const SearchSegmentRefWire& segment);
uint64_t wire_binding_size(const SearchSegmentWireBinding& binding);

inline constexpr uint64_t kBlockRefBytes = 28;
inline constexpr uint64_t kVersionTableRefBytes = 100;
inline constexpr uint64_t kVectorPageRefBytes = 88;
inline constexpr uint64_t kRegionRefBytes = 32;

}  // namespace wire
// Writing one stored block of a search segment (text v4 and vector v6): the raw bytes as one
// zstd frame at the output's current position, and the reference its readers check it by.
struct SegmentBlockLimits {
  uint64_t raw_max = 0;
  uint64_t stored_max = 0;
};

// Invariant "{format} {kind} raw length is invalid", "{format} {kind} compression failed: {}",
// "{format} {kind} compressed length is invalid". One compression context per thread is reused.
BlockRef write_segment_block(SpoolTempFile& out, std::string_view raw, int zstd_level,
                             std::string_view format, std::string_view kind,
                             SegmentBlockLimits limits);

}  // namespace zelkra::storage::search
