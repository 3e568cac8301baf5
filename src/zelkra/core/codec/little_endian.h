// Little-endian loads and stores of fixed-width fields of our binary formats. Callers check
// bounds before a load; these helpers never look past the `width` bytes they are given.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zelkra::core {

// The unsigned value of `width` (1 to 8) bytes at `bytes[pos]`, least significant byte first.
inline uint64_t load_le(std::string_view bytes, size_t pos, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[pos + i])) << (8 * i);
  }
  return value;
}

inline void append_le(std::string& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

inline void store_le(std::string& out, size_t pos, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out[pos + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace zelkra::core
