#include "zelkra/core/errors/debug_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdint>

#include "zelkra/core/errors/error.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::core {
namespace {

// Characters shown escaped although they are not ASCII controls: C1 controls, invisible
// formatting characters, the line/paragraph separators, and combining (grapheme-extending)
// characters, which would otherwise merge with the quote or escape before them.
bool is_non_printable(char32_t cp) {
  return cp < 0x20 || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) ||
         cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = utf8_decode(text, i, cp);
    if (len == 0) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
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
