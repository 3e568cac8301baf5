// The stored nodes that match one node of a MERGE pattern, and the value comparison of every
// MERGE match.
//
// A node matches when it carries every label of the pattern, has the pattern's `_id` when one is
// given, and holds every pattern property with a MERGE-equal value; other labels and properties
// do not matter. The candidates come from the most selective road the pattern allows, first
// that applies:
//
//   1. `_id`                 the node with that identifier (under the first label, if any)
//   2. a covered unique key  the holders of the first probeable key the pattern gives in full
//                            (the session's unique index, warmed from a label scan once)
//   3. an indexed string     the nodes of an indexed, non-unique string property
//   4. an exact value        the nodes of the first label holding one pattern value (a text
//                            first) under one of its number variants (see below), as the
//                            session's unique index keeps them for any property once warmed by
//                            one scan of the label: every node that can match
//   5. a scan                every node when the pattern has no label, or no pattern value
//                            forms a key (only Nulls, NaNs, lists, maps); scalar pattern values
//                            are pushed into the scan
//
// Every read sees the writes staged so far in the statement.
//
// Numbers match as under `=`: an Integer equals a Float when it rounds to it (1 and 1.0), so
// MERGE (n:L {k: 1.0}) matches a node holding 1, whichever road the lookup takes. The unique
// index keys values exactly (storage/memtable/unique_key.h: Int 1 and Float 1.0 differ), so a
// number is probed there under each kind it may be held as (unique_key_variants).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/exec/write/create_pattern.h"
#include "zelkra/query/exec/write/write_target.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

// Nodes that earlier rows of a batched MERGE matched, created or changed, by identifier.
using MergeNodeCache = std::unordered_map<core::NodeId, NodeValue, NodeIdHash>;

// A unique key that a pattern gives in full: the label and the (property, value) pairs of one
// unique constraint of it, in ascending property-name order.
struct CoveredUniqueKey {
  std::string label;
  std::vector<std::pair<std::string, core::Value>> pairs;
};

// MERGE equality of two values: Null equals Null; numbers as under `=` (above); strings,
// bytes, booleans, dates and datetimes by content; lists pairwise and maps key by key by kind and
// content (as `=` compares elements: [1] is not [1.0], [null] is [null]); nodes by identifier,
// relationships by type and endpoints; vectors componentwise (IEEE); a path never.
bool merge_value_equals(const RuntimeValue& left, const RuntimeValue& right);

// Every pattern entry is in `properties` with a MERGE-equal value (an empty pattern matches).
bool properties_match(const RuntimeValue::Map& pattern, const RuntimeValue::Map& properties);

// The unique keys of the pattern's labels that `stored` gives in full, each once, in probing
// order: a single string key first, then more properties before fewer, then by label name
// (ties keep label name, then property-name order). Constraints of the schema's list count, as
// do property definitions marked unique. No label: none.
std::vector<CoveredUniqueKey> covered_unique_keys(WriteTarget writer,
                                                  const std::vector<std::string>& labels,
                                                  const core::PropertyMap& stored);

// The exact unique keys under which a node whose values equal `pairs` under `=` may be held,
// every combination of each value's alternatives, the first pair varying slowest: an Integer v
// as v and as the Float of v; an integral Float f below 2^53 in magnitude as f and as the
// Integer f; any other value as itself. None when a value cannot be probed (a NaN, or an
// integral Float of 2^53 or more, which many Integers equal) or beyond 256 combinations.
std::optional<std::vector<std::vector<std::pair<std::string, core::Value>>>> unique_key_variants(
    const std::vector<std::pair<std::string, core::Value>>& pairs);

// The identifiers the session's unique index holds for `value` of `property` under `label`,
// probed under every variant of unique_key_variants, ascending and without repeats; none when the
// value cannot be probed or the index cannot answer.
std::optional<std::vector<core::NodeId>> unique_value_holders(WriteTarget writer,
                                                              const std::string& label,
                                                              const std::string& property,
                                                              const core::Value& value);

// The identifiers holding the first covered key whose values form a unique key under one of its
// variants, ascending; none when no key could be probed (the lookup then takes the next road).
std::optional<std::vector<core::NodeId>> unique_key_candidates(
    WriteTarget writer, const std::vector<std::string>& labels,
    const EvaluatedNodePattern& pattern);

// The first (label, property, text) among the pattern's labels (pattern order) and their
// property definitions (definition order) that is indexed, not unique, and given as a String.
struct IndexedStringProperty {
  std::string label;
  std::string property;
  std::string value;
};
std::optional<IndexedStringProperty> indexed_string_property(WriteTarget writer,
                                                             const std::vector<std::string>& labels,
                                                             const RuntimeValue::Map& pattern);

// The matching nodes in the order their road gives them. With `cache`, unique-key candidates
// found there come first, as cached (or as the statement staged them since), before those
// fetched. Throws ExecError.
std::vector<NodeValue> find_pattern_nodes(const MergeNodeCache* cache,
                                          const std::vector<std::string>& labels,
                                          const EvaluatedNodePattern& pattern, WriteTarget writer);

// find_pattern_nodes of the node part evaluated against `row`. Throws ExecError.
std::vector<NodeValue> match_node_pattern(const plan::CreatePatternPart::Node& part, const Row& row,
                                          WriteTarget writer, const Params& params);

}  // namespace zelkra::query::exec::write
