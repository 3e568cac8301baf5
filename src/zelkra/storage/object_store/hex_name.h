// Hexadecimal parts of object names. Sequence numbers and versions are written as 16
// zero-padded lower-case hexadecimal digits and read back leniently as any hexadecimal u64;
// table ids are written as 32 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/ids/uuid.h"

namespace zelkra::storage {

// An optional leading '+', then one or more of 0-9 a-f A-F, with a value below 2^64; nullopt
// for anything else (empty text, a lone sign, '-', other characters, overflow).
std::optional<uint64_t> parse_hex_u64(std::string_view text);

// The id as 32 lower-case hexadecimal digits.
std::string sst_id_hex(const core::Uuid& id);

}  // namespace zelkra::storage
