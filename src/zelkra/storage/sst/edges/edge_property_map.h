// Property maps of edges read from an edge table: the declared property streams of a table
// are decoded once and shared by all its edges; one edge's map merges its overflow object and
// its declared cells, a declared value replacing an overflow entry of the same name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/value/value.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

namespace zelkra::storage::sst::edges {

struct DeclaredPropertyColumn {
  std::string name;
  std::vector<PropertyCell> cells;  // one per edge row, in edge ordinal order
};

// The streams of `names` that the table carries, in the order of `names`.
std::vector<DeclaredPropertyColumn> declared_property_columns(
    const EdgeSstReader& reader, const std::vector<std::string>& names);

// The properties of edge `index`. Overflow text that is not a property map is
// StorageError::Json; a declared cell that is not tagged JSON is StorageError::Invariant
// "edge declared property '{}' decode at idx {}: {}". A column shorter than `index` is
// skipped.
core::PropertyMap edge_property_map(std::optional<std::string_view> overflow_json,
                                    const std::vector<DeclaredPropertyColumn>& columns,
                                    uint64_t index);

}  // namespace zelkra::storage::sst::edges
