// CRC-32 (IEEE, the zlib polynomial) by carry-less multiplication: the input is folded 64 bytes
// at a time with PCLMULQDQ (16 at a time below 64 bytes), then reduced to 32 bits (Barrett). It
// gives zlib's value several times faster, for the WAL records and segments every commit checksums.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkra::core {

// Whether this processor has the instructions the folding needs (PCLMULQDQ and SSE4.1).
bool crc32_clmul_available() noexcept;

// Continues the CRC-32 `crc` (as zlib's crc32() takes and returns it) over `size` bytes, where
// `size` is at least 16 and a multiple of 16. Only when crc32_clmul_available().
uint32_t crc32_clmul_update(uint32_t crc, const unsigned char* data, size_t size) noexcept;

}  // namespace zelkra::core
