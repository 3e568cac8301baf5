// SET of one item for one row, and the helpers that REMOVE shares: the refresh of a bound
// entity from the statement's own view, the rebinding of every alias of it, and the property
// map conversions.
//
// Before an item changes a node or relationship, the entity is read again whole from the
// snapshot that includes the staged writes: a row may carry a node whose properties a read
// projected away, and staging that partial map would drop the others.
//
// Refusals (ExecError::Runtime unless said otherwise):
//   SET target `{}` was deleted earlier in this transaction
//   SET target `{}` is not bound
//   SET target `{}` must be a Node or Relationship, got {type}
//   SET {} {=|+=} requires a map, node, or relationship, got {type}
//   SET {}:Label target must be a Node, got {None | Some(debug value)}
//   ConstraintViolation: {label}.{key} is declared NOT NULL and cannot be set to null
//     (not-null constraint), and the texts of constraint_checks.h and the unique checks
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/value/value.h"
#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

// The whole current version of the entity bound to `variable` in the statement's view: its
// stored properties, and the row with it (and every alias of it) rebound to that version.
// None when the variable is unbound or bound to neither a node nor a relationship. `verb`
// names the clause in the deleted-entity refusal.
std::optional<core::PropertyMap> refresh_from_staged(Row& row, const std::string& variable,
                                                     WriteTarget writer, std::string_view verb);

// Every binding holding the same node (by identifier) or relationship (by type and endpoints)
// becomes a copy of the new value.
void rebind_node(Row& row, const NodeValue& node);
void rebind_relationship(Row& row, const RelValue& rel);

// Stages the node's new version after the schema checks of its labels: the unique keys, NOT
// NULL and the vector dimensions (which may rewrite `stored`). `written` limits the vector
// checks to the named properties.
void stage_node_version(const WriteContext& context, const NodeValue& node,
                        core::PropertyMap& stored,
                        const std::optional<std::vector<std::string>>& written);

// Stored values as the row carries them; a Null is absent, as staging stores it.
RuntimeValue::Map runtime_properties(const core::PropertyMap& properties);

// Throws ExecError.
Row execute_set_item(const plan::SetItem& item, Row row, const WriteContext& context);

}  // namespace zelkra::query::exec::write
