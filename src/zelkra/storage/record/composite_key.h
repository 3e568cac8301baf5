// The key of a tuple of property values in a composite equality index. Per value, in order:
//
//   tag  u8   'b' Bool, 'n' I64 and F64, 's' Str, 'x' Bytes, 'd' Date, 't' DateTime
//   len  u32  little-endian length of the payload
//   payload   Bool one byte 0 or 1; a number as the 8 big-endian bytes of its 64-bit float
//             (an I64 converted first, -0.0 written as 0.0); Str and Bytes their bytes; Date the
//             day number as 4 big-endian bytes; DateTime the microseconds as 8 big-endian bytes
//
// A NaN, any other kind of value, or a payload of 2^32 bytes or more gives no key. These bytes
// are stored in side-cars: never change their meaning.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "zelkra/core/value/value.h"

namespace zelkra::storage {

std::optional<std::string> composite_key(std::span<const core::Value* const> values);

}  // namespace zelkra::storage
