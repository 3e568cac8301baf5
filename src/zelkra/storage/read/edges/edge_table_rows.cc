#include "zelkra/storage/read/edges/edge_table_rows.h"

#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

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

core::PropertyMap EdgeRowProperties::row(uint64_t j) const {
  std::optional<std::string_view> overflow_text;
  if (overflow && j < overflow->size() && (*overflow)[j]) overflow_text = *(*overflow)[j];
  return sst::edges::edge_property_map(overflow_text, columns, j);
}

EdgeRowProperties read_edge_row_properties(const sst::edges::PagedEdgeReader& reader,
                                           const std::vector<std::string>& declared, uint64_t start,
                                           uint64_t end) {
  EdgeRowProperties rows;
  rows.overflow = reader.edge_properties(sst::edges::kOverflowStreamName, start, end);
  for (const std::string& name : declared) {
    if (auto cells = reader.edge_properties(name, start, end)) {
      rows.columns.push_back({name, std::move(*cells)});
    }
  }
  return rows;
}

}  // namespace zelkra::storage
