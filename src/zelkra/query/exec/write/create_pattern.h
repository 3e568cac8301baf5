// CREATE of one pattern for one row: the properties of each part evaluated against the row,
// each new node checked against the schema (unique keys, composite unique constraints, NOT
// NULL, vector dimensions) and staged in the writer session, then each relationship staged
// between two nodes that exist (stored or staged earlier in the statement, not deleted). What
// was created is bound into the row.
//
// Node parts run first, in pattern order, then relationship parts in pattern order: the
// lowering puts a relationship before the node written after it, which must exist first.
//
// Refusals (ExecError::Runtime unless said otherwise):
//   CREATE/MERGE source/target `{}` is not bound
//   CREATE/MERGE source/target `{}` must be a Node, got {type}
//   CREATE relationship endpoint `{}` refers to a node that does not exist
//   CREATE relationship must be directed
//   _id is not valid on a relationship CREATE
//   properties spread expects a MAP, got {type}
//   property value at `{expr}` is NODE — only scalars, lists, and string-keyed maps are storable
//   ConstraintViolation: CREATE with _id {uuid} conflicts with an existing node
//   ConstraintViolation: the unique texts of unique_constraint_check.h and the texts of
//     constraint_checks.h
// Writes staged for earlier parts stay staged when a later part fails; the driver discards
// the whole statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

// The evaluated properties of a node pattern: the stored map (what is staged), the runtime
// map (what the row's node carries) and the identifier given under `_id`, if any.
struct EvaluatedNodePattern {
  RuntimeValue::Map runtime;
  core::PropertyMap stored;
  std::optional<core::NodeId> id;
};

// The spread map first, then the entries in order, each replacing a value of the same name.
EvaluatedNodePattern evaluate_node_pattern(const plan::PropertyMap& properties, const Row& row,
                                           const Params& params);

// Adds the entries of the map `expression` evaluates to ("properties spread expects a MAP, got
// {type}" otherwise). `id_message` set: `_id` is refused with it (relationships); unset: `_id`
// gives the identifier.
void spread_properties(const parser::Expr& expression, const Row& row, const Params& params,
                       EvaluatedNodePattern& out, std::optional<std::string_view> id_message);

// The properties of a relationship part, as evaluate_node_pattern gives them; `_id`, as an entry
// or a key of the spread map, is refused with `id_message` (an entry before it is evaluated).
EvaluatedNodePattern evaluate_relationship_properties(const plan::PropertyMap& properties,
                                                      const Row& row, const Params& params,
                                                      std::string_view id_message);

// The identifier of the node bound to `variable`.
core::NodeId resolve_endpoint(const Row& row, const std::string& variable);

// Throws ExecError.
Row execute_create(const std::vector<plan::CreatePatternPart>& parts, Row row,
                   const WriteContext& context);

}  // namespace zelkra::query::exec::write
