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
#include "zelkra/storage/sst/pages/node_property_limits.h"
#include "zelkra/storage/writer/commit/write_batch.h"

namespace zelkra::storage {

struct EncodedNodePayload {
  bool encoded = false;      // false: the row is encoded as it is staged
  uint32_t label_id = 0;     // the record's one label id
  SharedBytes block;         // the record, when longer than `pooled_bytes`
  std::string short_json;    // the record, when short enough for the session's pool
  std::exception_ptr error;  // the row's refusal: check_storable_properties, then the next check
};

// Refuses, with the flush's own text, a property that the node property pages of a flush would
// refuse (sst::pages::check_node_property under `limits`), so that an acknowledged commit never
// stops a later flush. Staging runs it on every node record after the storable-value checks.
void check_flushable_node_properties(const core::PropertyMap& properties,
                                     const sst::pages::NodePropertyLimits& limits);

// One entry per row, in row order. Rows with a Null property are left to the staging (their
// record drops it first), as are all rows of a call too small to share out. `label_id`: the id
// the label will have once interned; `schema_version` the version each record carries. Each
// row's property map is lent to the encoding and is back in its row, unchanged, on return (also
// when it throws: only a failure to allocate).
std::vector<EncodedNodePayload> encode_node_payloads(std::span<NodeUpsertRow> rows,
                                                     uint32_t label_id, size_t pooled_bytes,
                                                     uint64_t schema_version = 0);

}  // namespace zelkra::storage
