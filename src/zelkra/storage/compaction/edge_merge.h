// The edge merge: the edge tables of one compaction group (one edge type in one direction)
// become one new edge table that keeps, for every edge (key, partner), exactly its newest
// version.
//
// Winner rule: for every (key, partner) the version with the greatest Lsn; between equal Lsns
// the one of the input listed first. Older versions are stepped over without copying their
// property texts. With `reaches_deepest_level` set (the plan merges every table of the group) a
// tombstone winner is dropped with all its older versions; otherwise it is written.
//
// Each input is validated whole when it is opened (EdgeSstReader), then read front to back
// once: per input only the current key's partners and one page of each property stream are
// held. Beyond what the container's own checks cover, every partner block offset is bounded by
// the partners section, every edge ordinal by the table's edge_count, and the partner blocks of
// a table must add up to exactly its edge_count; damage is StorageError::Corrupted naming the
// input's object.
//
// The body runs on one thread, owns what it makes and touches neither the store nor the
// manifest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/cache/byte_buffer.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"

namespace zelkra::storage::compaction {

// One input: the whole table object and the path that names it in damage errors.
struct EdgeMergeSource {
  Bytes bytes;
  std::string path = "<edges>";
};

struct EdgeMergeRequest {
  std::vector<EdgeMergeSource> sources;           // input number = position
  std::string scope;                              // the edge type's name
  std::optional<catalog::EdgeTypeDef> edge_type;  // when the schema declares it
  bool inverse = false;
  bool reaches_deepest_level = false;
  // Receives the edge-point side-car of a forward table; none: its entries are checked only.
  std::unique_ptr<sst::edges::EdgePointSink> edge_point;
  core::EnvLookup env = core::process_env();
};

// The declared property names in declaration order (none for an undeclared type).
std::vector<std::string> declared_edge_property_names(const std::optional<catalog::EdgeTypeDef>&);

// Throws StorageError: the container's open errors and the merge's own (Invariant "unsupported
// offsets_bits={}; expected one of 24/32/40/48", "offset read out of bounds: cursor={} need={}
// len={}", "edge merge cursor popped past its end"; Corrupted "property stream {} row count {}
// != edge_count {}", "property stream {} carries more than edge_count {} rows", "property page
// {} is truncated", "unknown codec {} for property stream {}"), or the writer's.
sst::edges::EdgeSstSummary merge_edge_inputs(EdgeMergeRequest request);

}  // namespace zelkra::storage::compaction
