/*
 * Turns text into a double-quoted debug string and gives zelkra::Error its default debug form. The
 * quoting loop decodes one character at a time, picks a short escape, a hex escape or a plain
 * copy, and advances by the decoded length.
 */
#include "zelkra/core/debug_text.h"

#include <fmt/format.h>

#include <cstdint>

#include "zelkra/core/error.h"

namespace zelkra::core {
namespace {

// Decodes one UTF-8 scalar at text[i]; returns its length, or 0 for an invalid sequence.
size_t decode_utf8(std::string_view text, size_t i, char32_t& out) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  // Keeps the lead byte's payload bits; the loop then adds six bits per continuation byte. E2 82
  // AC: 0x2, then 0x82, then 0x20AC.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest value allowed per length, so overlong forms fail: C0 80 decodes to 0, below 0x80, and
  // is invalid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Characters shown escaped although they are not ASCII controls: C1 controls, invisible
// formatting characters and the line/paragraph separators.
bool is_non_printable(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD ||
         (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += "\\u{fffd}";
      // Moves on by one byte only, so a truncated E2 82 at the end gives two replacement escapes.
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_non_printable(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace zelkra::core

namespace zelkra {
std::string Error::debug() const { return core::debug_quote(text()); }
}  // namespace zelkra
