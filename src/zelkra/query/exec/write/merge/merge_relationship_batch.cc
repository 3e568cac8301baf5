/*
 * Turns the rows of a relationship MERGE into keys and a cache of lookup results. The pattern's
 * shape is checked first, then each row's endpoints become a key and an edge point at the same
 * index, and one lookup over a snapshot with the staged writes answers them together. Keys, pairs
 * and results stay aligned by index, which is how an answer finds its key again. A pattern or row
 * that does not fit gives nullopt before storage is read.
 */
#include "zelkra/query/exec/write/merge/merge_relationship_batch.h"

#include <fmt/format.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {
namespace {

using plan::CreatePatternPart;
using RelPart = CreatePatternPart::Relationship;

constexpr size_t kRelationshipRowsPerLimitCheck = 1024;

// The one relationship part between two endpoints the pattern does not describe; null when the
// pattern has another shape.
const RelPart* bound_relationship(const std::vector<CreatePatternPart>& parts) {
  std::set<std::string> node_variables;
  const RelPart* relationship = nullptr;
  for (const CreatePatternPart& part : parts) {
    if (const auto* node = std::get_if<CreatePatternPart::Node>(&part.part)) {
      node_variables.insert(node->variable);
    } else if (relationship != nullptr) {
      return nullptr;
    } else {
      relationship = &std::get<RelPart>(part.part);
    }
  }
  // Tested after the loop because a node part may come later in the list than the relationship
  // that names it.
  if (relationship == nullptr || node_variables.count(relationship->left) != 0 ||
      node_variables.count(relationship->right) != 0 ||
      relationship->direction == plan::Direction::Undirected) {
    return nullptr;
  }
  return relationship;
}

}  // namespace

std::optional<BoundRelationshipBatch> prepare_bound_relationship_merge_batch(
    const std::vector<CreatePatternPart>& parts, const std::vector<Row>& rows, WriteTarget writer) {
  const auto timing =
      core::ProfileScope::start_if_enabled("writer::prepare_bound_relationship_merge_batch");
  if (rows.empty()) return std::nullopt;
  const RelPart* part = bound_relationship(parts);
  if (part == nullptr) return std::nullopt;
  // Undirected was refused above, so anything but Right is read as pointing left: with left a and
  // right b, src is then b and dst is a.
  const bool forward = part->direction == plan::Direction::Right;
  BoundRelationshipBatch batch;
  batch.keys.reserve(rows.size());
  std::vector<storage::EdgePointKey> pairs;
  pairs.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % kRelationshipRowsPerLimitCheck == 0) check_query_limits();
    const NodeValue* head = bound_node(rows[i], part->left);
    const NodeValue* tail = bound_node(rows[i], part->right);
    // One unfit row gives up the whole batch, since the caller indexes keys by row and a gap would
    // shift every later row.
    if (head == nullptr || tail == nullptr) return std::nullopt;
    const core::NodeId& src = forward ? head->id : tail->id;
    const core::NodeId& dst = forward ? tail->id : head->id;
    batch.keys.push_back({part->edge_type, src, dst});
    pairs.push_back({src, dst});
  }
  std::vector<std::optional<storage::EdgePointRecord>> found = run_query_step([&] {
    const std::unique_ptr<storage::Snapshot> snapshot = writer.snapshot_with_staged();
    return snapshot->edges().batch_point_lookup(part->edge_type, pairs, true);
  });
  // The loop below uses one index for both vectors, so a longer result would read past the end of
  // keys.
  if (found.size() != batch.keys.size()) {
    throw plan::ExecError::runtime(
        fmt::format("batch relationship MERGE returned {} results for {} endpoint pairs",
                    found.size(), batch.keys.size()));
  }
  batch.cache.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    std::optional<RelValue> rel;
    if (found[i]) {
      rel = RelValue{found[i]->edge_type, found[i]->src, found[i]->dst, {}};
      for (auto& [name, value] : found[i]->properties) {
        rel->properties.emplace(name, runtime_value_from_value(std::move(value)));
      }
    }
    // Absence is stored as an empty optional, which keeps it distinct from a key that was not
    // looked up. Rows with the same endpoints share one entry: three rows over two distinct pairs
    // give three keys and two entries.
    batch.cache.insert_or_assign(batch.keys[i], std::move(rel));
  }
  return batch;
}

}  // namespace zelkra::query::exec::write
