/*
 * Writes ids as hexadecimal text and reads hexadecimal numbers back, refusing malformed or
 * oversized input with nullopt.
 */
#include "zelkra/storage/object_store/hex_name.h"

namespace zelkra::storage {

std::string sst_id_hex(const core::Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : id.bytes) {
    // High half first, so the byte 0xa5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<uint64_t> parse_hex_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // The shift needs the top four bits clear. Counting value rather than digits lets any number
    // of leading zeros through.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace zelkra::storage
