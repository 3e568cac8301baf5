// SET in chunks for the statement shape
//
//   UNWIND $rows AS row MATCH (n:Label {key: row.field}) SET n.p = ..., n.q = ...
//
// planned as Set(NodeByPropertyValue(at most one node)(Unwind($rows, Empty))). Every element's
// key is computed first; each chunk of rows (correlated_write_chunk_rows) finds its nodes with
// one batched property lookup on the committed snapshot, resolved for all its rows before any
// of them is written. A local overlay remembers the node each key's row changed, so a later row
// of the same key (in a later chunk too) starts from the version this batch staged; the SET
// step itself reads the staged version before each item.
//
// Declines (nothing written) unless: the shape above with the key a property of the UNWIND
// variable, no node write staged yet, and a non-empty list of property assignments to the
// matched node other than its key. Any key that is neither a String nor Null declines too; a
// Null key matches nothing. Refusals (ExecError::Runtime):
//   batch property lookup returned {} results for {} values
//   batch property lookup result alignment was lost
//   batch property lookup returned extra results
//   correlated SET local overlay lost its staged node
#pragma once

#include <string>
#include <vector>

#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

// True when `items` is not empty and each is `variable.p = ...` with p other than `key`.
bool set_items_batchable(const std::vector<plan::SetItem>& items, const std::string& variable,
                         const std::string& key);

// Handled: every write of the SET is staged and no rows are produced. False: declined before
// the first write. Throws ExecError (and what evaluation or storage throws).
bool correlated_set_chunks(const std::vector<plan::SetItem>& items, const plan::LogicalPlan& input,
                           const WriteContext& context);

}  // namespace zelkra::query::exec::write
