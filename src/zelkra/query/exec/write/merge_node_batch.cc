/*
 * Evaluates a node pattern for each row, gathers the ids that the unique keys point to, and reads
 * those nodes together into a cache keyed by node id. Patterns stay aligned with the rows, while
 * the id list does not: it skips rows and drops repeats. Nullopt means the batch form does not
 * apply, whereas a batch with an empty cache is a valid answer whose patterns are still used.
 */
#include "zelkra/query/exec/write/merge_node_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>
#include <variant>

#include "zelkra/core/profile_registry.h"
#include "zelkra/query/exec/exec_error_conversion.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/exec/query_limit_checks.h"
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {
namespace {

constexpr size_t kLimitCheckEvery = 1024;

// One matching label is enough: for labels A and B where only B has a unique property, the answer
// is true. A label without a definition in the schema adds nothing.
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

std::optional<SingleNodeMergeBatch> prepare_single_node_merge_batch(
    const std::vector<plan::CreatePatternPart>& parts, const std::vector<Row>& rows,
    const WriteContext& context) {
  const auto timing =
      core::ProfileScope::start_if_enabled("writer::prepare_single_node_merge_batch");
  if (parts.size() != 1 || rows.empty()) return std::nullopt;
  const auto* part = std::get_if<plan::CreatePatternPart::Node>(&parts.front().part);
  if (part == nullptr ||
      !has_unique_constraint(context.session.manifest().manifest.schema, part->labels)) {
    return std::nullopt;
  }
  SingleNodeMergeBatch batch;
  batch.patterns.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % kLimitCheckEvery == 0) check_query_limits();
    // Pushed for every row, even one that adds no id below, so that patterns[i] belongs to
    // rows[i].
    batch.patterns.push_back(evaluate_node_pattern(part->properties, rows[i], context.params));
  }
  // The holders of every row's first probeable key, in row order, each once.
  std::vector<core::NodeId> fetch;
  // Shared by all rows: holders a, b from one row and b, c from the next give the fetch list a, b,
  // c.
  std::unordered_set<core::NodeId, NodeIdHash> seen;
  for (const EvaluatedNodePattern& pattern : batch.patterns) {
    if (pattern.id) continue;  // found by identifier, never through the cache
    std::optional<std::vector<core::NodeId>> holders =
        unique_key_candidates(context.session, part->labels, pattern);
    if (!holders) continue;
    for (const core::NodeId& id : *holders) {
      if (seen.insert(id).second) fetch.push_back(id);
    }
  }
  // Returns the batch rather than nullopt, so the patterns evaluated above are kept and no
  // snapshot is opened for an empty lookup.
  if (fetch.empty()) return batch;
  std::vector<std::optional<NodeValue>> found = run_query_step([&] {
    const std::unique_ptr<storage::Snapshot> snapshot = context.session.snapshot_with_staged();
    const SnapshotGraphReads reads(*snapshot);
    return reads.batch_lookup_nodes(std::nullopt, fetch);
  });
  if (found.size() != fetch.size()) {
    throw plan::ExecError::runtime(fmt::format(
        "batch MERGE hydration returned {} results for {} ids", found.size(), fetch.size()));
  }
  batch.cache.reserve(found.size());
  for (std::optional<NodeValue>& node : found) {
    // An id whose node was not found leaves no entry, and the id comes from the node itself, not
    // from its position in the result.
    if (node) batch.cache.insert_or_assign(node->id, std::move(*node));
  }
  return batch;
}

}  // namespace zelkra::query::exec::write
