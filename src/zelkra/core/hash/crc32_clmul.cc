#include "zelkra/core/hash/crc32_clmul.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelkra::core {

#if defined(__x86_64__)

bool crc32_clmul_available() noexcept {
  static const bool available =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return available;
}

namespace {

// Helpers of the folding, compiled for the same instructions (a lambda would not be).
__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// acc folded 128 bits forward by the constants in k, plus the next 16 bytes.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold16(__m128i acc, __m128i k,
                                                               __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, next), low);
}

}  // namespace

// The folding constants of the bit-reflected polynomial 0xEDB88320: x^(4*128+64) mod P and
// x^(4*128) mod P (fold by 64 bytes), x^(128+64) and x^128 (fold by 16), x^64 (128 to 64 bits),
// then P' and P for the Barrett reduction.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul_update(uint32_t crc,
                                                                     const unsigned char* data,
                                                                     size_t size) noexcept {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

  // zlib's register is the complement of the running value.
  const __m128i start = _mm_cvtsi32_si128(static_cast<int>(~crc));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  __m128i x1 = _mm_xor_si128(load(data), start);
  __m128i x2;
  __m128i x3;
  if (size >= 64) {
    x2 = load(data + 16);
    x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    data += 64;
    size -= 64;

    while (size >= 64) {
      const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
      const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
      const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
      const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
      x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
      x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
      x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
      x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
      x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(data));
      x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(data + 16));
      x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(data + 32));
      x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(data + 48));
      data += 64;
      size -= 64;
    }

    // Four lanes into one.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold16(x1, x0, x2);
    x1 = fold16(x1, x0, x3);
    x1 = fold16(x1, x0, x4);
  } else {
    // Below 64 bytes one lane takes the input, 16 bytes a fold.
    data += 16;
    size -= 16;
  }
  while (size >= 16) {
    x1 = fold16(x1, x0, load(data));
    data += 16;
    size -= 16;
  }

  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);

  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return ~static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

#else

bool crc32_clmul_available() noexcept { return false; }
uint32_t crc32_clmul_update(uint32_t crc, const unsigned char*, size_t) noexcept { return crc; }

#endif

}  // namespace zelkra::core
