// Rows and label definitions for the node SST tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/sst/nodes/node_sst_row.h"

namespace zelkra::storage::sst::nodes::testing {

// The id whose last eight bytes are `n` big-endian, so ids ascend with n.
inline core::NodeId id_of(uint64_t n, uint8_t first = 0) {
  core::NodeId id;
  id.bytes[0] = first;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

inline NodeSstRow live_row(core::NodeId id, uint64_t lsn, core::PropertyMap properties,
                           std::vector<uint32_t> labels = {}, uint64_t schema_version = 1) {
  core::NodeWriteRecord record{std::move(properties), schema_version, std::move(labels)};
  return NodeSstRow{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), id, lsn};
}

inline NodeSstRow tombstone_row(core::NodeId id, uint64_t lsn) {
  return NodeSstRow{nullptr, id, lsn};
}

inline catalog::PropertyDef property(std::string name, catalog::DataType::Kind kind,
                                     uint32_t dim = 0) {
  catalog::PropertyDef def;
  def.name = std::move(name);
  def.data_type = catalog::DataType{kind, dim};
  return def;
}

}  // namespace zelkra::storage::sst::nodes::testing
