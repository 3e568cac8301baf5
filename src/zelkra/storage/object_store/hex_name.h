// Sequence numbers and versions inside object names: written as 16 zero-padded lower-case
// hexadecimal digits, read back leniently as any hexadecimal u64.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelkra::storage {

// An optional leading '+', then one or more of 0-9 a-f A-F, with a value below 2^64; nullopt
// for anything else (empty text, a lone sign, '-', other characters, overflow).
std::optional<uint64_t> parse_hex_u64(std::string_view text);

}  // namespace zelkra::storage
