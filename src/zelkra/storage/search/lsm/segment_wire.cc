/*
 * Turns the records of a search segment's footer into bytes and back, and writes the compressed
 * blocks that such records point to. Record readers and writers visit the fields in the same
 * order, and larger records are built from smaller ones; the bytes carry no field names, so the
 * order of statements is the format. The size functions repeat that layout so that a footer can be
 * refused before its buffer is reserved. Writing a block yields the reference that a caller can
 * then place in a footer.
 */
#include "zelkra/storage/search/lsm/segment_wire.h"

#include <fmt/format.h>
#include <zstd.h>

#include <bit>
#include <cstring>
#include <memory>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/spool_temp_file.h"

namespace zelkra::storage::search {
namespace {

using core::BinaryReader;
using core::BinaryWriter;
using core::StorageError;

// Decoded element sizes that cap a sequence's reservation at 1 MiB of elements.
constexpr size_t kStringSlot = 24;
constexpr size_t kRangeSlot = 16;
constexpr size_t kDictionarySlot = 88;
constexpr size_t kFilterPropertySlot = 56;
constexpr size_t kFilterValueSlot = 80;
// This is the decoded size, not the 88 bytes on the wire: 1 MiB / 96 lets at most 10922 entries be
// reserved up front, whatever count the input claims.
constexpr size_t kPageRefSlot = 96;

core::NodeId node_of(const std::array<uint8_t, 16>& bytes) { return core::NodeId{bytes}; }

// The tag picks the meaning of the eight bytes after it: 0 for an unsigned total, 1 for a signed
// change. Either form takes 12 bytes, which segment_ref_size relies on.
catalog::SearchStatValue read_stat_count(BinaryReader& r) {
  if (r.variant(2) == 0) return catalog::SearchStatValue::absolute(r.u64());
  return catalog::SearchStatValue::delta(r.i64());
}

void write_stat_count(BinaryWriter& w, const catalog::SearchStatValue& v) {
  if (const auto* absolute = std::get_if<uint64_t>(&v.value)) {
    w.variant(0);
    w.u64(*absolute);
  } else {
    w.variant(1);
    w.i64(std::get<int64_t>(v.value));
  }
}

uint64_t string_size(std::string_view s) { return 8 + s.size(); }

}  // namespace

// Equality and order work on the stored bits, where the two zeros differ although == calls them
// equal; folding them keeps zero a single value.
FilterValue FilterValue::f64(double v) {
  if (v == 0.0) v = 0.0;  // -0.0 is stored as +0.0
  return {Kind::F64, std::bit_cast<uint64_t>(v), {}};
}

std::strong_ordering operator<=>(const FilterValue& a, const FilterValue& b) {
  if (a.kind != b.kind) return a.kind <=> b.kind;
  switch (a.kind) {
    case FilterValue::Kind::I64:
    case FilterValue::Kind::DateTime:
      return static_cast<int64_t>(a.bits) <=> static_cast<int64_t>(b.bits);
    // A day is held zero-extended in the 64 bits, so day -1 is 4294967295 there; narrowing to 32
    // bits before the signed comparison makes it -1 again and places it before day 0.
    case FilterValue::Kind::Date:
      return static_cast<int32_t>(static_cast<uint32_t>(a.bits)) <=>
             static_cast<int32_t>(static_cast<uint32_t>(b.bits));
    case FilterValue::Kind::Str:
    case FilterValue::Kind::Bytes:
      return a.bytes <=> b.bytes;
    // Bool and F64 land here. The sign is the top bit of a double, so -1.0 sorts after 1.0 and
    // -2.0 after -1.0: F64 order is not numeric order, and a numeric range that crosses zero is
    // not one contiguous run.
    default:
      return a.bits <=> b.bits;
  }
}

namespace wire {

uint8_t read_u8(BinaryReader& r) { return r.u8(); }
uint64_t read_u64_element(BinaryReader& r) { return r.u64(); }
core::NodeId read_array16(BinaryReader& r) { return node_of(r.array16()); }
// The size functions count a UUID as 24 bytes, eight more than the bare 16 of a node id, so the
// two readers are not interchangeable.
core::Uuid read_uuid(BinaryReader& r) { return core::Uuid{r.uuid()}; }

std::vector<std::string> read_string_seq(BinaryReader& r) {
  return r.sequence(kStringSlot, [](BinaryReader& e) { return std::string(e.string()); });
}

std::vector<catalog::SearchEventRange> read_event_ranges(BinaryReader& r) {
  return r.sequence(kRangeSlot, [](BinaryReader& e) {
    const uint64_t start = e.u64();
    return catalog::SearchEventRange{start, e.u64()};
  });
}

catalog::SearchSegmentStats read_segment_stats(BinaryReader& r) {
  switch (r.variant(3)) {
    case 0:
      return {catalog::SearchSegmentStats::Unknown{}};
    case 1:
      return {catalog::SearchSegmentStats::Vector{read_stat_count(r)}};
    default: {
      catalog::TextSegmentStats text;
      text.doc_count = read_stat_count(r);
      text.total_len = read_stat_count(r);
      text.term_df_violation_count = r.u64();
      return {text};
    }
  }
}

FilterValue read_filter_value(BinaryReader& r) {
  FilterValue v;
  // The enumerator values are the wire tags and 7 is the number of kinds: a new kind must be
  // appended at the end and this bound raised with it.
  v.kind = static_cast<FilterValue::Kind>(r.variant(7));
  switch (v.kind) {
    case FilterValue::Kind::Bool:
      v.bits = r.boolean() ? 1 : 0;
      break;
    case FilterValue::Kind::Str:
      v.bytes = std::string(r.string());
      break;
    case FilterValue::Kind::Bytes:
      v.bytes = std::string(r.bytes());
      break;
    case FilterValue::Kind::Date:
      v.bits = r.u32();
      break;
    default:
      v.bits = r.u64();
  }
  return v;
}

BlockRef read_block_ref(BinaryReader& r) {
  BlockRef b;
  b.offset = r.u64();
  b.stored_len = r.u32();
  b.raw_len = r.u32();
  b.crc32 = r.u32();
  b.xxh3 = r.u64();
  return b;
}

std::vector<FilterPropertyRef> read_filter_properties(BinaryReader& r) {
  return r.sequence(kFilterPropertySlot, [](BinaryReader& e) {
    FilterPropertyRef p;
    p.property = std::string(e.string());
    p.row_count = e.u64();
    p.values = e.sequence(kFilterValueSlot, [](BinaryReader& f) {
      FilterValueRef v;
      v.value = read_filter_value(f);
      v.cardinality = f.u64();
      v.posting_kind = static_cast<PostingKind>(f.variant(2));
      v.block = read_block_ref(f);
      return v;
    });
    return p;
  });
}

std::vector<DictionaryDirectoryEntry> read_dictionary_directory(BinaryReader& r) {
  return r.sequence(kDictionarySlot, [](BinaryReader& f) {
    DictionaryDirectoryEntry e;
    e.first_term = std::string(f.string());
    e.last_term = std::string(f.string());
    e.term_count = f.u32();
    e.block = read_block_ref(f);
    return e;
  });
}

std::vector<VectorPageRef> read_vector_page_refs(BinaryReader& r) {
  return r.sequence(kPageRefSlot, [](BinaryReader& e) {
    VectorPageRef p;
    p.first_row = e.u64();
    p.row_count = e.u32();
    p.first_node_id = read_array16(e);
    p.last_node_id = read_array16(e);
    p.min_lsn = e.u64();
    p.max_lsn = e.u64();
    p.block = read_block_ref(e);
    return p;
  });
}

SearchVersionTableRef read_version_table_ref(BinaryReader& r) {
  SearchVersionTableRef t;
  t.table_offset = r.u64();
  t.table_length = r.u64();
  t.record_count = r.u64();
  t.live_count = r.u64();
  t.suppress_count = r.u64();
  t.page_count = r.u32();
  t.first_node_id = read_array16(r);
  t.last_node_id = read_array16(r);
  t.min_lsn = r.u64();
  t.max_lsn = r.u64();
  t.content_checksum = r.u64();
  return t;
}

SearchSegmentRefWire read_segment_ref(BinaryReader& r) {
  SearchSegmentRefWire s;
  s.sst_id = read_uuid(r);
  s.role = static_cast<catalog::SearchSegmentRole>(r.variant(2));
  // The bounds 2, 5 and 2 are the numbers of roles, formats and payloads; an index beyond them is
  // a decode error, so the casts yield only declared enumerators.
  s.format = static_cast<catalog::SearchSegmentFormat>(r.variant(5));
  s.payload = static_cast<catalog::SearchSegmentPayload>(r.variant(2));
  s.event_ranges = read_event_ranges(r);
  s.min_lsn = r.u64();
  s.max_lsn = r.u64();
  s.mutation_count = r.u64();
  s.live_payload_count = r.u64();
  s.suppress_count = r.u64();
  s.content_xxh3 = r.u64();
  s.complete_filter_properties = read_string_seq(r);
  s.stats = read_segment_stats(r);
  s.equal_lsn_conflict_count = r.u64();
  return s;
}

SearchSegmentWireBinding read_wire_binding(BinaryReader& r) {
  SearchSegmentWireBinding b;
  b.binding_version = r.u16();
  b.generation_id = read_uuid(r);
  b.index_name = std::string(r.string());
  b.catalog_signature = std::string(r.string());
  b.segment = read_segment_ref(r);
  b.version_table = read_version_table_ref(r);
  return b;
}

RegionRef read_region_ref(BinaryReader& r) {
  RegionRef g;
  g.offset = r.u64();
  g.length = r.u64();
  g.count = r.u64();
  g.checksum = r.u64();
  return g;
}

void write_segment_stats(BinaryWriter& w, const catalog::SearchSegmentStats& stats) {
  // The tag is the position of the alternative in the catalog's variant, so reordering those
  // alternatives would change stored bytes and break the match with the fixed cases in
  // read_segment_stats. Unknown writes the tag alone.
  w.variant(static_cast<uint32_t>(stats.variant.index()));
  if (const auto* v = std::get_if<catalog::VectorSegmentStats>(&stats.variant)) {
    write_stat_count(w, v->live_count);
  } else if (const auto* t = std::get_if<catalog::TextSegmentStats>(&stats.variant)) {
    write_stat_count(w, t->doc_count);
    write_stat_count(w, t->total_len);
    w.u64(t->term_df_violation_count);
  }
}

void write_filter_value(BinaryWriter& w, const FilterValue& v) {
  w.variant(static_cast<uint32_t>(v.kind));
  switch (v.kind) {
    case FilterValue::Kind::Bool:
      w.boolean(v.bits != 0);
      break;
    case FilterValue::Kind::Str:
    case FilterValue::Kind::Bytes:
      w.bytes(v.bytes);
      break;
    case FilterValue::Kind::Date:
      w.u32(static_cast<uint32_t>(v.bits));
      break;
    default:
      w.u64(v.bits);
  }
}

void write_block_ref(BinaryWriter& w, const BlockRef& b) {
  w.u64(b.offset);
  w.u32(b.stored_len);
  w.u32(b.raw_len);
  w.u32(b.crc32);
  w.u64(b.xxh3);
}

// Entries go out in the caller's order and nothing is sorted here; the same properties in another
// order give other bytes and another content digest.
void write_filter_properties(BinaryWriter& w, const std::vector<FilterPropertyRef>& list) {
  w.count(list.size());
  for (const auto& p : list) {
    w.string(p.property);
    w.u64(p.row_count);
    w.count(p.values.size());
    for (const auto& v : p.values) {
      write_filter_value(w, v.value);
      w.u64(v.cardinality);
      w.variant(static_cast<uint32_t>(v.posting_kind));
      write_block_ref(w, v.block);
    }
  }
}

void write_dictionary_directory(BinaryWriter& w,
                                const std::vector<DictionaryDirectoryEntry>& list) {
  w.count(list.size());
  for (const auto& e : list) {
    w.string(e.first_term);
    w.string(e.last_term);
    w.u32(e.term_count);
    write_block_ref(w, e.block);
  }
}

void write_vector_page_refs(BinaryWriter& w, const std::vector<VectorPageRef>& list) {
  w.count(list.size());
  for (const auto& p : list) {
    w.u64(p.first_row);
    w.u32(p.row_count);
    w.array16(p.first_node_id.bytes);
    w.array16(p.last_node_id.bytes);
    w.u64(p.min_lsn);
    w.u64(p.max_lsn);
    write_block_ref(w, p.block);
  }
}

// Five u64, the u32 page count, two 16-byte ids and three u64 give 40 + 4 + 32 + 24 = 100 bytes,
// the value of kVersionTableRefBytes. The vector content digest hashes this output too, so a new
// field order would change it as well as the footer.
void write_version_table_ref(BinaryWriter& w, const SearchVersionTableRef& t) {
  w.u64(t.table_offset);
  w.u64(t.table_length);
  w.u64(t.record_count);
  w.u64(t.live_count);
  w.u64(t.suppress_count);
  w.u32(t.page_count);
  w.array16(t.first_node_id.bytes);
  w.array16(t.last_node_id.bytes);
  w.u64(t.min_lsn);
  w.u64(t.max_lsn);
  w.u64(t.content_checksum);
}

void write_segment_ref(BinaryWriter& w, const SearchSegmentRefWire& s) {
  w.uuid(s.sst_id.bytes);
  w.variant(static_cast<uint32_t>(s.role));
  w.variant(static_cast<uint32_t>(s.format));
  w.variant(static_cast<uint32_t>(s.payload));
  w.count(s.event_ranges.size());
  for (const auto& range : s.event_ranges) {
    w.u64(range.start);
    w.u64(range.end);
  }
  w.u64(s.min_lsn);
  w.u64(s.max_lsn);
  w.u64(s.mutation_count);
  w.u64(s.live_payload_count);
  w.u64(s.suppress_count);
  w.u64(s.content_xxh3);
  w.count(s.complete_filter_properties.size());
  for (const auto& name : s.complete_filter_properties) w.string(name);
  write_segment_stats(w, s.stats);
  w.u64(s.equal_lsn_conflict_count);
}

void write_wire_binding(BinaryWriter& w, const SearchSegmentWireBinding& b) {
  w.u16(b.binding_version);
  w.uuid(b.generation_id.bytes);
  w.string(b.index_name);
  w.string(b.catalog_signature);
  write_segment_ref(w, b.segment);
  write_version_table_ref(w, b.version_table);
}

void write_region_ref(BinaryWriter& w, const RegionRef& g) {
  w.u64(g.offset);
  w.u64(g.length);
  w.u64(g.count);
  w.u64(g.checksum);
}

uint64_t filter_value_size(const FilterValue& v) {
  switch (v.kind) {
    case FilterValue::Kind::Bool:
      return 4 + 1;
    case FilterValue::Kind::Str:
    case FilterValue::Kind::Bytes:
      return 4 + string_size(v.bytes);
    case FilterValue::Kind::Date:
      return 4 + 4;
    default:
      return 4 + 8;
  }
}

uint64_t filter_properties_size(const std::vector<FilterPropertyRef>& list) {
  // The 8 is the list's own count. Each property adds its name, row count and value count; each
  // value adds its tagged form, cardinality, posting kind and block. One property named ab with
  // one bool value gives 8 + 26 + 45 = 79.
  uint64_t n = 8;
  for (const auto& p : list) {
    n += string_size(p.property) + 8 + 8;
    for (const auto& v : p.values) n += filter_value_size(v.value) + 8 + 4 + kBlockRefBytes;
  }
  return n;
}

uint64_t dictionary_directory_size(const std::vector<DictionaryDirectoryEntry>& list) {
  uint64_t n = 8;
  for (const auto& e : list) {
    n += string_size(e.first_term) + string_size(e.last_term) + 4 + kBlockRefBytes;
  }
  return n;
}

uint64_t segment_ref_size(const SearchSegmentRefWire& s) {
  // In write order: the UUID, three tags, the range count, the ranges, six u64 and the name count.
  // The stats tag adds 4, then a vector count 12 or the text figures 12 + 12 + 8, and the closing
  // 8 is equal_lsn_conflict_count. A vector segment with one range and no filter names takes 116 +
  // 4 + 12 + 8 = 140 bytes.
  uint64_t n = 24 + 12 + 8 + 16 * s.event_ranges.size() + 48 + 8;
  for (const auto& name : s.complete_filter_properties) n += string_size(name);
  n += 4;
  if (std::holds_alternative<catalog::VectorSegmentStats>(s.stats.variant)) n += 12;
  if (std::holds_alternative<catalog::TextSegmentStats>(s.stats.variant)) n += 32;
  return n + 8;
}

uint64_t wire_binding_size(const SearchSegmentWireBinding& b) {
  return 2 + 24 + string_size(b.index_name) + string_size(b.catalog_signature) +
         segment_ref_size(b.segment) + kVersionTableRefBytes;
}

}  // namespace wire

namespace text_v4 {

std::string encode_footer(const Footer& f) {
  // The 16 covers the two i64 base values. The sum must equal what the writes below produce; if it
  // came out too small, a footer could pass here that decode_footer refuses as too long.
  const uint64_t size = 2 + wire::wire_binding_size(f.binding) + 16 + 2 * wire::kRegionRefBytes +
                        wire::dictionary_directory_size(f.dictionary) +
                        wire::filter_properties_size(f.filters);
  if (size > kFooterMaxBytes) {
    throw StorageError::invariant("text v4 footer encode failed: the size limit has been reached");
  }
  BinaryWriter w;
  w.reserve(size);
  w.u16(f.footer_version);
  wire::write_wire_binding(w, f.binding);
  w.i64(f.base_doc_count);
  w.i64(f.base_total_len);
  wire::write_region_ref(w, f.document_table);
  wire::write_region_ref(w, f.postings_region);
  wire::write_dictionary_directory(w, f.dictionary);
  wire::write_filter_properties(w, f.filters);
  return w.take();
}

Footer decode_footer(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kFooterMaxBytes) {
    throw StorageError::invariant("text v4 footer length is invalid");
  }
  // Malformed input surfaces as BinaryDecodeError and leaves as Invariant; other exceptions, such
  // as a failed allocation, pass through unchanged.
  try {
    BinaryReader r(bytes);
    Footer f;
    f.footer_version = r.u16();
    f.binding = wire::read_wire_binding(r);
    f.base_doc_count = r.i64();
    f.base_total_len = r.i64();
    f.document_table = wire::read_region_ref(r);
    f.postings_region = wire::read_region_ref(r);
    f.dictionary = wire::read_dictionary_directory(r);
    f.filters = wire::read_filter_properties(r);
    // Leftover bytes are refused, so a footer that decodes is accounted for to its last byte. The
    // version and the field values are returned as read, for the caller to judge.
    r.expect_end();
    return f;
  } catch (const core::BinaryDecodeError& e) {
    throw StorageError::invariant(fmt::format("text v4 footer decode failed: {}", e.what()));
  }
}

}  // namespace text_v4

namespace {

// One compression context per thread, reused from block to block: ZSTD_compress sets up and
// frees a context for every call, which costs more than compressing a small block. The frame
// is the same either way.
ZSTD_CCtx* segment_block_context() {
  // Created on the thread's first call and freed at thread exit. If creation gives null, the
  // thread keeps that null, so write_segment_block tests the pointer on each call.
  thread_local const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(),
                                                                                &ZSTD_freeCCtx);
  return context.get();
}

}  // namespace

BlockRef write_segment_block(SpoolTempFile& out, std::string_view raw, int zstd_level,
                             std::string_view format, std::string_view kind,
                             SegmentBlockLimits limits) {
  if (raw.empty() || raw.size() > limits.raw_max) {
    throw StorageError::invariant(fmt::format("{} {} raw length is invalid", format, kind));
  }
  // The bound is zstd's worst-case frame size, larger than the input for data that does not
  // compress, so the compressor cannot run out of room; stored_max is applied to the real size
  // afterwards.
  std::string stored(ZSTD_compressBound(raw.size()), '\0');
  ZSTD_CCtx* context = segment_block_context();
  if (context == nullptr) {
    throw StorageError::invariant(
        fmt::format("{} {} compression failed: no compression context", format, kind));
  }
  // Each call starts a new frame at the level given, so no block depends on one compressed earlier
  // on this thread and each can be decompressed alone.
  const size_t n =
      ZSTD_compressCCtx(context, stored.data(), stored.size(), raw.data(), raw.size(), zstd_level);
  if (ZSTD_isError(n)) {
    throw StorageError::invariant(
        fmt::format("{} {} compression failed: {}", format, kind, ZSTD_getErrorName(n)));
  }
  if (n == 0 || n > limits.stored_max) {
    throw StorageError::invariant(fmt::format("{} {} compressed length is invalid", format, kind));
  }
  stored.resize(n);
  BlockRef ref;
  // The position must be taken before the write moves it. The length and compression checks are
  // done by now, so a block they refuse leaves the output untouched.
  ref.offset = out.position();
  out.write_all(stored);
  // Both lengths are stored in 32 bits, so the caller's limits must stay below 4 GiB for these
  // casts to keep the value.
  ref.stored_len = static_cast<uint32_t>(n);
  ref.raw_len = static_cast<uint32_t>(raw.size());
  // The CRC covers the compressed bytes and the XXH3 the raw ones: a reader can test the first
  // before decompressing and the second on the result.
  ref.crc32 = core::crc32(stored);
  ref.xxh3 = core::nonzero_xxh3_64(raw);
  return ref;
}

}  // namespace zelkra::storage::search
