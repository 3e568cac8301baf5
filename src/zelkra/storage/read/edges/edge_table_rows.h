// The property maps of edge table rows as the edge reads build them: the "__overflow_json"
// stream and the declared streams of the edge type (schema order) over one row range, a
// declared value replacing an overflow entry of the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/sst/edges/edge_property_map.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage {

// The declared property names of `edge_type`, in declaration order; none for an edge type the
// schema does not declare.
std::vector<std::string> declared_edge_property_names(const catalog::Schema& schema,
                                                      std::string_view edge_type);

// The property cells of rows [start, end) of one table: the overflow stream (none when the
// table has none) and each declared stream the table holds.
struct EdgeRowProperties {
  std::optional<std::vector<sst::edges::PropertyCell>> overflow;
  // The overflow stream as views into its checked pages instead of `overflow` (then none).
  std::optional<sst::edges::PropertyCellViews> overflow_views;
  std::vector<sst::edges::DeclaredPropertyColumn> columns;

  // Row `j`'s overflow text (0-based), none when the row has none or the table no stream.
  std::optional<std::string_view> overflow_text(uint64_t j) const;

  // The property map of row `j` of the range (0-based). Throws StorageError::Json for an
  // overflow text that is no property map, StorageError::Invariant "edge declared property
  // '{}' decode at idx {}: {}" for a declared cell that does not decode.
  core::PropertyMap row(uint64_t j) const;
};

// Reads the streams page by page through `reader`; with `views`, the overflow stream as views
// into its checked pages where the table's form allows it. Throws the reader's StorageError.
EdgeRowProperties read_edge_row_properties(const sst::edges::PagedEdgeReader& reader,
                                           const std::vector<std::string>& declared, uint64_t start,
                                           uint64_t end, bool views = false);

}  // namespace zelkra::storage
