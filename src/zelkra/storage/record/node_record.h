// NodeRecord: one node as every read returns it, built from its newest live version.
// A tombstone never yields a record. Copies are deep.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage {

struct NodeRecord {
  core::NodeId id;
  std::set<std::string> labels;  // ascending by bytes, no duplicates
  core::PropertyMap properties;  // ascending by name bytes
  uint64_t lsn = 0;              // of the version the record was read from
  uint64_t schema_version = 0;
};

// A NodeRecord with its properties as a PropertyList, as label scans build Arrow tables from.
struct FlatNodeRecord {
  core::NodeId id;
  std::set<std::string> labels;   // ascending by bytes, no duplicates
  core::PropertyList properties;  // ascending by name bytes, no duplicates
  uint64_t lsn = 0;
  uint64_t schema_version = 0;
};

// The names of stored label ids through the label dictionary; ids at or past its end are
// skipped (no fallback label).
std::set<std::string> label_names_from_ids(const std::vector<uint32_t>& ids,
                                           const catalog::LabelDict& dict);

}  // namespace zelkra::storage
