// Node lookups in one node SST through a Parquet input whose metadata was parsed once: an
// object in memory or a pinned stored object read through the byte-range cache. Row groups
// whose node_id statistics cannot hold a wanted id are never read, so an id outside every row
// group's bounds costs no data read at all.
#pragma once

#include <span>
#include <string_view>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"

namespace zelkra::storage::sst::nodes {

// The input of a pinned object: its metadata from the reader (held, or read from the footer:
// "parquet open: {}"; a store or cache failure keeps its own StorageError).
NodeSstInput pinned_input(const NodeSstFileReader& reader);

// The first row of `id` in the row groups its statistics allow ("parquet build: {}", "parquet
// read: {}").
NodeRowLookup lookup_node(const NodeSstInput& input,
                          std::span<const catalog::PropertyDef> properties, const core::NodeId& id,
                          const catalog::LabelDict& labels, std::string_view fallback_label);

// The newest version of each of `ids` into `versions`, in chunks of batch_lookup_chunk_from_env
// ids: row groups pruned by node_id statistics, then the rows found by the node_id filter.
void batch_lookup(const NodeSstInput& input, std::span<const catalog::PropertyDef> properties,
                  std::span<const core::NodeId> ids, const catalog::LabelDict& labels,
                  std::string_view fallback_label, NodeVersions& versions);

}  // namespace zelkra::storage::sst::nodes
