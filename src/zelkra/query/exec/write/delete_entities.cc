/*
 * Stages tombstones for the nodes and relationships that a row's expressions yield. execute_delete
 * evaluates the expressions in order and sends each value to delete_relationship or delete_node.
 * Both first look the entity up in the view with staged writes, which is how a deletion made by an
 * earlier expression or row is noticed. A node's tombstone comes last, after detach has removed
 * its edges or refuse_attached has found none, so no edge is left pointing at a deleted node.
 */
#include "zelkra/query/exec/write/delete_entities.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {
namespace {

using plan::ExecError;
using storage::EdgeDirection;

// Query limits are checked again after this many relationship tombstones of one edge type.
constexpr size_t kTombstonesPerLimitCheck = 1024;

// Type, source and destination identify an edge here; its properties play no part in the match.
bool edge_exists(const storage::Snapshot& snapshot, const RelValue& rel) {
  const auto edges = snapshot.edges().lookup(rel.edge_type, rel.src, EdgeDirection::Outgoing);
  return std::any_of(edges.begin(), edges.end(),
                     [&](const storage::EdgeRecord& edge) { return edge.dst == rel.dst; });
}

void delete_relationship(const RelValue& rel, const WriteContext& context) {
  // The row keeps a deleted relationship bound, so for DELETE r, r the second pass finds no edge
  // and the counter stays at 1.
  if (!edge_exists(*context.writer.snapshot_with_staged(), rel)) return;
  context.writer.tombstone_edge(rel.edge_type, rel.src, rel.dst);
  ++context.stats.relationships_deleted;
}

// Only reads, and throws at the first edge type with a match, so the message names one type even
// if several are attached.
void refuse_attached(const core::NodeId& id, WriteTarget writer) {
  for (const std::string& edge_type : writer.edge_type_names()) {
    check_query_limits();
    const std::unique_ptr<storage::Snapshot> snapshot = writer.snapshot_with_staged();
    // Both directions count: a node with only incoming edges is still attached.
    for (const EdgeDirection direction : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      if (!snapshot->edges().lookup(edge_type, id, direction).empty()) {
        throw ExecError::constraint_violation(
            fmt::format("cannot DELETE a node that still has relationships (found {}); use "
                        "DETACH DELETE to remove the node and its relationships",
                        edge_type));
      }
    }
  }
}

void detach(const core::NodeId& id, const WriteContext& context) {
  WriteTarget writer = context.writer;
  for (const std::string& edge_type : writer.edge_type_names()) {
    check_query_limits();
    // The ids are copied out so that the snapshot can be released at the end of the block below,
    // before the session is changed.
    std::vector<std::pair<core::NodeId, core::NodeId>> pairs;
    {
      const std::unique_ptr<storage::Snapshot> snapshot = writer.snapshot_with_staged();
      for (const storage::EdgeRecord& edge :
           snapshot->edges().lookup(edge_type, id, EdgeDirection::Outgoing)) {
        pairs.emplace_back(edge.src, edge.dst);
      }
      for (const storage::EdgeRecord& edge :
           snapshot->edges().lookup(edge_type, id, EdgeDirection::Incoming)) {
        // A self-loop was listed among the outgoing edges already.
        if (edge.src != id) pairs.emplace_back(edge.src, edge.dst);
      }
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
      // Also true for i = 0, so 2500 pairs are checked three times, at 0, 1024 and 2048.
      if (i % kTombstonesPerLimitCheck == 0) check_query_limits();
      writer.tombstone_edge(edge_type, pairs[i].first, pairs[i].second);
      ++context.stats.relationships_deleted;
    }
  }
}

void delete_node(const NodeValue& node, const WriteContext& context, bool detach_first) {
  WriteTarget writer = context.writer;
  if (!writer.snapshot_with_staged()->nodes().lookup_by_id(node.id)) return;
  if (detach_first) {
    detach(node.id, context);
  } else {
    // Throws before anything is staged for this node, so a refused DELETE leaves it in place.
    refuse_attached(node.id, writer);
  }
  writer.tombstone_node(node.id);
  ++context.stats.nodes_deleted;
}

}  // namespace

void execute_delete(const std::vector<parser::Expr>& expressions, const Row& row,
                    const WriteContext& context, bool detach_first) {
  // Order matters because each deletion is visible to the next expression. If r is the only
  // relationship of n, a plain DELETE r, n succeeds, while DELETE n, r is refused at n.
  for (const parser::Expr& expression : expressions) {
    const RuntimeValue value = evaluate(expression, row, context.params);
    if (value.is_null()) continue;
    if (const RelValue* rel = value.as_rel()) {
      delete_relationship(*rel, context);
    } else if (const NodeValue* node = value.as_node()) {
      delete_node(*node, context, detach_first);
    } else {
      // Deletions from earlier expressions are already staged when this is thrown.
      throw ExecError::runtime(
          fmt::format("DELETE target must be a Node, Relationship or NULL, got {}",
                      RuntimeValue::type_name(value)));
    }
  }
}

}  // namespace zelkra::query::exec::write
