/*
 * Collects the declared columns a table carries and builds one edge's property map from them,
 * starting with the overflow object so that declared cells, applied afterwards, win.
 */
#include "zelkra/storage/sst/edges/edge_property_map.h"

#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"

namespace zelkra::storage::sst::edges {

using core::StorageError;

std::vector<DeclaredPropertyColumn> declared_property_columns(
    const EdgeSstReader& reader, const std::vector<std::string>& names) {
  std::vector<DeclaredPropertyColumn> columns;
  for (const std::string& name : names) {
    std::optional<std::vector<PropertyCell>> cells = reader.property_column(name);
    if (cells) columns.push_back({name, std::move(*cells)});
  }
  return columns;
}

core::PropertyMap edge_property_map(std::optional<std::string_view> overflow_json,
                                    const std::vector<DeclaredPropertyColumn>& columns,
                                    uint64_t index) {
  core::PropertyMap map;
  if (overflow_json) {
    try {
      map = core::value_json::properties_from_json(*overflow_json);
    } catch (const core::JsonError& e) {
      throw StorageError::json(e);
    }
  }
  for (const DeclaredPropertyColumn& column : columns) {
    // The size test comes first so that the cell is never read out of range. A null cell is
    // skipped and does not erase: overflow {"w":1} keeps its 1.
    if (column.cells.size() <= index || !column.cells[index]) continue;
    try {
      // With two columns of the same name, the later one would win.
      map.insert_or_assign(column.name, core::value_json::value_from_json(*column.cells[index]));
    } catch (const core::JsonError& e) {
      throw StorageError::invariant(fmt::format("edge declared property '{}' decode at idx {}: {}",
                                                column.name, index, e.what()));
    }
  }
  return map;
}

}  // namespace zelkra::storage::sst::edges
