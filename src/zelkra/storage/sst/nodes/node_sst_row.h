// NodeSstRow: one node version handed to the node SST writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/record/shared_bytes.h"

namespace zelkra::storage::sst::nodes {

struct NodeSstRow {
  // The version as NodeWriteRecord JSON, shared with the memtable entry it came from; null for
  // a tombstone.
  SharedBytes version;
  core::NodeId node_id;
  uint64_t lsn = 0;
  // The version already parsed, when the caller parsed it for work of its own: the writer then
  // reads it instead of parsing `version` again. It must outlive the batch the row goes into.
  const core::FlatNodeWriteRecord* parsed = nullptr;
};

}  // namespace zelkra::storage::sst::nodes
