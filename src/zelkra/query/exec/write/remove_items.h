// REMOVE of properties and labels for one row: each item refreshes the entity from the
// statement's view (as SET does, with SET's deleted-entity text), stages its whole new version
// and rebinds every alias.
//
// Refusals (ExecError::Runtime unless said otherwise):
//   SET target `{}` was deleted earlier in this transaction
//   REMOVE {}:Label target must be a Node, got {None | Some(debug value)}
//   REMOVE target `{}` must be a Node or Relationship, got {None | Some(debug value)}
//   ConstraintViolation: {label}.{key} is declared NOT NULL and cannot be removed
//     (not-null constraint)
#pragma once

#include <vector>

#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

// Throws ExecError.
Row execute_remove(const std::vector<plan::RemoveItem>& items, Row row,
                   const WriteContext& context);

}  // namespace zelkra::query::exec::write
