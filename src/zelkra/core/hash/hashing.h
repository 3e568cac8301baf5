// Standard checksums and digests served by zlib and libxxhash: CRC-32 (IEEE) for records,
// runs, pages and footers; XXH3-64 (seed 0) for page checksums and content digests; XXH64.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace zelkra::core {

// CRC-32 with the IEEE polynomial (the zlib/PNG/Ethernet CRC). `crc32_update` continues a
// checksum over further bytes: crc32_update(crc32(a), b) == crc32(a ‖ b).
uint32_t crc32(std::string_view bytes);
uint32_t crc32_update(uint32_t crc, std::string_view bytes);
// The CRC-32 of a ‖ b from crc32(a), crc32(b) and the length of b, without reading the bytes.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

// XXH3 64-bit with seed 0 and the default secret.
uint64_t xxh3_64(std::string_view bytes);

// XXH3-64 (seed 0) where a result of 0 is returned as 1, so content digests and fingerprints
// are never 0 and 0 can mean "absent" where they are stored.
uint64_t nonzero_xxh3_64(std::string_view bytes);

// XXH64 with the given seed.
uint64_t xxh64(std::string_view bytes, uint64_t seed = 0);

// XXH3-64 (seed 0) over bytes that arrive in pieces; digest() equals xxh3_64 of their
// concatenation and may be taken at any point without ending the stream.
class Xxh3Stream {
 public:
  Xxh3Stream();
  ~Xxh3Stream();
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;

  void update(std::string_view bytes);
  uint64_t digest() const;
  // Starts over as a stream of no bytes.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelkra::core
