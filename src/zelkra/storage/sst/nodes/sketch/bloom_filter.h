// BloomFilter: the split-block bloom filter of a bloom side-car, over NodeIds. Blocks, block
// choice and salts are those of the Parquet split-block bloom filter; the key hash is XXH3-64
// (seed 0) of the 16 id bytes as stored.
//
// Side-car object, integers little-endian; 32 * n + 36 bytes:
//
//   offset      size    field
//   0           8       magic "VQBLOOM\0"
//   8           1       format_major = 1 (offsets 8..11 are written as the u32 1; 9..11 ignored)
//   12          1       bits_per_key
//   13          3       zero, ignored
//   16          4       block_count n
//   20          8       key_count
//   28          32 * n  blocks, each 8 u32 words, word 0 first
//   28 + 32n    8       XXH3-64 (seed 0) of every byte before it
//
// Sizing: m = max(keys, 1) * max(bits_per_key, 1) bits (saturating); one block when m <= 256,
// else ceil(m / 256) blocks. These bytes are stored beside tables: never change their meaning.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage::sst::nodes {

inline constexpr std::array<char, 8> kBloomMagic{'V', 'Q', 'B', 'L', 'O', 'O', 'M', '\0'};
inline constexpr uint8_t kBloomFormatMajor = 1;
inline constexpr size_t kBloomHeaderBytes = 28;
inline constexpr size_t kBloomTrailerBytes = 8;
inline constexpr size_t kBloomBlockBytes = 32;
// The budget node and edge tables size their filters with.
inline constexpr uint8_t kBloomBitsPerKey = 10;

class BloomFilter {
 public:
  using Block = std::array<uint32_t, 8>;

  // An empty filter sized for `expected_keys` at `bits_per_key`; always at least one block.
  BloomFilter(uint64_t expected_keys, uint8_t bits_per_key);

  // The block count the sizing rule gives (saturating at the largest u32).
  static uint32_t blocks_for(uint64_t expected_keys, uint8_t bits_per_key);

  void insert(const core::NodeId& id);
  // False only when `id` was certainly never inserted.
  bool may_contain(const core::NodeId& id) const;

  // The side-car bytes.
  std::string encode() const;
  // Checks, in order (StorageError::Corrupted with `path`): "bloom body too small ({} bytes)",
  // "bloom magic mismatch", "unsupported bloom format_major={}", "bloom size mismatch:
  // expected {}, got {}", "bloom trailer xxhash mismatch", and "bloom filter has no blocks"
  // (a filter without blocks cannot be probed; writers never produce one).
  static BloomFilter parse(std::string_view path, std::string_view bytes);
  // parse, but the filter probes the blocks where they lie in `bytes`, which `owner` keeps
  // alive: a table's filter read from its side-car is not copied into blocks of its own, which
  // cost its first probe after open a second set of fresh pages as large as the side-car.
  static BloomFilter view(std::string_view path, std::shared_ptr<const void> owner,
                          std::string_view bytes);

  uint64_t key_count() const { return key_count_; }
  uint8_t bits_per_key() const { return bits_per_key_; }
  uint32_t block_count() const { return block_count_; }
  // A copy of the blocks.
  std::vector<Block> blocks() const;

 private:
  BloomFilter() = default;

  // Block `i` (< block_count()), of the filter's own blocks or of the viewed side-car bytes.
  Block block(size_t i) const;
  // The checked header fields of a side-car, the filter's blocks still empty; returns the
  // offset of its first block.
  static size_t parse_header(std::string_view path, std::string_view bytes, BloomFilter& filter);

  std::vector<Block> blocks_;          // built or parsed: the blocks; viewed: none
  std::shared_ptr<const void> owner_;  // viewed: keeps `viewed_` alive
  const char* viewed_ = nullptr;       // viewed: the first block's bytes, little-endian words
  uint32_t block_count_ = 0;
  uint64_t key_count_ = 0;
  uint8_t bits_per_key_ = 0;
};

}  // namespace zelkra::storage::sst::nodes
