// The wire form of a property Value inside a node property page: a tag byte, then a body.
//
//   0 Null (nested only) | 1 Bool u8 | 2 I64 i64 | 3 F64 bits | 4 Str u32 len, UTF-8 |
//   5 Bytes u32 len, bytes | 6 Vec u32 n, n x f32 | 7 VecI8 u32 n, n x i8, f32 scale |
//   8 Date i32 | 9 DateTime i64 | 10 List u32 n, n values |
//   11 Map u32 n, per entry u32 key len, key, value (keys strictly ascending bytewise)
//
// A top-level Null is never encoded: a Null cell is a row with state 0.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "zelkra/core/value/column_cells.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/sst/pages/node_property_limits.h"

namespace zelkra::storage::sst::pages {

// The wire size of `value` with every value limit enforced (StorageError::Precondition).
uint64_t measure_node_property_value(const core::Value& value, const NodePropertyLimits& limits);
// Appends the wire form of `value`.
void encode_node_property_value(const core::Value& value, std::string& out);
// Decodes the value bytes of one state-1 row (StorageError::Corrupted on any fault).
core::Value decode_node_property_cell(std::string_view bytes, const NodePropertyLimits& limits);
// The same value as a tagged cell: Bool, I64, F64 and Str in place (a text views `bytes`), every
// other kind decoded by decode_node_property_cell and kept in `others`, which the cell points
// into. Faults as decode_node_property_cell.
void decode_node_property_cell_into(std::string_view bytes, const NodePropertyLimits& limits,
                                    core::TaggedCell& cell, std::deque<core::Value>& others);

}  // namespace zelkra::storage::sst::pages
