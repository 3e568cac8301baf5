// Test-only: catalog schemas that several storage tests write against.
#pragma once

#include "zelkra/catalog/schema.h"

namespace zelkra::storage {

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
