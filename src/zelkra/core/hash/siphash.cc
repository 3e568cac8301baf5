/*
 * Computes SipHash-2-4 incrementally: the key seeds four 64-bit words, update() mixes the input in
 * as little-endian 8-byte words, and finish() adds the last partial word and folds the state into
 * one value. Up to seven bytes wait in the tail between calls, so how the input is split does not
 * change the result. update() writes its local state back while finish() discards it, which is why
 * hashing can go on after a finish().
 */
#include "zelkra/core/hash/siphash.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <random>

namespace zelkra::core {
namespace {

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

SipHashKey SipHashKey::from_bytes(const std::array<uint8_t, 16>& bytes) {
  return {load_le64(bytes.data()), load_le64(bytes.data() + 8)};
}

SipHashKey SipHashKey::random() {
  // One getrandom call: maps are made per commit, and a std::random_device costs several
  // times the hashing that the map then does.
  std::array<uint8_t, 16> bytes;
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked, so the loop resumes at `filled`; an interrupted
    // call is retried, and another failure leads to std::random_device below.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled == bytes.size()) return from_bytes(bytes);
  std::random_device device;
  auto word = [&] { return (uint64_t{device()} << 32) | device(); };
  const uint64_t k0 = word();
  return {k0, word()};
}

SipHasher::SipHasher(SipHashKey key)
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

void SipHasher::update(std::string_view bytes) {
  SipState s{v0_, v1_, v2_, v3_};
  total_len_ += bytes.size();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  // Bytes pending from an earlier call come first in the word: with 3 waiting, the next 5 complete
  // it.
  while (n > 0 && tail_len_ != 0) {
    tail_ |= uint64_t{*p++} << (8 * tail_len_);
    --n;
    if (++tail_len_ == 8) {
      s.compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; n >= 8; p += 8, n -= 8) s.compress(load_le64(p));
  for (size_t i = 0; i < n; ++i) tail_ |= uint64_t{p[i]} << (8 * i);
  // Either the tail was emptied above and n bytes are left over, or n is 0 and the tail still
  // waits; the sum holds for both.
  tail_len_ = static_cast<unsigned>(n) + tail_len_;
  v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
}

uint64_t SipHasher::finish() const {
  SipState s{v0_, v1_, v2_, v3_};
  // The shift keeps the length modulo 256 in the top byte, which a tail of at most 7 bytes leaves
  // free.
  s.compress(tail_ | (total_len_ << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash24(SipHashKey key, std::string_view bytes) {
  SipHasher hasher(key);
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace zelkra::core
