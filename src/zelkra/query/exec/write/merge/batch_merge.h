// MERGE in chunks for the statement shape
//
//   UNWIND $rows AS row MERGE (n:Label {key: row.field}) [ON MATCH SET ...] [ON CREATE SET ...]
//   [SET ...]
//
// when the statement wants no rows back. Every element's key is computed first; each chunk of
// rows (correlated_write_chunk_rows) looks the keys it has not merged yet up with one batched
// property lookup on the committed snapshot and seeds the unique index with the answers, so the
// CREATE and SET steps check those keys without a label scan. A local overlay remembers the
// node each key was merged into, so a later row with the same key (in the same chunk or a later
// one) matches the node an earlier row created or changed, read back from the staged writes.
//
// Only a key declared unique on one of the pattern's labels is batched: there at most one node
// holds a key, so one lookup per key decides what the per-row MERGE would (which runs for any
// other statement). Declines (nothing written) unless: the UNWIND opens the statement, no node
// write is staged yet, the pattern is one node with labels and one property (not `_id`, no
// spread) read off the UNWIND variable, every ON MATCH / ON CREATE / trailing SET item assigns a
// property other than the key to the merged node, and every key is a String. Refusals
// (ExecError::Runtime):
//   batch MERGE property lookup returned {} results for {} values
//   batch MERGE property lookup result alignment was lost
//   batch MERGE property lookup returned extra results
//   correlated MERGE local overlay lost its staged node
//   correlated MERGE did not bind node `{}`
// and the errors of CREATE and SET unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

// The node a batchable MERGE pattern merges: the first of its labels (in written order) that
// declares the key unique, the node variable, the pattern's labels, the key and its value.
struct MergeTarget {
  std::string label;
  std::string variable;
  std::vector<std::string> labels;
  std::string key;
  const parser::Expr* value = nullptr;  // borrowed from the pattern
};

std::optional<MergeTarget> correlated_merge_target(
    const std::vector<plan::CreatePatternPart>& parts, WriteTarget writer);

// True when every item (none at all included) is `variable.p = ...` with p other than `key`.
bool merge_items_batchable(const std::vector<plan::SetItem>& items, const std::string& variable,
                           const std::string& key);

// Handled: every write of the MERGE and of `trailing_set` (the items of a SET right above it)
// is staged and no rows are produced. False: declined before the first write. Throws
// ExecError (and what evaluation or storage throws).
bool batch_merge_lookup(const std::vector<plan::CreatePatternPart>& parts,
                        const std::vector<plan::SetItem>& on_match,
                        const std::vector<plan::SetItem>& on_create,
                        const std::vector<plan::SetItem>& trailing_set,
                        const plan::LogicalPlan& input, const WriteContext& context);

}  // namespace zelkra::query::exec::write
