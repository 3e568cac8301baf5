#include "zelkra/core/utf8_text.h"

#include <fmt/format.h>

namespace zelkra::core {
namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Sequence width announced by a lead byte; 0 for bytes that cannot start a sequence
// (continuations, the overlong leads C0/C1, and F5-FF).
int lead_width(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte, which excludes overlong forms, surrogates and values
// above U+10FFFF.
bool second_byte_ok(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return is_continuation(b);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the scalar value whose encoding starts at text[i]. A byte that does not start a
// complete sequence decodes as U+FFFD of length 1, so malformed input is never taken for
// white space.
char32_t decode_at(std::string_view text, size_t i, size_t& len) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  const int width = lead_width(b0);
  len = 1;
  if (width == 1) return b0;
  if (width == 0 || i + static_cast<size_t>(width) > text.size()) return 0xFFFD;
  char32_t c = b0 & (0xFF >> (width + 1));
  for (int k = 1; k < width; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if (!is_continuation(b)) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  len = static_cast<size_t>(width);
  return c;
}

}  // namespace

std::string Utf8Error::description() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    const int width = lead_width(lead);
    if (width == 1) {
      ++i;
      continue;
    }
    if (width == 0) return Utf8Error{i, 1};
    // Byte k of the sequence (k >= 1): missing means incomplete, wrong means a fault of k bytes.
    for (int k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const auto b = static_cast<uint8_t>(bytes[i + k]);
      const bool ok = k == 1 ? second_byte_ok(lead, b) : is_continuation(b);
      if (!ok) return Utf8Error{i, static_cast<uint8_t>(k)};
    }
    i += static_cast<size_t>(width);
  }
  return std::nullopt;
}

std::string_view trim_unicode_whitespace_start(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  return text.substr(begin);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  text = trim_unicode_whitespace_start(text);
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<uint8_t>(text[start]))) {
      --start;
    }
    size_t len = 0;
    if (!is_white_space(decode_at(text, start, len)) || start + len != end) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace zelkra::core
