/*
 * Gathers, before a per-row MERGE starts, the stored and staged nodes that its rows could match,
 * and returns them in a cache by id beside each row's evaluated pattern. It works in two passes:
 * rows with a single text key are looked up in groups, then the unique index is asked who holds
 * each row's key and nodes still absent from the cache are read together. The passes must keep
 * this order, because the grouped lookup also fills the index that the second pass asks.
 */
#include "zelkra/query/exec/write/merge/merge_node_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {
namespace {

// With 2500 rows the limits are checked at rows 0, 1024 and 2048.
constexpr size_t kNodeRowsPerLimitCheck = 1024;

// Looks in both places where uniqueness can be declared: the schema's constraint list and the flag
// on a label's property. One hit on one label is enough, and a label the schema does not define
// simply adds nothing.
bool has_unique_constraint(const catalog::Schema& schema, const std::vector<std::string>& labels) {
  const auto is_label = [&](const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  if (std::any_of(schema.constraints.begin(), schema.constraints.end(),
                  [&](const catalog::Constraint& c) { return is_label(c.label); })) {
    return true;
  }
  return std::any_of(labels.begin(), labels.end(), [&](const std::string& label) {
    const auto def = schema.labels.find(label);
    return def != schema.labels.end() &&
           std::any_of(def->second.properties.begin(), def->second.properties.end(),
                       [](const catalog::PropertyDef& p) { return p.unique; });
  });
}

}  // namespace

// Keys of several properties or with a value that is not text are passed over, not treated as a
// failure: if an integer key comes before a text key, the text key is returned.
std::optional<IndexedStringProperty> single_string_unique_key(
    WriteTarget writer, const std::vector<std::string>& labels, const core::PropertyMap& stored) {
  for (CoveredUniqueKey& key : covered_unique_keys(writer, labels, stored)) {
    if (key.pairs.size() != 1) continue;
    if (auto* text = key.pairs.front().second.get_if<std::string>()) {
      return IndexedStringProperty{std::move(key.label), std::move(key.pairs.front().first),
                                   std::move(*text)};
    }
  }
  return std::nullopt;
}

std::optional<SingleNodeMergeBatch> prepare_single_node_merge_batch(
    const std::vector<plan::CreatePatternPart>& parts, const std::vector<Row>& rows,
    const WriteContext& context) {
  const auto timing =
      core::ProfileScope::start_if_enabled("writer::prepare_single_node_merge_batch");
  if (parts.size() != 1 || rows.empty()) return std::nullopt;
  const auto* part = std::get_if<plan::CreatePatternPart::Node>(&parts.front().part);
  if (part == nullptr || !has_unique_constraint(context.writer.manifest().schema, part->labels)) {
    return std::nullopt;
  }
  SingleNodeMergeBatch batch;
  batch.patterns.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % kNodeRowsPerLimitCheck == 0) check_query_limits();
    // Pushed in row order without gaps, so patterns[i] belongs to rows[i].
    batch.patterns.push_back(evaluate_node_pattern(part->properties, rows[i], context.params));
  }
  // Rows keyed by one unique text property: one staged-aware batched lookup per (label,
  // property), whose answers also tell the unique index who holds those texts, so that the
  // probes below need no warm-up scan of the label for them.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
  for (const EvaluatedNodePattern& pattern : batch.patterns) {
    if (auto key = single_string_unique_key(context.writer, part->labels, pattern.stored)) {
      // Repeated texts are kept: rows a, b, a of one key form one group with three values, and the
      // cache folds the answers together by node id.
      groups[{std::move(key->label), std::move(key->property)}].push_back(std::move(key->value));
    }
  }
  for (const auto& [group, values] : groups) {
    std::vector<std::optional<storage::NodeRecord>> found = run_query_step([&] {
      return context.writer.batch_lookup_nodes_by_property(group.first, group.second, values);
    });
    for (std::optional<storage::NodeRecord>& record : found) {
      // No record means that nobody holds the text; nothing is cached for it.
      if (!record) continue;
      NodeValue node = NodeValue::from_node_record(std::move(*record));
      // The id is copied out first because the node itself is moved into the cache on the next
      // line.
      const core::NodeId id = node.id;
      batch.cache.insert_or_assign(id, std::move(node));
    }
  }
  // The holders of every row's first probeable key, in row order, each once, read unless a
  // group lookup already brought them.
  std::vector<core::NodeId> fetch;
  // Keeps a node that several rows point to from being read more than once.
  std::unordered_set<core::NodeId, NodeIdHash> seen;
  for (const EvaluatedNodePattern& pattern : batch.patterns) {
    if (pattern.id) continue;  // found by identifier, never through the cache
    std::optional<std::vector<core::NodeId>> holders =
        unique_key_candidates(context.writer, part->labels, pattern);
    // No candidate list means the row has no key the index can be asked for, so nothing is
    // prefetched for it.
    if (!holders) continue;
    for (const core::NodeId& id : *holders) {
      // The cache is checked first, so nodes from the group lookups are never queued. If three
      // rows lead to X, Y, X and neither is cached, fetch becomes X, Y.
      if (batch.cache.count(id) == 0 && seen.insert(id).second) fetch.push_back(id);
    }
  }
  // Saves opening a snapshot when the group lookups already brought every holder.
  if (fetch.empty()) return batch;
  std::vector<std::optional<NodeValue>> found = run_query_step([&] {
    // Reads through the staged view, because a holder may be a node that is not committed yet. The
    // snapshot is declared before the reader built on it and so outlives it.
    const std::unique_ptr<storage::Snapshot> snapshot = context.writer.snapshot_with_staged();
    const SnapshotGraphReads reads(*snapshot);
    return reads.batch_lookup_nodes(std::nullopt, fetch);
  });
  if (found.size() != fetch.size()) {
    throw plan::ExecError::runtime(fmt::format(
        "batch MERGE hydration returned {} results for {} ids", found.size(), fetch.size()));
  }
  batch.cache.reserve(found.size());
  for (std::optional<NodeValue>& node : found) {
    // An id that yields no node is left out, so a holder named by the index can still be absent
    // from the cache.
    if (node) batch.cache.insert_or_assign(node->id, std::move(*node));
  }
  return batch;
}

}  // namespace zelkra::query::exec::write
