/*
 * Writes the two compressed blocks of a leaf page and decodes such blocks again. emit_leaf reads
 * the leaf's spool once to build ids, codes, scales and filter bitmaps in memory, writes them as
 * the navigation block, then has write_exact_block read the same spool again for the full vectors.
 * Both go through VectorV5BlockWriter, which streams zstd output to the file while keeping the
 * checksum and length of the stored bytes. The raw lengths are computed from the row data rather
 * than measured, so the size formulas and the encoding must change together;
 * decode_compressed_block refuses a block whose raw length differs.
 */
#include "zelkra/storage/search/vector/base/page_blocks.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/value/quantize.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/vector/base/footer_validation.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

// Serves both as the size of the compressor's output buffer and as the threshold at which gathered
// navigation bytes are handed to it.
constexpr size_t kStagingBytes = 32 * 1024;
// Per-entry charges of a leaf's filter map: a property, a value under it.
constexpr uint64_t kFilterEntryBytes = 72;

std::string zstd_error(size_t code) { return ZSTD_getErrorName(code); }

// A leaf's filter bitmaps: property -> encoded value -> W words.
using FilterBitmaps = std::map<std::string, std::map<std::string, std::vector<uint64_t>>>;

void append_u64(std::string& out, uint64_t v) { core::append_le(out, v, 8); }

// Writes the navigation fields through the block writer in pieces of bounded size.
void write_navigation(VectorV5BlockWriter& writer, const std::vector<core::NodeId>& ids,
                      const std::vector<int8_t>& codes, const std::vector<float>& scales,
                      const FilterBitmaps& filters) {
  std::string piece;
  // Tested after an item has been appended, so a piece can pass the threshold by that item, for
  // instance by one whole bitmap.
  auto flush_if_large = [&] {
    if (piece.size() >= kStagingBytes) {
      writer.write(piece);
      piece.clear();
    }
  };
  // The field order and widths must mirror decode_fields in navigation_page.cc: each sequence is
  // preceded by its 8-byte little-endian count, ids take 16 bytes and scales 4.
  append_u64(piece, ids.size());
  for (const core::NodeId& id : ids) {
    piece.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
    flush_if_large();
  }
  append_u64(piece, codes.size());
  // The gathered bytes must go out first to keep the field order, as the codes then bypass the
  // piece and are compressed without another copy.
  writer.write(piece);
  piece.clear();
  writer.write(std::string_view(reinterpret_cast<const char*>(codes.data()), codes.size()));
  append_u64(piece, scales.size());
  for (float s : scales) {
    core::append_le(piece, std::bit_cast<uint32_t>(s), 4);
    flush_if_large();
  }
  append_u64(piece, filters.size());
  // Both maps iterate in key order, so the encoding does not depend on the order in which the rows
  // introduced their values.
  for (const auto& [name, values] : filters) {
    append_u64(piece, name.size());
    piece.append(name);
    append_u64(piece, values.size());
    for (const auto& [value, words] : values) {
      append_u64(piece, value.size());
      piece.append(value);
      append_u64(piece, words.size());
      for (uint64_t w : words) append_u64(piece, w);
      flush_if_large();
    }
  }
  writer.write(piece);
}

}  // namespace

// Failures leave as std::runtime_error, which the callers catch to name the block concerned.
VectorV5BlockWriter::VectorV5BlockWriter(SpoolTempFile& output, int32_t level) : output_(output) {
  context_ = ZSTD_createCCtx();
  if (context_ == nullptr) throw std::runtime_error("Allocation error : not enough memory");
  const size_t set = ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(set)) {
    // The destructor does not run when a constructor throws, so the context is freed by hand here.
    ZSTD_freeCCtx(context_);
    throw std::runtime_error(zstd_error(set));
  }
  staging_.resize(kStagingBytes);
}

VectorV5BlockWriter::~VectorV5BlockWriter() { ZSTD_freeCCtx(context_); }

// The checksum and length cover the compressed bytes, which lets a reader verify a block before
// decompressing it.
void VectorV5BlockWriter::drain(size_t filled) {
  if (filled == 0) return;
  const std::string_view chunk(staging_.data(), filled);
  output_.write_all(chunk);
  crc_ = core::crc32_update(crc_, chunk);
  written_ = saturating_add(written_, filled);
}

void VectorV5BlockWriter::write(std::string_view bytes) {
  if (finished_) throw StorageError::io(core::IoError::other("encoder is finished"));
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  // zstd may take input without giving output, or fill the staging buffer before the input is used
  // up. Each round drains what was produced and reuses the buffer from its start.
  while (in.pos < in.size) {
    ZSTD_outBuffer out{staging_.data(), staging_.size(), 0};
    const size_t r = ZSTD_compressStream2(context_, &out, &in, ZSTD_e_continue);
    if (ZSTD_isError(r)) throw StorageError::io(core::IoError::other(zstd_error(r)));
    drain(out.pos);
  }
}

// Closes the frame and returns the checksum first, then the stored length. It must be called once
// after the last write; without it the frame stays incomplete.
std::pair<uint32_t, uint64_t> VectorV5BlockWriter::finish() {
  if (finished_) throw StorageError::io(core::IoError::other("encoder is finished"));
  ZSTD_inBuffer in{nullptr, 0, 0};
  for (;;) {
    ZSTD_outBuffer out{staging_.data(), staging_.size(), 0};
    const size_t r = ZSTD_compressStream2(context_, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(r)) throw std::runtime_error(zstd_error(r));
    drain(out.pos);
    // With ZSTD_e_end a nonzero result means that bytes are still waiting inside the compressor,
    // so the loop runs until it reports 0.
    if (r == 0) break;
  }
  finished_ = true;
  return {crc_, written_};
}

// Applies the limits before the lengths are narrowed to 32 bits. A zero stored length is refused
// here just as validate_footer refuses it on reading.
VectorV5BlockRef block_ref(uint64_t offset, uint64_t stored, uint64_t raw, uint32_t crc32,
                           std::string_view name) {
  if (stored == 0 || stored > kMaxStoredBlockBytes) {
    invariant(fmt::format("vector v5 external {} compressed length {} is invalid", name, stored));
  }
  if (raw > UINT32_MAX) invariant(fmt::format("vector v5 {} raw length exceeds u32", name));
  return VectorV5BlockRef{offset, static_cast<uint32_t>(stored), static_cast<uint32_t>(raw), crc32};
}

namespace {

// One decompression context per thread, reset before each block: creating one per block costs
// more than decompressing a small navigation block.
ZSTD_DCtx* thread_decompression_context() {
  struct Holder {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~Holder() { ZSTD_freeDCtx(context); }
  };
  thread_local Holder holder;
  // A block that failed halfway leaves its frame open in the context; the session reset discards
  // it so that the next block starts fresh. A failed creation is not retried on the same thread,
  // so null is returned there each time.
  if (holder.context != nullptr) ZSTD_DCtx_reset(holder.context, ZSTD_reset_session_only);
  return holder.context;
}

}  // namespace

std::string decode_compressed_block(std::string_view bytes, const VectorV5BlockRef& ref,
                                    std::string_view name) {
  if (bytes.size() != ref.length) {
    invariant(fmt::format("vector v5 {} compressed length mismatch", name));
  }
  // Comes before the output buffer is allocated, since its size is taken from raw_length.
  if (ref.length > kMaxStoredBlockBytes || ref.raw_length > kMaxRawBlockBytes) {
    invariant(fmt::format("vector v5 {} declares an oversized block", name));
  }
  // Damaged bytes are caught here, before the decompressor sees them.
  if (core::crc32(bytes) != ref.crc32) {
    invariant(fmt::format("vector v5 {} checksum mismatch", name));
  }
  ZSTD_DCtx* context = thread_decompression_context();
  if (context == nullptr) {
    throw decode_failed_error(name, "Allocation error : not enough memory");
  }
  // At most one byte beyond the declared length is ever produced.
  std::string out(static_cast<size_t>(ref.raw_length) + 1, '\0');
  // The spare byte reveals a block that is too long: with raw_length 100 the buffer holds 101
  // bytes, so a frame of 150 stops at 101 and fails the length check, instead of looking complete
  // at 100.
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  size_t last = 0;
  // The loop goes on after a finished frame while input remains, so consecutive frames are joined
  // into one output.
  while (in.pos < in.size && dst.pos < dst.size) {
    last = ZSTD_decompressStream(context, &dst, &in);
    if (ZSTD_isError(last)) {
      throw decode_failed_error(name, zstd_error(last));
    }
    if (last != 0 && in.pos == in.size && dst.pos < dst.size) {
      // The input ended inside a frame: try to flush what the decoder still holds.
      const size_t before = dst.pos;
      last = ZSTD_decompressStream(context, &dst, &in);
      if (ZSTD_isError(last)) {
        throw decode_failed_error(name, zstd_error(last));
      }
      // Neither new output nor the end of the frame means that the input was cut short. If the
      // call did produce bytes, the length check after the loop decides.
      if (dst.pos == before && last != 0) {
        throw decode_failed_error(name, "incomplete frame");
      }
    }
  }
  if (dst.pos != ref.raw_length) invariant(fmt::format("vector v5 {} raw length mismatch", name));
  // Drops the spare byte.
  out.resize(dst.pos);
  return out;
}

// Stores the leaf's vectors uncut as 4-byte components in spool order, the same order emit_leaf
// uses for the navigation block, so row n means the same row in both.
VectorV5BlockRef write_exact_block(SpoolTempFile& output, uint64_t rows, SpoolFile& spool,
                                   uint64_t dimension, int32_t level, uint64_t memory_budget,
                                   VectorV5BuildStats& stats) {
  uint64_t raw;
  // Checked in two steps, as either product may overflow. 100 rows of dimension 768 give 307,200
  // bytes, the length validate_footer expects.
  if (__builtin_mul_overflow(rows, dimension, &raw) || __builtin_mul_overflow(raw, 4, &raw)) {
    invariant("vector v5 exact block raw length overflows");
  }
  if (raw == 0 || raw > kMaxRawBlockBytes) {
    invariant(fmt::format("vector v5 external {} raw length {} is invalid", "exact page", raw));
  }
  // Read before the first write, while the position is still the block's start.
  const uint64_t offset = output.position();
  std::optional<VectorV5BlockWriter> writer;
  try {
    writer.emplace(output, level);
  } catch (const std::runtime_error& e) {
    invariant(fmt::format("vector v5 exact zstd init failed: {}", e.what()));
  }
  // emit_leaf has already read the spool to its end, so it must go back to the first row.
  rewind_spool(spool, dimension);
  uint64_t scanned = 0;
  std::string components;
  while (auto row = read_spool_row(spool, dimension, memory_budget)) {
    components.assign(reinterpret_cast<const char*>(row->vector.data()), row->vector.size() * 4);
    writer->write(components);
    note_working_estimate(stats, row_working_estimate(*row));
    ++scanned;
  }
  // The declared raw length comes from rows, not from the bytes written, so a different count
  // would produce a reference that does not describe its block.
  if (scanned != rows) invariant("vector v5 leaf row count changed while emitting exact page");
  std::pair<uint32_t, uint64_t> done;
  try {
    done = writer->finish();
  } catch (const std::runtime_error& e) {
    invariant(fmt::format("vector v5 exact zstd finish failed: {}", e.what()));
  }
  return block_ref(offset, done.second, raw, done.first, "exact page");
}

// Returns the index of the new page in context.pages. The spool must yield exactly `rows` rows on
// both passes, and the page is added only after both blocks are written.
uint32_t emit_leaf(uint64_t rows, SpoolFile& spool, VectorV5TreeContext& context) {
  const uint64_t dim = context.dimension;
  const uint64_t budget = context.settings.memory_budget;
  VectorV5BuildStats& stats = context.stats;
  uint64_t code_bytes;
  if (__builtin_mul_overflow(rows, dim, &code_bytes)) {
    invariant("vector v5 leaf code capacity overflows");
  }
  // Rounded up to whole words: 100 rows need 2 words, the length decode_navigation_page demands of
  // each bitmap.
  const uint64_t words = (rows + 63) / 64;
  std::vector<core::NodeId> ids;
  std::vector<int8_t> codes;
  std::vector<float> scales;
  ids.reserve(rows);
  codes.reserve(code_bytes);
  scales.reserve(rows);
  FilterBitmaps filters;
  // The leaf's fixed charge plus the running charge of its filter map.
  const uint64_t fixed = saturating_add(saturating_mul(20, rows), code_bytes);
  // Two tallies of the same map: filter_charge estimates its memory, filter_raw counts its encoded
  // bytes, with 16 per entry for the two 8-byte counts written beside each name or value. For 100
  // rows, a 5-byte property with one 5-byte value adds 170 to the charge (77 + 93) and 58 to the
  // raw size (21 + 37).
  uint64_t filter_charge = 0;
  uint64_t filter_raw = 0;

  rewind_spool(spool, dim);
  uint64_t ordinal = 0;
  while (auto row = read_spool_row(spool, dim, budget)) {
    ids.push_back(row->node_id);
    const core::VecI8 q = core::quantize_i8(row->vector);
    // The decoder refuses a negative or non-finite scale, so such a row must not reach the file.
    if (q.codes.size() != dim || !std::isfinite(q.scale) || q.scale < 0) {
      invariant("vector v5 external quantizer returned an invalid row");
    }
    codes.insert(codes.end(), q.codes.begin(), q.codes.end());
    scales.push_back(q.scale);
    for (const auto& [property, value] : row->filters) {
      auto [prop_it, new_prop] = filters.try_emplace(property);
      // Only the first appearance of a property or value is charged; later rows just set a bit in
      // the existing bitmap.
      if (new_prop) {
        filter_charge = saturating_add(filter_charge, property.size() + kFilterEntryBytes);
        filter_raw = saturating_add(filter_raw, property.size() + 16);
      }
      auto [value_it, new_value] = prop_it->second.try_emplace(value);
      if (new_value) {
        // Allocated at full length with zeros, so rows seen before this value first appeared count
        // as not having it.
        value_it->second.assign(words, 0);
        const uint64_t bitmap = saturating_mul(8, words);
        filter_charge =
            saturating_add(filter_charge, saturating_add(value.size() + kFilterEntryBytes, bitmap));
        filter_raw = saturating_add(filter_raw, saturating_add(value.size() + 16, bitmap));
      }
      // Row 70 sets bit 6 of word 1. The guard keeps a spool with too many rows from writing past
      // the bitmap; the count check after the loop then reports the mismatch.
      if (ordinal < rows) value_it->second[ordinal / 64] |= uint64_t{1} << (ordinal % 64);
    }
    const uint64_t estimate =
        saturating_add(saturating_add(fixed, filter_charge), row_working_estimate(*row));
    // Noted before the budget test, so the statistics include the estimate that caused a refusal.
    note_working_estimate(stats, estimate);
    if (estimate > budget) {
      invariant(fmt::format("vector v5 leaf requires {} logical bytes, above budget {}", estimate,
                            budget));
    }
    ++ordinal;
  }
  if (ordinal != rows) invariant("vector v5 leaf row count changed while emitting nav page");

  // The 32 bytes are the four counts before ids, codes, scales and filters, and the fixed part is
  // 20 bytes a row (16 for the id, 4 for the scale) plus the codes. 100 rows of dimension 768
  // without filters give 32 + 2,000 + 76,800 = 78,832. This must equal what write_navigation
  // emits.
  const uint64_t raw = saturating_add(saturating_add(32, fixed), filter_raw);
  if (raw == 0 || raw > kMaxRawBlockBytes) {
    invariant(
        fmt::format("vector v5 external {} raw length {} is invalid", "navigation page", raw));
  }
  SpoolTempFile& output = *context.output;
  const uint64_t offset = output.position();
  std::optional<VectorV5BlockWriter> writer;
  try {
    writer.emplace(output, context.options.zstd_level);
  } catch (const std::runtime_error& e) {
    invariant(fmt::format("vector v5 nav zstd init failed: {}", e.what()));
  }
  try {
    write_navigation(*writer, ids, codes, scales, filters);
  } catch (const std::exception& e) {
    invariant(fmt::format("vector v5 nav encode failed: {}", e.what()));
  }
  std::pair<uint32_t, uint64_t> done;
  try {
    done = writer->finish();
  } catch (const std::exception& e) {
    invariant(fmt::format("vector v5 nav zstd finish failed: {}", e.what()));
  }
  const VectorV5BlockRef nav = block_ref(offset, done.second, raw, done.first, "navigation page");
  // Frees the compression context before write_exact_block creates its own.
  writer.reset();
  // The navigation buffers go before the exact block is written.
  std::vector<core::NodeId>().swap(ids);
  // Swapping with an empty temporary gives the capacity back, which clear() on a vector would
  // keep.
  std::vector<int8_t>().swap(codes);
  std::vector<float>().swap(scales);
  filters.clear();

  // The exact block must follow the navigation block in the file, as validate_footer checks them
  // in that order.
  const VectorV5BlockRef exact =
      write_exact_block(output, rows, spool, dim, context.options.zstd_level, budget, stats);
  // Tested before the push, so the index returned at the end fits in 32 bits.
  if (context.pages.size() >= (uint64_t{1} << 32)) {
    invariant("vector v5 external page count exceeds u32");
  }
  if (rows > UINT32_MAX) invariant("vector v5 leaf rows exceed u32");
  const uint64_t added =
      push_with_growth(context.pages, VectorV5PageRef{static_cast<uint32_t>(rows), nav, exact});
  context.metadata_bytes =
      saturating_add(context.metadata_bytes, saturating_mul(kPageSlotBytes, added));
  // Runs once the page is in the list and its slots are charged, so the budget sees the total
  // including this page.
  check_metadata_budget(context);
  return static_cast<uint32_t>(context.pages.size() - 1);
}

}  // namespace zelkra::storage::vector_v5
