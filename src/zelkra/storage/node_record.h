// NodeRecord: a node as reads return it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "zelkra/core/node_id.h"
#include "zelkra/core/value.h"

namespace zelkra::storage {

struct NodeRecord {
  core::NodeId id;
  std::set<std::string> labels;  // names, ascending byte order
  core::PropertyMap properties;
  uint64_t lsn = 0;
  uint64_t schema_version = 0;
};

}  // namespace zelkra::storage
