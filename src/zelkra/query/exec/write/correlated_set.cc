/*
 * Runs a SET over an unwound parameter list chunk by chunk, with one batched node lookup per
 * chunk. The plan shape, the session and all keys are tested first, and a refusal there returns
 * false before the first write. After that each chunk is read by resolve_chunk and then written
 * row by row through the SET items. The overlay links the chunks: it maps a key to the node
 * already changed under it, so that a later chunk takes the staged version and not the one the
 * lookup found.
 */
#include "zelkra/query/exec/write/correlated_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "zelkra/query/exec/write/correlated_batch_shape.h"
#include "zelkra/query/exec/write/set_items.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/properties/property_text_lookup.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {
namespace {

using plan::ExecError;
using LP = plan::LogicalPlan;
using Keys = std::vector<std::optional<std::string>>;
using Overlay = std::unordered_map<std::string, core::NodeId>;

// Remembers the node a row changed under its key, when the session has staged it.
void remember(Overlay& overlay, WriteTarget writer, const std::string& key,
              const core::NodeId& id) {
  // An id without a staged version is left out, because resolve_chunk treats an overlay entry
  // whose staged node is gone as an error.
  if (writer.staged_node(id)) overlay.insert_or_assign(key, id);
}

// Every row of one chunk resolved to its node (or none), before any row is written.
std::vector<std::optional<storage::NodeRecord>> resolve_chunk(
    const LP::NodeByPropertyValue& lookup, std::span<const std::optional<std::string>> keys,
    const Overlay& overlay, const WriteContext& context) {
  std::vector<std::string> values;
  for (const auto& key : keys) {
    // Null keys are not looked up, so `values` can be shorter than `keys`; a repeated key is sent
    // once per occurrence.
    if (key) values.push_back(*key);
  }
  std::vector<std::optional<storage::NodeRecord>> results;
  // A chunk of only null keys takes no snapshot and counts no lookup; `results` stays empty and
  // the size check passes with 0 and 0.
  if (!values.empty()) {
    ++context.stats.batch_lookups;
    const std::unique_ptr<storage::Snapshot> snapshot = context.writer.snapshot();
    results = snapshot->properties().batch_lookup_nodes_by_property(lookup.label, lookup.property,
                                                                    values);
  }
  // Results are matched to keys by position alone, so a wrong count would hand rows the nodes of
  // other keys.
  if (results.size() != values.size()) {
    throw ExecError::runtime(fmt::format("batch property lookup returned {} results for {} values",
                                         results.size(), values.size()));
  }
  std::vector<std::optional<storage::NodeRecord>> resolved;
  resolved.reserve(keys.size());
  // Moves on only for keys that are not null. For {"a", null, "b"} it goes from 0 to 1, stays
  // there for the null, and results[1] lands at position 2.
  size_t next = 0;
  for (const auto& key : keys) {
    if (!key) {
      resolved.emplace_back();
      continue;
    }
    if (next == results.size()) {
      throw ExecError::runtime("batch property lookup result alignment was lost");
    }
    std::optional<storage::NodeRecord> node = std::move(results[next++]);
    if (!overlay.empty()) {
      // A node changed by an earlier chunk replaces the looked-up record, which lacks that change.
      // The overlay is still empty for the first chunk.
      if (const auto found = overlay.find(*key); found != overlay.end()) {
        ++context.stats.overlay_hits;
        node = overlay_version(context.writer, found->second,
                               "correlated SET local overlay lost its staged node");
      }
    }
    resolved.push_back(std::move(node));
  }
  if (next != results.size()) {
    throw ExecError::runtime("batch property lookup returned extra results");
  }
  return resolved;
}

}  // namespace

bool set_items_batchable(const std::vector<plan::SetItem>& items, const std::string& variable,
                         const std::string& key) {
  if (items.empty()) return false;
  // Assigning the key itself is excluded, since it could change which node a later row's key
  // should match after the lookup has been made.
  return std::all_of(items.begin(), items.end(), [&](const plan::SetItem& item) {
    const auto* property = std::get_if<plan::SetItem::Property>(&item.item);
    return property != nullptr && property->variable == variable && property->property != key;
  });
}

bool correlated_set_chunks(const std::vector<plan::SetItem>& items, const LP& input,
                           const WriteContext& context) {
  const auto* lookup = input.as<LP::NodeByPropertyValue>();
  if (lookup == nullptr || lookup->non_unique) return false;
  const auto* unwind = lookup->input->as<LP::Unwind>();
  // The list must be the only source of the row, because the row is rebuilt below from the alias
  // and the element alone.
  if (unwind == nullptr || unwind->input->as<LP::Empty>() == nullptr) return false;
  if (!is_variable_property(lookup->value, unwind->alias)) return false;
  const RuntimeValue::List* elements = unwound_parameter_list(*unwind, context.params);
  if (elements == nullptr) return false;
  WriteTarget writer = context.writer;
  // Lookups read the snapshot without staged writes and the overlay starts empty, so an earlier
  // staged node change would be missed.
  if (writer.has_staged_nodes()) return false;
  if (!set_items_batchable(items, lookup->variable, lookup->property)) return false;
  // Keys of the whole list are computed before the first write, so an unusable key in the last
  // element still declines with nothing staged.
  const std::optional<Keys> keys =
      element_keys(*elements, unwind->alias, lookup->value, context.params, true, context.stats);
  if (!keys) return false;

  const uint64_t chunk_rows = correlated_write_chunk_rows();
  context.stats.max_chunk_rows = std::max(context.stats.max_chunk_rows, chunk_rows);
  Overlay overlay;
  // With 5 keys and a chunk size of 2 the ranges are [0,2), [2,4) and [4,5).
  for (size_t start = 0; start < keys->size(); start += chunk_rows) {
    check_query_limits();
    const size_t end = std::min<size_t>(keys->size(), start + chunk_rows);
    const std::span<const std::optional<std::string>> chunk(keys->data() + start, end - start);
    std::vector<std::optional<storage::NodeRecord>> nodes =
        resolve_chunk(*lookup, chunk, overlay, context);
    // Counts matched rows, not distinct nodes: two rows with the same key add two.
    const auto found = static_cast<uint64_t>(std::count_if(
        nodes.begin(), nodes.end(), [](const auto& node) { return node.has_value(); }));
    context.stats.max_chunk_matches = std::max(context.stats.max_chunk_matches, found);
    for (size_t i = 0; i < nodes.size(); ++i) {
      check_query_limits();
      if (!nodes[i]) continue;
      // Copied now, because the record is moved into the row below and the overlay needs the id
      // afterwards.
      const core::NodeId id = nodes[i]->id;
      // `i` counts within the chunk, so in a chunk starting at 2, i = 1 belongs to element 3.
      Row row = element_row(unwind->alias, (*elements)[start + i]);
      row.insert_or_assign(lookup->variable,
                           RuntimeValue::node(NodeValue::from_node_record(std::move(*nodes[i]))));
      // Each item works on the row the previous item returned, so the order of the assignments
      // matters.
      for (const plan::SetItem& item : items) row = execute_set_item(item, std::move(row), context);
      // chunk[i] holds a key here, because resolve_chunk gives no node for a null one.
      remember(overlay, writer, *chunk[i], id);
    }
  }
  return true;
}

}  // namespace zelkra::query::exec::write
