// BLAKE3, plain (unkeyed) hash mode: note content hashes, catalog signatures, range-cache
// keys and derived node identifiers. Portable code following the published reference
// design; inputs here are small, so no SIMD paths.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zelkra::core {

using Blake3Digest = std::array<uint8_t, 32>;

// Incremental BLAKE3: update() any number of times, then read the output. Reading the
// output does not end the stream.
class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(std::string_view bytes);
  // The default 32-byte hash.
  Blake3Digest finalize() const;
  // The extendable output: out.size() bytes of the output stream (its first 32 bytes are
  // finalize()).
  void finalize_xof(std::span<uint8_t> out) const;

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t chunk_counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;

    size_t len() const { return 64 * size_t{blocks_compressed} + block_len; }
  };
  struct Output;

  Output chunk_output(const ChunkState& chunk) const;
  void push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  ChunkState chunk_;
  std::vector<std::array<uint32_t, 8>> cv_stack_;
};

Blake3Digest blake3(std::string_view bytes);

}  // namespace zelkra::core
