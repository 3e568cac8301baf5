// The structured debug notation shared by error and value debug forms.
#pragma once

#include <string>
#include <string_view>

namespace zelkra::core {

// A string in double quotes: '"' and '\' are backslash-escaped; tab, CR, LF and NUL are
// written \t, \r, \n, \0; other control or non-printable characters and combining
// (grapheme-extending) characters as \u{hex}; everything
// else (including non-ASCII letters) as it is. Invalid UTF-8 bytes are written \u{fffd}.
std::string debug_quote(std::string_view text);

}  // namespace zelkra::core
