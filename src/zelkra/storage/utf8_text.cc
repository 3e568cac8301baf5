/*
 * Decodes UTF-8 one sequence at a time; validation, lossy repair, character length and trimming
 * are all built on that single decoder. Each caller works by byte position: a non-zero length
 * covers one character, while zero marks ill-formed bytes, which validation rejects, repair
 * replaces and trimming stops at. The decoder reads its first byte unchecked, so the position must
 * be below the text's size.
 */
#include "zelkra/storage/utf8_text.h"

#include <cstdint>

namespace zelkra::storage {
namespace {

// Decodes one well-formed sequence at `pos`: its length and code point, or length 0 when the
// bytes there are ill-formed; `subpart` is then the length of the maximal subpart (>= 1).
struct Decoded {
  size_t length = 0;
  char32_t code_point = 0;
  size_t subpart = 1;
};

Decoded decode(std::string_view text, size_t pos) noexcept {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {1, b0, 1};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The narrowed second-byte bounds exclude overlong forms after E0 and F0, surrogates after ED
    // and values above U+10FFFF after F4. The loop restores the full range for later bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= text.size()) return {0, 0, i};
    const uint8_t b = byte(pos + i);
    // Here i counts the bytes accepted so far: F0 9F 41 gives a subpart of 2, and 41 is then
    // decoded afresh.
    if (b < lo || b > hi) return {0, 0, i};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, cp, need + 1};
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    if (d.length == 0) return false;
    pos += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode(bytes, pos);
    if (d.length > 0) {
      out.append(bytes.substr(pos, d.length));
      pos += d.length;
    } else {
      out += "\xEF\xBF\xBD";
      pos += d.subpart;
    }
  }
  return out;
}

size_t utf8_char_length(std::string_view text, size_t pos) noexcept {
  const Decoded d = decode(text, pos);
  return d.length > 0 ? d.length : 1;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  // Leading: decode forward.
  size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode(text, start);
    if (d.length == 0 || !is_white_space(d.code_point)) break;
    start += d.length;
  }
  // Trailing: step back over continuation bytes to each character start.
  size_t end = text.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && (static_cast<uint8_t>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) {
      --begin;
    }
    const Decoded d = decode(text, begin);
    // The character must end exactly at end. For an a, a space and a stray 80, the step back lands
    // on the space, whose length 1 differs from 2, so nothing is trimmed.
    if (d.length != end - begin || !is_white_space(d.code_point)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace zelkra::storage
