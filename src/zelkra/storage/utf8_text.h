// Small UTF-8 helpers for URI and environment texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkra::storage {

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;
// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal subpart (the
// replacement rule of the WHATWG Encoding Standard).
std::string utf8_lossy(std::string_view bytes);
// The length in bytes of the character that starts at `text[pos]`: its UTF-8 sequence when
// well-formed, else 1 (one ill-formed byte).
size_t utf8_char_length(std::string_view text, size_t pos) noexcept;
// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace zelkra::storage
