// SipHash-2-4 with a 64-bit result: the keyed hash of the hash maps and sets whose keys
// come from stored or user data, keyed from the system random source so that iteration
// order and collisions cannot be steered from outside.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zelkra::core {

struct SipHashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;

  // The 16 key bytes as the reference implementation takes them: k0 from bytes 0-7 and k1
  // from bytes 8-15, each little-endian.
  static SipHashKey from_bytes(const std::array<uint8_t, 16>& bytes);
  // A fresh key from the system random source.
  static SipHashKey random();
};

// SipHash-2-4 over bytes that arrive in pieces.
class SipHasher {
 public:
  explicit SipHasher(SipHashKey key);

  void update(std::string_view bytes);
  // The 64-bit tag of everything fed so far; the hasher may take further bytes afterwards.
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian, fewer than 8
  unsigned tail_len_ = 0;
  uint64_t total_len_ = 0;
};

uint64_t siphash24(SipHashKey key, std::string_view bytes);

}  // namespace zelkra::core
