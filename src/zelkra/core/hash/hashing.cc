#include "zelkra/core/hash/hashing.h"

#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <new>

#include "zelkra/core/hash/crc32_clmul.h"

namespace zelkra::core {

uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
  // The folding road takes the longest multiple of 16 bytes; zlib the rest.
  constexpr size_t kFoldMinimum = 64;
  if (bytes.size() >= kFoldMinimum && crc32_clmul_available()) {
    const size_t folded = bytes.size() & ~size_t{15};
    crc = crc32_clmul_update(crc, reinterpret_cast<const unsigned char*>(bytes.data()), folded);
    bytes.remove_prefix(folded);
  }
  // zlib takes a 32-bit length; feed larger inputs in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  uLong value = crc;
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kSlice);
    value = ::crc32(value, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(value);
}

uint32_t crc32(std::string_view bytes) { return crc32_update(0, bytes); }

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return static_cast<uint32_t>(::crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(length_b)));
}

uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

uint64_t nonzero_xxh3_64(std::string_view bytes) {
  const uint64_t digest = xxh3_64(bytes);
  return digest == 0 ? 1 : digest;
}

uint64_t xxh64(std::string_view bytes, uint64_t seed) {
  return XXH64(bytes.data(), bytes.size(), seed);
}

struct Xxh3Stream::State {
  XXH3_state_t* xxh = XXH3_createState();
  ~State() { XXH3_freeState(xxh); }
};

Xxh3Stream::Xxh3Stream() : state_(std::make_unique<State>()) {
  if (state_->xxh == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state_->xxh);
}

Xxh3Stream::~Xxh3Stream() = default;

void Xxh3Stream::update(std::string_view bytes) {
  XXH3_64bits_update(state_->xxh, bytes.data(), bytes.size());
}

uint64_t Xxh3Stream::digest() const { return XXH3_64bits_digest(state_->xxh); }

}  // namespace zelkra::core
