/*
 * Reads the property streams of a range of edge table rows and builds the property map of single
 * rows from them. read_edge_row_properties fills the columns once, then row picks one index out of
 * each, taking the overflow text from whichever overflow form was filled. Indices count from the
 * start of the range, not of the table.
 */
#include "zelkra/storage/read/edges/edge_table_rows.h"

namespace zelkra::storage {

std::vector<std::string> declared_edge_property_names(const catalog::Schema& schema,
                                                      std::string_view edge_type) {
  std::vector<std::string> names;
  const auto it = schema.edge_types.find(std::string(edge_type));
  if (it == schema.edge_types.end()) return names;
  names.reserve(it->second.properties.size());
  for (const catalog::PropertyDef& property : it->second.properties) names.push_back(property.name);
  return names;
}

std::optional<std::string_view> EdgeRowProperties::overflow_text(uint64_t j) const {
  if (overflow_views) {
    if (j < overflow_views->cells.size()) return overflow_views->cells[j];
    return std::nullopt;
  }
  if (overflow && j < overflow->size() && (*overflow)[j]) return *(*overflow)[j];
  return std::nullopt;
}

core::PropertyMap EdgeRowProperties::row(uint64_t j) const {
  return sst::edges::edge_property_map(overflow_text(j), columns, j);
}

EdgeRowProperties read_edge_row_properties(const sst::edges::PagedEdgeReader& reader,
                                           const std::vector<std::string>& declared, uint64_t start,
                                           uint64_t end, bool views) {
  EdgeRowProperties rows;
  if (views) {
    rows.overflow_views = reader.edge_property_views(sst::edges::kOverflowStreamName, start, end);
  }
  // Also reached when views were asked for but the table gave none, so at most one of the two
  // forms is set.
  if (!rows.overflow_views) {
    rows.overflow = reader.edge_properties(sst::edges::kOverflowStreamName, start, end);
  }
  for (const std::string& name : declared) {
    // A declared stream the table lacks simply adds no column.
    if (auto cells = reader.edge_properties(name, start, end)) {
      rows.columns.push_back({name, std::move(*cells)});
    }
  }
  return rows;
}

}  // namespace zelkra::storage
