// The label nodes of the schema overview (db.schema.visualization): one node per label, whose
// identifier depends only on the label's name, carrying the label's name, its indexed
// properties and the names of its constraints. Reads the schema only and never fails.
#pragma once

#include <string>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec::schema {

// One node per name, in input order: labels {name}, properties "name" (the name), "indexes"
// (the indexed properties of the label's definition, in definition order; empty without one)
// and "constraints" (the names of the schema's constraints on the label, in list order).
std::vector<RuntimeValue> schema_overview_rows(std::vector<std::string> labels,
                                               const catalog::Schema& schema);

// The identifier of a label's overview node: a FNV-1a-like hash of the name started from
// 0x84222325cbf29ce4 with each byte shifted left by 17, big-endian, then the plain 64-bit
// FNV-1a hash of the name, big-endian.
core::NodeId schema_overview_node_id(std::string_view label);

}  // namespace zelkra::query::exec::schema
