/*
 * Decodes, encodes, validates, repairs and trims UTF-8 held in byte strings. Two separate paths
 * read the bytes: the scalar decoder, which trimming and the control character search rely on,
 * reports just success or failure, while the fault finder also tells where a sequence breaks and
 * after how many bytes. Lossy conversion is a loop around the fault finder. The functions share no
 * state, and the trimming functions return views into the caller's text, which must outlive them.
 */
#include "zelkra/core/text/utf8_text.h"

#include <fmt/format.h>

#include <cstring>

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
  // With lead E0 a second byte below A0 would encode a value under 0x800; with ED, A0 would begin
  // the surrogates at U+D800; with F4, 90 would reach 0x110000.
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

// The scalar value at text[i] and its length; a byte that does not start a complete, valid
// sequence reads as U+FFFD of length 1, so malformed input is never taken for white space.
char32_t decode_at(std::string_view text, size_t i, size_t& len) {
  char32_t c = 0;
  len = utf8_decode(text, i, c);
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  return c;
}

}  // namespace

// The caller must pass i < text.size(), as the lead byte is read before any length check. out is
// written only on success.
size_t utf8_decode(std::string_view text, size_t i, char32_t& out) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  const size_t len = b0 < 0x80           ? 1
                     : (b0 >> 5) == 0x6  ? 2
                     : (b0 >> 4) == 0xE  ? 3
                     : (b0 >> 3) == 0x1E ? 4
                                         : 0;
  if (len == 0 || i + len > text.size()) return 0;
  // The masks strip the length marker from the lead byte; every continuation byte then adds six
  // bits. E2 82 AC gives 0x2, 0x82 and finally 0x20AC.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest value that needs each length, indexed by len. C0 AF decodes to 0x2F, which is below
  // 0x80 and so is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// The size of cp alone picks the number of bytes, so the caller must pass a valid scalar value.
// U+20AC falls in the three-byte branch and becomes E2 82 AC.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each round drops the part already handled, so the fault's index is relative to what remains,
  // not to the original input.
  while (auto fault = find_utf8_error(bytes)) {
    out.append(bytes.substr(0, fault->valid_up_to));
    out += "\xEF\xBF\xBD";
    // No error length means that the input ended inside a sequence: the whole tail is skipped and
    // stands as one U+FFFD, as in "ok" followed by E2 82.
    const size_t skip = fault->error_len ? *fault->error_len : bytes.size() - fault->valid_up_to;
    bytes.remove_prefix(fault->valid_up_to + skip);
  }
  out.append(bytes);
  return out;
}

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
    // Runs of ASCII, the common text, are passed eight bytes at a time.
    uint64_t word = 0;
    // The mask picks the top bit of each of the eight bytes, which is clear in ASCII, so byte
    // order does not matter. memcpy allows the load at an unaligned address.
    while (i + 8 <= n &&
           (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
    }
    // The eight-byte steps may have ended exactly at n, where there is no lead byte to read.
    if (i >= n) break;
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
      // For E2 82 followed by "x" the check fails at k = 2, so the fault covers two bytes and "x"
      // is left out of it.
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

std::string_view trim_unicode_whitespace_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    // Steps back over at most three continuation bytes, the most that a four-byte sequence has, to
    // find where the last character begins.
    while (start > 0 && end - start < 4 && is_continuation(static_cast<uint8_t>(text[start]))) {
      --start;
    }
    size_t len = 0;
    // The character must end exactly at end. For a space followed by a stray 85, the step back
    // lands on the space, whose length of 1 stops short of end, so nothing is cut.
    if (!is_white_space(decode_at(text, start, len)) || start + len != end) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(text));
}

std::optional<char32_t> find_control_character(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const size_t len = utf8_decode(text, pos, cp);
    // On a failed decode cp is still 0, which would pass for U+0000 without the test of len.
    if (len > 0 && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) return cp;
    pos += len > 0 ? len : 1;
  }
  return std::nullopt;
}

}  // namespace zelkra::core
