// The record JSON of the rows of one merge_nodes call, encoded side by side on the CPU pool
// before the rows are staged one after another. Staging a row then only takes the block made
// for it: the checks and the serialisation, the larger part of staging a node, run in parallel.
// Nothing here decides an outcome: a row's storable-value refusal is kept and thrown when the
// row is staged, at the point where staging it alone would throw it.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "zelkra/storage/record/shared_bytes.h"
#include "zelkra/storage/writer/write_batch.h"

namespace zelkra::storage {

struct EncodedNodePayload {
  bool encoded = false;      // false: the row is encoded as it is staged
  uint32_t label_id = 0;     // the record's one label id
  SharedBytes block;         // the record, when longer than `pooled_bytes`
  std::string short_json;    // the record, when short enough for the session's pool
  std::exception_ptr error;  // check_storable_properties' refusal of the row
};

// One entry per row, in row order. Rows with a Null property are left to the staging (their
// record drops it first), as are all rows of a call too small to share out. `label_id`: the id
// the label will have once interned. Each row's property map is lent to the encoding and is
// back in its row, unchanged, on return (also when it throws: only a failure to allocate).
std::vector<EncodedNodePayload> encode_node_payloads(std::span<NodeUpsertRow> rows,
                                                     uint32_t label_id, size_t pooled_bytes);

}  // namespace zelkra::storage
