/*
 * Converts a Footer to and from its stored bytes and frames it with the 20-byte trailer. serialise
 * is the one encoder: encode_footer runs it into memory, while write_footer streams it to the
 * output and uses footer_length, computed separately, as a cross-check. A reader goes backwards:
 * parse_trailer gives the length and CRC, footer_start turns the length into an offset, and
 * decode_footer reads the fields. serialise, footer_length and decode_footer describe the same
 * layout and must change together.
 */
#include "zelkra/storage/search/vector/base/segment_footer.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"
#include "zelkra/storage/search/vector/base/spool.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

// Streams encoded footer bytes to the output in chunks, counting them and keeping their CRC.
class CountingFooterWriter {
 public:
  // A null output selects the in-memory mode, in which nothing is flushed along the way.
  explicit CountingFooterWriter(SpoolTempFile* output) : output_(output) {}
  // Skips the flush check: a lone byte hardly grows the buffer, and the next le or raw call checks
  // again.
  void u8(uint8_t v) { buffer_.push_back(static_cast<char>(v)); }
  void le(uint64_t v, size_t width) {
    core::append_le(buffer_, v, width);
    maybe_flush();
  }
  void raw(std::string_view bytes) {
    buffer_.append(bytes);
    maybe_flush();
  }
  void string(std::string_view text) {
    le(text.size(), 8);
    raw(text);
  }
  void block(const VectorV5BlockRef& ref) {
    le(ref.offset, 8);
    le(ref.length, 4);
    le(ref.raw_length, 4);
    le(ref.crc32, 4);
  }
  // Checksum and count have to take in the buffer before it is cleared. Without an output the
  // bytes stay, so a second flush would count them twice; encode_footer reads neither value and
  // does not call this.
  void flush() {
    crc_ = core::crc32_update(crc_, buffer_);
    count_ += buffer_.size();
    if (output_ == nullptr) return;
    output_->write_all(buffer_);
    buffer_.clear();
  }
  uint64_t count() const { return count_; }
  uint32_t crc() const { return crc_; }
  // Without an output every byte stays in the buffer.
  std::string take_buffer() { return std::move(buffer_); }

 private:
  void maybe_flush() {
    // 64 KiB is a threshold, not a cap: a piece is appended whole before the check, so the buffer
    // can exceed it by that piece.
    if (output_ != nullptr && buffer_.size() >= (1u << 16)) flush();
  }
  SpoolTempFile* output_;
  std::string buffer_;
  uint64_t count_ = 0;
  uint32_t crc_ = 0;
};

// The order of these calls is the stored format.
void serialise(const Footer& f, CountingFooterWriter& w) {
  w.le(f.version, 2);
  w.le(f.dimension, 4);
  w.string(f.metric);
  w.le(f.point_count, 8);
  w.raw(std::string_view(reinterpret_cast<const char*>(f.min_node_id.bytes.data()), 16));
  w.raw(std::string_view(reinterpret_cast<const char*>(f.max_node_id.bytes.data()), 16));
  w.le(f.root, 4);
  w.le(f.centroids.size(), 8);
  for (const VectorV5Centroid& c : f.centroids) {
    w.le(c.codes.size(), 8);
    w.raw(std::string_view(reinterpret_cast<const char*>(c.codes.data()), c.codes.size()));
    // The scale is stored by its bits, so it reads back exactly.
    w.le(std::bit_cast<uint32_t>(c.scale), 4);
    w.le(c.children.size(), 8);
    for (uint32_t child : c.children) w.le(child, 4);
    w.u8(c.leaf_page ? 1 : 0);
    if (c.leaf_page) w.le(*c.leaf_page, 4);
  }
  w.le(f.pages.size(), 8);
  for (const VectorV5PageRef& p : f.pages) {
    w.le(p.rows, 4);
    w.block(p.nav);
    w.block(p.exact);
  }
  w.le(f.filter_properties.size(), 8);
  for (const std::string& name : f.filter_properties) w.string(name);
  w.le(f.rows_per_page, 4);
  w.le(f.branch_factor, 2);
}

core::NodeId read_node_id(core::BinaryReader& r) {
  core::NodeId id;
  id.bytes = r.array16();
  return id;
}

VectorV5BlockRef read_block(core::BinaryReader& r) {
  VectorV5BlockRef ref;
  ref.offset = r.u64();
  ref.length = r.u32();
  ref.raw_length = r.u32();
  ref.crc32 = r.u32();
  return ref;
}

}  // namespace

uint64_t footer_length(const Footer& f) {
  // 58 covers the fields up to root: 2 + 4 + 8 for the metric's count + 8 + 16 + 16 + 4. The three
  // 8s count centroids, pages and properties, and 6 is the closing u32 and u16. With metric "dot",
  // one leaf of 2 codes, one page and no property the total is 88 + 3 + 27 + 44 = 162.
  uint64_t total = saturating_add(58 + 8 + 8 + 8 + 6, f.metric.size());
  for (const VectorV5Centroid& c : f.centroids) {
    // 21 is the codes count 8, the scale 4, the children count 8 and the option tag 1.
    uint64_t node = saturating_add(21 + (c.leaf_page ? 4 : 0), c.codes.size());
    node = saturating_add(node, saturating_mul(4, c.children.size()));
    total = saturating_add(total, node);
  }
  total = saturating_add(total, saturating_mul(44, f.pages.size()));
  for (const std::string& name : f.filter_properties) {
    total = saturating_add(total, saturating_add(8, name.size()));
  }
  return total;
}

std::string encode_footer(const Footer& footer) {
  CountingFooterWriter w(nullptr);
  serialise(footer, w);
  return w.take_buffer();
}

void write_footer(SpoolTempFile& output, const Footer& footer) {
  // Computed before anything is written, so an oversized footer is refused with the output
  // untouched.
  const uint64_t length = footer_length(footer);
  if (length == 0 || length > kMaxFooterBytes) {
    invariant(fmt::format("vector v5 external footer length {} is invalid", length));
  }
  CountingFooterWriter w(&output);
  try {
    serialise(footer, w);
    // The tail below the threshold must go out before count and crc are read. A failed write in
    // here is also reported as an encode failure.
    w.flush();
  } catch (const std::exception& e) {
    invariant(fmt::format("vector v5 footer encode failed: {}", e.what()));
  }
  // The trailer tells readers how far back the footer starts, so a length differing from the bytes
  // written would send them to the wrong offset. The footer bytes are already in the output when
  // this fails.
  if (w.count() != length) invariant("vector v5 footer serialized length changed unexpectedly");
  std::string trailer(kTrailerMagic);
  core::append_le(trailer, length, 8);
  core::append_le(trailer, w.crc(), 4);
  // Written past the counting writer, so the CRC covers the footer alone.
  output.write_all(trailer);
}

// Reads fields without judging them: version, root and child positions are returned as found, and
// checking them is left to the caller.
Footer decode_footer(std::string_view bytes) {
  core::BinaryReader r(bytes);
  Footer f;
  f.version = r.u16();
  f.dimension = r.u32();
  f.metric = std::string(r.string());
  f.point_count = r.u64();
  f.min_node_id = read_node_id(r);
  f.max_node_id = read_node_id(r);
  f.root = r.u32();
  const uint64_t centroid_count = r.count();
  f.centroids.reserve(core::BinaryReader::reservation(centroid_count, sizeof(VectorV5Centroid)));
  for (uint64_t i = 0; i < centroid_count; ++i) {
    VectorV5Centroid c;
    std::string_view codes = r.bytes();
    // codes is a view of the input, so it is copied for the footer to outlive those bytes.
    c.codes.resize(codes.size());
    std::memcpy(c.codes.data(), codes.data(), codes.size());
    c.scale = r.f32();
    const uint64_t child_count = r.count();
    c.children.reserve(core::BinaryReader::reservation(child_count, 4));
    for (uint64_t j = 0; j < child_count; ++j) c.children.push_back(r.u32());
    if (r.option_tag()) c.leaf_page = r.u32();
    f.centroids.push_back(std::move(c));
  }
  const uint64_t page_count = r.count();
  f.pages.reserve(core::BinaryReader::reservation(page_count, sizeof(VectorV5PageRef)));
  for (uint64_t i = 0; i < page_count; ++i) {
    VectorV5PageRef p;
    p.rows = r.u32();
    p.nav = read_block(r);
    p.exact = read_block(r);
    f.pages.push_back(p);
  }
  const uint64_t property_count = r.count();
  f.filter_properties.reserve(core::BinaryReader::reservation(property_count, 32));
  for (uint64_t i = 0; i < property_count; ++i) f.filter_properties.emplace_back(r.string());
  f.rows_per_page = r.u32();
  f.branch_factor = r.u16();
  // Leftover bytes are an error, so a footer with extra data at its end is not accepted.
  r.expect_end();
  return f;
}

std::pair<uint64_t, uint32_t> parse_trailer(std::string_view bytes) {
  // Comes first so that the fixed offsets 0, 8 and 16 below lie inside the bytes.
  length_mismatch_error(bytes.size(), kTrailerBytes, "trailer");
  if (bytes.substr(0, 8) != kTrailerMagic) invariant("vector v5 trailer magic mismatch");
  return {core::load_le(bytes, 8, 8), static_cast<uint32_t>(core::load_le(bytes, 16, 4))};
}

uint64_t footer_start(uint64_t before_trailer, uint64_t footer_length) {
  // Checked before subtracting, because the unsigned difference would wrap to a huge offset. For a
  // 1000-byte object with a 200-byte footer the start is 980 - 200 = 780.
  if (footer_length > before_trailer) invariant("vector v5 footer starts before object");
  return before_trailer - footer_length;
}

void length_mismatch_error(uint64_t actual, uint64_t expected, std::string_view name) {
  if (actual != expected) {
    invariant(fmt::format("vector v5 {} length {} != expected {}", name, actual, expected));
  }
}

}  // namespace zelkra::storage::vector_v5
