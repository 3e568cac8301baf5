// The rows of SHOW INDEXES and SHOW CONSTRAINTS, read from a manifest. Objects without a name
// of their own (a uniqueness or index flag on a property definition) get a default one. Reads
// the manifest only and never fails.
#pragma once

#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec::schema {

// One listed object before it becomes a row.
struct ShowRow {
  std::string name;
  std::string label;
  std::string type;  // "RANGE", "VECTOR", "FULLTEXT" or "UNIQUENESS"
  std::vector<std::string> properties;

  Row into_row() const;
  bool operator==(const ShowRow&) const = default;
};

// "name", "type", "entityType", "labelsOrTypes", "properties".
const std::vector<std::string>& show_columns();

std::vector<Row> show_indexes(const catalog::Manifest& manifest);
std::vector<Row> show_constraints(const catalog::Manifest& manifest);

}  // namespace zelkra::query::exec::schema
