// What the batched write paths share: the statement shape they run on (an UNWIND of a list
// parameter as the first clause, a lookup key read off the unwound element), the key list
// computed before any write, and the chunk size.
//
//   UNWIND $rows AS row MATCH (n:L {k: row.f}) SET n.p = ...      correlated_set.h
//   UNWIND $rows AS row MERGE (n:L {k: row.f}) [ON ...] [SET ...]  batch_merge.h
//
// Each chunk of rows looks its keys up with one batched property lookup instead of one lookup
// per row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::query::exec::write {

// Rows per chunk from ZELKRA_CORRELATED_WRITE_CHUNK_ROWS, read anew at every call: an unsigned
// decimal (an optional leading "+", then digits only) capped at 1024; unset, invalid, 0 or
// beyond 64 bits gives 128.
uint64_t correlated_write_chunk_rows(const core::EnvLookup& env = core::process_env());

// True when `expression` is `variable.anything`.
bool is_variable_property(const parser::Expr& expression, std::string_view variable);

// The list an UNWIND that opens the statement unwinds: its input is Empty and its list is a
// parameter whose value is a list. Null for any other shape.
const RuntimeValue::List* unwound_parameter_list(const plan::LogicalPlan::Unwind& unwind,
                                                 const Params& params);

// The row of one list element: the UNWIND variable alone.
Row element_row(const std::string& alias, const RuntimeValue& element);

// Every element's key: `key` evaluated on the element's row (an evaluation error is thrown).
// A String gives its text, a Null gives none when `null_allowed`; any other result, or a Null
// otherwise, gives no list at all (the batch declines). Marks `stats` as having used a batch.
std::optional<std::vector<std::optional<std::string>>> element_keys(
    const RuntimeValue::List& elements, const std::string& alias, const parser::Expr& key,
    const Params& params, bool null_allowed, WriteStats& stats);

// The version the session has staged of a node that a row of the batch wrote (the local
// overlay's answer): none for a staged deletion. A node the session has not staged fails with
// ExecError::Runtime `lost`.
std::optional<storage::NodeRecord> overlay_version(WriteTarget writer, const core::NodeId& id,
                                                   std::string_view lost);

}  // namespace zelkra::query::exec::write
