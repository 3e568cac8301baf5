// UTF-8 text: decoding and encoding of single scalars, validation with a precise fault
// description, and trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkra::core {

// Decodes the scalar at text[i]; returns its length in bytes, or 0 when the bytes there are not
// a valid UTF-8 sequence (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_decode(std::string_view text, size_t i, char32_t& out);

void utf8_append(std::string& out, char32_t cp);

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
  size_t valid_up_to = 0;  // length of the longest valid prefix
  // Length of the invalid sequence that starts at valid_up_to (1 to 3); none when the input
  // ends inside an otherwise valid sequence.
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string description() const;
};

// The first fault of `bytes` as UTF-8 (overlong forms, surrogates and values above U+10FFFF
// are faults), or none when the bytes are valid.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_error(bytes).has_value(); }

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal subpart (the
// replacement rule of the WHATWG Encoding Standard).
std::string utf8_lossy(std::string_view bytes);
// The length in bytes of the character that starts at text[pos]: its UTF-8 sequence when
// well-formed, else 1 (one ill-formed byte).
inline size_t utf8_char_length(std::string_view text, size_t pos) {
  char32_t cp = 0;
  const size_t len = utf8_decode(text, pos, cp);
  return len > 0 ? len : 1;
}

// `text` without the characters of the Unicode White_Space property at both
// ends: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Bytes that are not UTF-8 are never white space.
std::string_view trim_unicode_whitespace(std::string_view text);
// The same at the start only.
std::string_view trim_unicode_whitespace_start(std::string_view text);
// The same at the end only.
std::string_view trim_unicode_whitespace_end(std::string_view text);

// The first control character of `text` (U+0000-U+001F and U+007F-U+009F), or none. Bytes
// that are not UTF-8 are not control characters.
std::optional<char32_t> find_control_character(std::string_view text);

}  // namespace zelkra::core
