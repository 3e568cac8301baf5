/*
 * Converts between raw bytes and base64 text. Encoding packs three bytes into a 24-bit number and
 * emits it as four 6-bit symbols; the URL form is a rewrite of that output. Decoding checks the
 * length, the padding, the symbols and the unused low bits, in that order, before it builds any
 * output, so its final loop can use the table values unchecked.
 */
#include "zelkra/core/codec/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace zelkra::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotInAlphabet = -1;

// Inverts kAlphabet at compile time; '=' stays kNotInAlphabet, which is how a pad in the middle of
// a text gets refused.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

// A character as the error messages show it: printable ASCII quoted, anything else as hex.
std::string show(char c) {
  const auto b = static_cast<uint8_t>(c);
  if (b >= 0x20 && b < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", b);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 16 bytes give 18 / 3 * 4 = 24 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two leftover bytes fill the top of the 24-bit group and the rest is zero, which
    // yields the zero unused bits that base64_decode insists on.
    const uint32_t v = uint32_t{p[i]} << 16 | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    throw Base64Error(
        fmt::format("invalid base64 length: {} characters is not a multiple of 4", text.size()));
  }
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) {
    throw Base64Error(fmt::format("invalid base64 padding: {} trailing '=' characters", pad));
  }
  const size_t symbols = text.size() - pad;
  for (size_t i = 0; i < symbols; ++i) {
    if (kDecode[static_cast<uint8_t>(text[i])] == kNotInAlphabet) {
      throw Base64Error(fmt::format("invalid base64 character {} at offset {}", show(text[i]), i));
    }
  }
  // With one "=" the last symbol carries 2 unused bits, with two "=" it carries 4; canonical
  // encodings leave them zero, so every byte string has exactly one accepted text.
  if (pad > 0) {
    const size_t last = symbols - 1;
    const int unused_mask = pad == 1 ? 0x3 : 0xF;
    if (kDecode[static_cast<uint8_t>(text[last])] & unused_mask) {
      throw Base64Error(fmt::format(
          "invalid base64 last symbol {} at offset {}: its unused low bits are not zero",
          show(text[last]), last));
    }
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Holds symbols until 8 bits are ready. For "Zg==", 25 and 32 make the 12 bits 011001100000;
  // dropping the low 4 leaves 0x66, "f". Older bits shift off the top harmlessly, since at most
  // the low 12 are ever read.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(kDecode[static_cast<uint8_t>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace zelkra::core
