/*
 * Encodes and decodes the footer and trailer of a vector segment and writes its compressed blocks.
 * The footer is a fixed sequence of fields that encode_footer and decode_footer must handle in the
 * same order. The trailer is built from the finished footer bytes and records their length and
 * CRC-32, so the footer has to be encoded first. Failures detected here surface as StorageError
 * invariants.
 */
#include "zelkra/storage/search/vector/delta/segment_format.h"

#include <fmt/format.h>
#include <zstd.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/lsm/segment_wire.h"

namespace zelkra::storage::vector_v6 {

using core::BinaryReader;
using core::BinaryWriter;
using core::StorageError;

namespace {

// Starts at the highest byte and shifts down to the lowest, so bytes 34 12 give 0x1234. It does no
// bounds check: the caller must ensure that at + width lies within bytes.
uint64_t load_le(std::string_view bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

}  // namespace

std::string encode_footer(const VectorV6Footer& f) {
  // The terms follow the write order below. A field added there needs its width here too, or both
  // the limit test and the reserve work from too small a size.
  const uint64_t size = 2 + 4 + search::wire::wire_binding_size(f.binding) + 4 + 4 + 8 + 8 +
                        search::wire::kVectorPageRefBytes * f.pages.size() +
                        search::wire::filter_properties_size(f.filters);
  // Checked before anything is written; a footer of exactly the maximum size still passes.
  if (size > kFooterMaxBytes) {
    throw StorageError::invariant(
        "vector v6 footer encode failed: the size limit has been reached");
  }
  BinaryWriter w;
  w.reserve(size);
  w.u16(f.format_version);
  w.variant(f.row_encoding);
  search::wire::write_wire_binding(w, f.binding);
  w.u32(f.dim);
  w.u32(f.metric);
  w.i64(f.live_delta);
  search::wire::write_vector_page_refs(w, f.pages);
  search::wire::write_filter_properties(w, f.filters);
  return w.take();
}

VectorV6Footer decode_footer(std::string_view bytes) {
  try {
    BinaryReader r(bytes);
    VectorV6Footer f;
    f.format_version = r.u16();
    f.row_encoding = r.variant(1);
    f.binding = search::wire::read_wire_binding(r);
    f.dim = r.u32();
    f.metric = r.u32();
    f.live_delta = r.i64();
    f.pages = decode_vector_page_refs(r);
    f.filters = search::wire::read_filter_properties(r);
    // Has to stay behind the last field read, as the footer must end there.
    r.expect_end();
    return f;
  } catch (const core::BinaryDecodeError& e) {
    // Turns the reader's own exception into the storage error type, keeping its text; exceptions
    // of other types pass through unchanged.
    throw StorageError::invariant(fmt::format("vector v6 footer decode failed: {}", e.what()));
  }
}

// Reads from the caller's reader at its current position, which lets decode_footer use it in
// mid-footer. It catches nothing, so a decode error reaches the caller unwrapped.
std::vector<VectorPageRef> decode_vector_page_refs(BinaryReader& r) {
  return search::wire::read_vector_page_refs(r);
}

// The layout is 8 bytes of magic, the footer length at offset 8 and the CRC at offset 16, the
// offsets parse_trailer reads.
std::string encode_trailer(std::string_view footer) {
  BinaryWriter w;
  w.raw(kTrailerMagic);
  w.u64(footer.size());
  w.u32(core::crc32(footer));
  return w.take();
}

Trailer parse_trailer(std::string_view bytes) {
  // The length test also keeps the fixed-offset loads below within bounds. The CRC is only
  // extracted, since the footer it covers is not passed in.
  if (bytes.size() != kTrailerBytes || bytes.substr(0, 8) != kTrailerMagic) {
    throw StorageError::invariant("vector v6 trailer magic/length mismatch");
  }
  return Trailer{load_le(bytes, 8, 8), static_cast<uint32_t>(load_le(bytes, 16, 4))};
}

// Applies kBlockMaxBytes as both size limits and passes "vector v6" along with the block's name.
BlockRef write_block(SpoolTempFile& out, std::string_view raw, int compression_level,
                     std::string_view name) {
  return search::write_segment_block(out, raw, compression_level, "vector v6", name,
                                     {kBlockMaxBytes, kBlockMaxBytes});
}

}  // namespace zelkra::storage::vector_v6
