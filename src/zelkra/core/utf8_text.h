// UTF-8 validation with a precise fault description, and trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkra::core {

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

// `text` without the characters of the Unicode White_Space property at both
// ends: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Bytes that are not UTF-8 are never white space.
std::string_view trim_unicode_whitespace(std::string_view text);
// The same at the start only.
std::string_view trim_unicode_whitespace_start(std::string_view text);

}  // namespace zelkra::core
