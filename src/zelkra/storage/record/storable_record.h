// The write boundary of stored records: what staging refuses so that no committed record, WAL
// entry or manifest becomes unreadable.
//
// The tagged JSON writer turns a non-finite float into null and writes text bytes as they are,
// and the JSON reader nests at most 127 levels (a budget of 128 per document). A record that
// carries NaN, an infinity, a non-UTF-8 text or too deep a value would therefore be committed
// and then read back wrong or not at all. These checks refuse such a write before it is staged.
//
// Depth of a property value in its stored form (containers opened by the reader):
//
//   Null Bool I64 F64 Str    0          Bytes  {"$bytes":[..]}          2
//   Vec [..]                 1          VecI8  {"$i8vec":[s,[..]]}      3
//   Date DateTime {"$..":n}  1          List   {"$list":[..]}           2 + deepest element
//                                       Map    {"$map":{..}}            2 + deepest value
//
// A record is {"properties":{name: value, ...}, ...}: two levels around each property value,
// so a property value may be at most kMaxStoredValueDepth = 125 levels deep.
#pragma once

#include <string>
#include <string_view>

#include "zelkra/core/json/write_records.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage {

inline constexpr int kMaxStoredValueDepth = 125;

// Throws StorageError::Core (a CoreError::Type) naming the property when a value holds a
// non-finite float (F64, a Vec element, a VecI8 scale), a text or a property/map name that is
// not UTF-8, or nests deeper than kMaxStoredValueDepth.
void check_storable_properties(const core::PropertyMap& properties);

// Throws StorageError::Core when `name` (an edge type or a label) is empty (a CoreError::Schema,
// worded as for an empty property name) or not UTF-8 (a CoreError::Type): it is stored in WAL
// keys and in the manifest's label dictionary.
void check_storable_name(std::string_view what, std::string_view name);

// The record's JSON after check_storable_properties: the serialisers every staging path uses.
std::string storable_node_json(const core::NodeWriteRecord& record);
// The same written over `out`, whose capacity a caller reuses record after record.
void storable_node_json(const core::NodeWriteRecord& record, std::string& out);
std::string storable_edge_json(const core::EdgeWriteRecord& record);

}  // namespace zelkra::storage
