// Write records: the stored JSON form of one node or edge version. These bytes are the payload
// of staged writes, memtable entries, WAL records and exact node records: a stored format.
//
//   node  {"properties":{...tagged values...},"schema_version":3,"labels":[0,2]}
//   edge  {"properties":{...},"schema_version":1}
//
// Reading accepts the object form with members in any order (unknown members skipped with
// their values, a repeated member refused, missing members defaulted to {}, 0, []) or the
// positional array form [properties, schema_version, labels] with missing trailing elements
// defaulted. An edge record treats "labels" as an unknown member, so node and edge records
// read as each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/value/value.h"

namespace zelkra::core {

struct NodeWriteRecord {
  PropertyMap properties;
  uint64_t schema_version = 0;
  std::vector<uint32_t> labels;  // label dictionary identifiers, in stored order

  // Compact JSON; cannot fail.
  static std::string to_json(const NodeWriteRecord& record);
  // The same bytes written over `out` (its capacity kept: a caller's buffer reused per record).
  static void to_json(const NodeWriteRecord& record, std::string& out);
  // Throws StorageError::Json carrying the reader's JsonError.
  static NodeWriteRecord from_json(std::string_view bytes);
  // Only the label identifiers of the record, the properties skipped unread (their syntax is
  // still checked). Throws as from_json for what is not a node record.
  static std::vector<uint32_t> labels_from_json(std::string_view bytes);
};

// Properties ascending by name without repeats: a PropertyMap's content in one allocation.
using PropertyList = std::vector<std::pair<std::string, Value>>;

// A node record read with its properties as a PropertyList, for reads that decode many records:
// the same content and the same refusals as NodeWriteRecord::from_json.
struct FlatNodeWriteRecord {
  PropertyList properties;
  uint64_t schema_version = 0;
  std::vector<uint32_t> labels;

  // `scratch` holds the properties as read; passing the same one to every call reuses it.
  static FlatNodeWriteRecord from_json(std::string_view bytes, PropertyList& scratch);
  // The fields read into buffers the caller reuses from record to record, for reads that
  // consume each record at once: the content and refusals of from_json, no record allocated.
  static void read_into(std::string_view bytes, PropertyList& properties, uint64_t& schema_version,
                        std::vector<uint32_t>& labels);
};

struct EdgeWriteRecord {
  PropertyMap properties;
  uint64_t schema_version = 0;

  static std::string to_json(const EdgeWriteRecord& record);
  static EdgeWriteRecord from_json(std::string_view bytes);
  // Only the property `name` of the record (none when it has none), the other properties
  // skipped unread (their syntax is still checked). Throws as from_json.
  static std::optional<Value> property_from_json(std::string_view bytes, std::string_view name);
};

}  // namespace zelkra::core
