// DELETE and DETACH DELETE of what the expressions yield for one row. A relationship is
// tombstoned; a node is tombstoned (giving up its unique keys) once it has no relationships,
// which DETACH DELETE first tombstones under every edge type the session knows. The row is
// not changed: a deleted node stays bound, and a later SET or REMOVE of it is refused.
//
// An entity the statement's view no longer holds (deleted by an earlier row or expression) is
// skipped, so that each deletion is staged and counted once; a self-loop, which a node lists
// both as outgoing and as incoming, is tombstoned once.
//
// Refusals:
//   Runtime: DELETE target must be a Node, Relationship or NULL, got {type}
//   ConstraintViolation: cannot DELETE a node that still has relationships (found {edge
//     type}); use DETACH DELETE to remove the node and its relationships
#pragma once

#include <vector>

#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/expr.h"

namespace zelkra::query::exec::write {

// Throws ExecError.
void execute_delete(const std::vector<parser::Expr>& expressions, const Row& row,
                    const WriteContext& context, bool detach);

}  // namespace zelkra::query::exec::write
