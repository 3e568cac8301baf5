// The two blocks of a vector v5 page, each one zstd frame (no dictionary, no content checksum)
// described in the footer by a block ref whose CRC-32 covers the stored bytes.
//
// Navigation block (raw), n rows, W = ceil(n / 64), integers little-endian:
//   u64 n | n x node id[16]            the rows' ids in page order (ascending NodeId)
//   u64 n x dim | n x dim i8 codes     row i owns bytes [i x dim, (i + 1) x dim)
//   u64 n | n x f32 scales             component j of row i ~ codes[i x dim + j] x scales[i]
//   u64 P | P properties (ascending bytes):
//     u64 len | name | u64 V | V values (ascending bytes): u64 len | value | u64 W | W x u64
//   Bit (i mod 64) of word (i / 64) is set when row i carries that property with that value;
//   a property is listed only when some row of the page carries a non-Null value for it.
//   Raw length: 32 + 16n + n x dim + 4n + sum over properties of
//   (name + 16 + sum over values of (value + 16 + 8W)).
// Exact block (raw): per row in page order its dim components as f32; n x dim x 4 bytes.
//
// A page's exact block follows its navigation block directly, and the next page follows it.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "zelkra/storage/search/vector/base/segment_footer.h"
#include "zelkra/storage/search/vector/base/spool.h"
#include "zelkra/storage/search/vector/base/tree_context.h"

namespace zelkra::storage::vector_v5 {

// Streams one zstd frame into the output at its current position, keeping the CRC-32 and the
// count of the stored bytes. Compressed output leaves in chunks of at most 32 KiB.
class VectorV5BlockWriter {
 public:
  // Throws the zstd error's text (the caller names the block).
  VectorV5BlockWriter(SpoolTempFile& output, int32_t level);
  ~VectorV5BlockWriter();
  VectorV5BlockWriter(const VectorV5BlockWriter&) = delete;
  VectorV5BlockWriter& operator=(const VectorV5BlockWriter&) = delete;

  void write(std::string_view bytes);
  // Ends the frame; returns (crc32, stored length).
  std::pair<uint32_t, uint64_t> finish();

 private:
  void drain(size_t filled);

  ZSTD_CCtx* context_ = nullptr;
  std::string staging_;
  uint32_t crc_ = 0;
  uint64_t written_ = 0;
  SpoolTempFile& output_;
  bool finished_ = false;
};

// Writes the leaf's navigation and exact blocks, appends its page ref and returns its position.
uint32_t emit_leaf(uint64_t rows, SpoolFile& spool, VectorV5TreeContext& context);
VectorV5BlockRef write_exact_block(SpoolTempFile& output, uint64_t rows, SpoolFile& spool,
                                   uint64_t dimension, int32_t level, uint64_t memory_budget,
                                   VectorV5BuildStats& stats);
VectorV5BlockRef block_ref(uint64_t offset, uint64_t stored, uint64_t raw, uint32_t crc32,
                           std::string_view name);
// Checks the stored bytes against the ref (length, size limits, CRC-32) and decompresses them.
std::string decode_compressed_block(std::string_view bytes, const VectorV5BlockRef& ref,
                                    std::string_view name);

}  // namespace zelkra::storage::vector_v5
