/*
 * Turns observations of a property, a value and a row ordinal into posting blocks and a directory
 * of them. push_filter_observation feeds an ExternalPairSorter with keys from filter_value_key and
 * ordinals packed as NodeIds. build_filter_postings drains the sorted stream through PostingFold,
 * which holds one group at a time and writes its block when the next group begins. The fold relies
 * on records arriving by property, then key, then ordinal. A posting starts as a list of varint
 * gaps and becomes a bitmap once the list is no shorter than that.
 */
#include "zelkra/storage/search/vector/delta/filter_postings.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage::vector_v6 {

using core::StorageError;
using Kind = FilterValue::Kind;

namespace {

constexpr uint64_t kSignBit64 = uint64_t{1} << 63;
constexpr uint32_t kSignBit32 = uint32_t{1} << 31;
constexpr std::string_view kPostingBlockName = "vector external filter posting block";

// Writes the low width bytes, highest first, so comparing keys byte by byte orders them like the
// unsigned numbers.
void put_be(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t get_be(std::string_view bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

[[noreturn]] void posting_fail(const char* message) { throw StorageError::invariant(message); }

// Bits count from the low end of each byte: ordinal 10 sets bit 2 of byte 1. The row check is
// needed besides the size check because the last byte may have spare bits that stand for no row.
void set_bit(std::string& bitmap, uint64_t rows, uint64_t ordinal) {
  if (ordinal >= rows) posting_fail("vector v6 filter ordinal leaves vector rows");
  if (ordinal / 8 >= bitmap.size()) posting_fail("vector v6 filter ordinal leaves bitmap");
  bitmap[ordinal / 8] =
      static_cast<char>(static_cast<uint8_t>(bitmap[ordinal / 8]) | (1u << (ordinal % 8)));
}

// The (property, value) group being folded.
struct PostingGroup {
  uint32_t tag = 0;
  std::string key;
  // While false, bytes holds varint gaps and previous the last ordinal added. Once true, bytes is
  // the bitmap and previous is no longer updated.
  bool dense = false;
  uint64_t previous = 0;
  std::string bytes;
  uint64_t count = 0;
};

class PostingFold {
 public:
  // Keeps references to out, limits and stats, so all three must outlive the fold. A record's tag
  // is an index into properties.
  PostingFold(SpoolTempFile& out, uint64_t rows, const std::vector<std::string>& properties,
              const FilterPostingLimits& limits, FilterPostingStats& stats)
      : out_(out), rows_(rows), bitmap_(bitmap_bytes(rows)), limits_(limits), stats_(stats) {
    directory_.reserve(properties.size());
    for (const std::string& name : properties) {
      directory_.push_back(FilterPropertyRef{name, rows, {}});
    }
    left_out_.assign(properties.size(), false);
  }

  void add(const ScratchPairRecord& record) {
    // Undoes ordinal_scratch_id: the first eight id bytes must be zero and the last eight hold the
    // ordinal.
    for (int i = 0; i < 8; ++i) {
      if (record.id.bytes[i] != 0) posting_fail("vector filter ordinal exceeds u64");
    }
    uint64_t v = 0;
    for (int i = 8; i < 16; ++i) v = (v << 8) | record.id.bytes[i];
    if (v >= rows_) posting_fail("vector filter observation leaves live ordinals");
    if (record.tag >= directory_.size()) {
      posting_fail("vector filter property ordinal is out of bounds");
    }
    if (left_out_[record.tag]) {
      // A group opened just as its property was dropped may still be pending; finish_group
      // discards it because the property is now marked.
      finish_group();
      return;
    }
    if (group_ && group_->tag == record.tag && group_->key == record.key) {
      PostingGroup& g = *group_;
      if (g.dense) {
        set_bit(g.bytes, rows_, v);
      } else {
        if (v <= g.previous) posting_fail("vector filter ordinals are not strictly increasing");
        // The first entry of a group is the ordinal itself and later ones are gaps: 3, 10, 300 are
        // stored as 3, 7, 290.
        append_sparse_varint(g.bytes, v - g.previous);
        g.previous = v;
      }
      if (g.count == UINT64_MAX) posting_fail("vector filter count overflows");
      ++g.count;
    } else {
      finish_group();
      group_.emplace();
      group_->tag = record.tag;
      group_->key = record.key;
      append_sparse_varint(group_->bytes, v);
      group_->previous = v;
      group_->count = 1;
    }
    // Switching at equal size means a block written as sparse is always shorter than its bitmap
    // would be.
    if (!group_->dense && group_->bytes.size() >= bitmap_) make_dense(*group_);
  }

  // The directory of the properties kept whole, in `properties` order.
  std::vector<FilterPropertyRef> finish() {
    finish_group();
    std::vector<FilterPropertyRef> kept;
    kept.reserve(directory_.size());
    for (size_t i = 0; i < directory_.size(); ++i) {
      if (!left_out_[i]) kept.push_back(std::move(directory_[i]));
    }
    return kept;
  }

 private:
  void make_dense(PostingGroup& g) {
    std::string bitmap(bitmap_, '\0');
    size_t pos = 0;
    uint64_t ordinal = 0;
    for (bool first = true; pos < g.bytes.size(); first = false) {
      const uint64_t step = read_sparse_varint(g.bytes, g.bytes.size(), pos);
      if (!first && ordinal > UINT64_MAX - step)
        posting_fail("vector v6 filter ordinal leaves vector rows");
      // Adds the gaps back up to absolute ordinals, taking the first entry as it is.
      ordinal = first ? step : ordinal + step;
      set_bit(bitmap, rows_, ordinal);
    }
    g.bytes = std::move(bitmap);
    g.dense = true;
  }

  void finish_group() {
    if (!group_) return;
    // Taken out before any check can return or throw, so the same group cannot be written twice.
    PostingGroup g = std::move(*group_);
    group_.reset();
    if (g.tag >= directory_.size()) posting_fail("vector filter property ordinal is out of bounds");
    FilterPropertyRef& property = directory_[g.tag];
    if (left_out_[g.tag]) return;
    // Exactly max_distinct_values values may stay; with a cap of 100, finishing the 101st group
    // drops the property.
    if (property.values.size() >= limits_.max_distinct_values) {
      leave_out(g.tag);
      return;
    }
    // Decoded before the block is written, so a malformed key throws without adding a block to the
    // output.
    FilterValue value = filter_value_from_key(g.key);
    if (!g.dense && g.count == 0) posting_fail("vector v6 filter posting input is inconsistent");
    stats_.largest_filter_block_bytes =
        std::max<uint64_t>(stats_.largest_filter_block_bytes, g.bytes.size());
    stats_.peak_memory_bytes = std::max<uint64_t>(stats_.peak_memory_bytes, g.bytes.size());
    const BlockRef block = write_block(out_, g.bytes, limits_.compression_level, kPostingBlockName);
    property.values.push_back(
        FilterValueRef{std::move(value), g.count,
                       g.dense ? search::PostingKind::Dense : search::PostingKind::Sparse, block});
    if (stats_.filter_value_count == UINT64_MAX)
      posting_fail("vector filter value count overflows");
    ++stats_.filter_value_count;
  }

  // A property with more distinct values than the cap is left out of the segment whole: its
  // blocks are the last ones written (records come grouped by property), so the output is cut
  // back to its first block. A search filtering on it checks the nodes instead.
  void leave_out(uint32_t tag) {
    FilterPropertyRef& property = directory_[tag];
    if (!property.values.empty()) out_.truncate(property.values.front().block.offset);
    stats_.filter_value_count -=
        std::min<uint64_t>(stats_.filter_value_count, property.values.size());
    property.values.clear();
    property.values.shrink_to_fit();
    left_out_[tag] = true;
    ++stats_.filter_properties_left_out;
  }

  SpoolTempFile& out_;
  uint64_t rows_;
  uint64_t bitmap_;
  const FilterPostingLimits& limits_;
  FilterPostingStats& stats_;
  std::vector<FilterPropertyRef> directory_;
  std::vector<bool> left_out_;
  std::optional<PostingGroup> group_;
};

}  // namespace

std::string filter_value_key(const FilterValue& value) {
  std::string key;
  // The kind byte leads the key, and its numbers must stay in step with the cases in
  // filter_value_from_key.
  key.push_back(static_cast<char>(value.kind));
  switch (value.kind) {
    case Kind::Bool:
      key.push_back(value.bits != 0 ? 1 : 0);
      break;
    case Kind::I64:
    case Kind::DateTime:
      // Flipping the sign bit puts negatives first in unsigned order: -1 becomes 7F FF ... FF and
      // 0 becomes 80 00 ... 00.
      put_be(key, value.bits ^ kSignBit64, 8);
      break;
    case Kind::F64:
      // Raw bits keep the pattern's order, so values with the sign bit set come after the positive
      // ones.
      put_be(key, value.bits, 8);
      break;
    case Kind::Str:
    case Kind::Bytes:
      key.append(value.bytes);
      break;
    case Kind::Date:
      put_be(key, static_cast<uint32_t>(value.bits) ^ kSignBit32, 4);
      break;
  }
  return key;
}

FilterValue filter_value_from_key(std::string_view key) {
  if (key.empty()) posting_fail("vector filter value is empty");
  const auto invalid = [] { posting_fail("vector filter value has an invalid ordered encoding"); };
  const uint8_t tag = static_cast<uint8_t>(key[0]);
  const std::string_view body = key.substr(1);
  switch (tag) {
    case 0:
      if (body.size() != 1 || static_cast<uint8_t>(body[0]) > 1) invalid();
      return FilterValue::boolean(body[0] == 1);
    case 1:
    case 2:
    case 6: {
      if (body.size() != 8) invalid();
      const uint64_t bits = get_be(body, 0, 8);
      if (tag == 2) return FilterValue{Kind::F64, bits, {}};
      return FilterValue{tag == 1 ? Kind::I64 : Kind::DateTime, bits ^ kSignBit64, {}};
    }
    case 3:
      if (const auto error = core::find_utf8_error(body)) {
        throw StorageError::invariant(
            fmt::format("vector filter string is not UTF-8: {}", error->description()));
      }
      return FilterValue::str(std::string(body));
    case 4:
      return FilterValue::byte_string(std::string(body));
    case 5:
      if (body.size() != 4) invalid();
      return FilterValue{Kind::Date, static_cast<uint32_t>(get_be(body, 0, 4)) ^ kSignBit32, {}};
    default:
      invalid();
  }
  // Not reached, as invalid throws, but the lambda is not marked noreturn and the function needs a
  // return.
  return {};
}

core::NodeId ordinal_scratch_id(uint64_t ordinal) {
  core::NodeId id;
  // Highest byte first, so ids sort as the ordinals do: 258 puts 1 in byte 14 and 2 in byte 15.
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(ordinal >> (56 - 8 * i));
  return id;
}

void push_filter_observation(ExternalPairSorter& sorter, uint32_t property_ordinal,
                             std::string_view key, uint64_t ordinal) {
  if (key.size() > kMaxFilterKeyBytes) posting_fail("secondary-index key exceeds paged wire limit");
  sorter.push(property_ordinal, key, ordinal_scratch_id(ordinal));
}

void append_sparse_varint(std::string& out, uint64_t value) {
  // Seven bits a byte, low bits first, with the high bit set while more follow: 300 becomes AC 02,
  // and 0 is the single byte 00.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

uint64_t read_sparse_varint(std::string_view bytes, size_t end, size_t& pos) {
  if (pos >= end) posting_fail("vector v6 sparse varint is truncated");
  uint8_t byte = static_cast<uint8_t>(bytes[pos++]);
  uint64_t value = byte & 0x7f;
  if ((byte & 0x80) == 0) return value;
  for (int shift = 7; shift <= 63; shift += 7) {
    if (pos >= end) posting_fail("vector v6 sparse varint is truncated");
    byte = static_cast<uint8_t>(bytes[pos++]);
    // Nine bytes carry 63 bits, so the tenth can add only bit 63.
    if (shift == 63 && (byte & 0x7f) > 1) posting_fail("vector v6 sparse varint overflows");
    value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) != 0) {
      if (shift == 63) posting_fail("vector v6 sparse varint is too long");
      continue;
    }
    // A closing zero byte adds nothing: 80 00 would be a second spelling of 0, and refusing it
    // leaves one encoding per value.
    if ((byte & 0x7f) == 0) posting_fail("vector v6 sparse varint is not canonical");
    return value;
  }
  posting_fail("vector v6 sparse varint is too long");
}

std::vector<FilterPropertyRef> build_filter_postings(ExternalPairSorter sorter, SpoolTempFile& out,
                                                     uint64_t rows,
                                                     const std::vector<std::string>& properties,
                                                     const FilterPostingLimits& limits,
                                                     FilterPostingStats& stats) {
  SortedPairs stream = std::move(sorter).finish();
  const uint64_t bitmap = bitmap_bytes(rows);
  // A quarter of the budget, but at least 4,096 bytes. It is checked before any folding, since any
  // group may turn into a bitmap.
  const uint64_t workspace = limits.memory_budget > 16'387 ? limits.memory_budget / 4 : 4'096;
  if (bitmap > workspace) {
    throw StorageError::precondition(fmt::format(
        "one vector native-filter bitmap requires {} bytes, above its {}-byte workspace", bitmap,
        workspace));
  }
  PostingFold fold(out, rows, properties, limits, stats);
  while (std::optional<ScratchPairRecord> record = stream.next()) fold.add(*record);
  return fold.finish();
}

}  // namespace zelkra::storage::vector_v6
