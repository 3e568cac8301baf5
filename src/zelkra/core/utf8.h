// UTF-8 decoding and encoding of single scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkra::core {

// Decodes the scalar at text[i]; returns its length in bytes, or 0 when the bytes there are not
// a valid UTF-8 sequence (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_decode(std::string_view text, size_t i, char32_t& out);

void utf8_append(std::string& out, char32_t cp);

}  // namespace zelkra::core
