// Test-only: catalog schemas that several storage tests write against.
#pragma once

#include <string>

#include "zelkra/catalog/schema/schema.h"

namespace zelkra::storage {

// A declared property of `kind`, unique and/or indexed as asked.
inline catalog::PropertyDef declared_property(std::string name, catalog::DataType::Kind kind,
                                              bool unique, bool indexed) {
  catalog::PropertyDef p;
  p.name = std::move(name);
  p.data_type.kind = kind;
  p.unique = unique;
  p.indexed = indexed;
  return p;
}

// Person: "email" unique, "name" not; a composite constraint on (last, first).
inline catalog::Schema unique_person_schema() {
  catalog::Schema schema;
  catalog::LabelDef person{"Person", {}};
  person.properties.push_back({"email", {catalog::DataType::Kind::Utf8}, true, true, false});
  person.properties.push_back({"name", {catalog::DataType::Kind::Utf8}, true, false, false});
  schema.labels.emplace("Person", person);
  schema.constraints.push_back({"full_name", "Person", {"last", "first"}, {}});
  return schema;
}

}  // namespace zelkra::storage
