/*
 * Runs MERGE for one row: it collects the pattern's matches or, when there are none, creates the
 * whole pattern, then applies the fitting SET items to each resulting row. A lone node is a single
 * lookup. With relationships, a set of working rows starts at the first head and each
 * RelationshipStep replaces it by the rows it could extend, so an empty set at the end means no
 * match. The steps of one call share a snapshot that includes staged writes. The optional batch
 * caches are refreshed after the SET items, so later rows see what earlier ones wrote.
 */
#include "zelkra/query/exec/write/merge/merge_pattern.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/exec/write/set_items.h"
#include "zelkra/query/exec/write/stored_values.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {

// The result points into the row, so it must not be used after that binding is replaced or the row
// is gone.
const NodeValue* bound_node(const Row& row, const std::string& variable) {
  const auto found = row.find(variable);
  return found == row.end() ? nullptr : found->second.as_node();
}

namespace {

using plan::CreatePatternPart;
using plan::ExecError;
using NodePart = CreatePatternPart::Node;
using RelPart = CreatePatternPart::Relationship;

// Handed to the property evaluation as the refusal text, and raised both for a written `_id` entry
// and for one that arrives through a spread map.
constexpr std::string_view kMergeRelationshipId = "_id is not valid on a relationship MERGE";

// Takes the properties by value and moves each one out while converting it to a runtime value, the
// form properties_match compares and rows hold. Callers move their record's map in.
RelValue rel_value(std::string edge_type, const core::NodeId& src, const core::NodeId& dst,
                   core::PropertyMap properties) {
  RelValue rel{std::move(edge_type), src, dst, {}};
  for (auto& [name, value] : properties) {
    rel.properties.emplace(name, runtime_value_from_value(std::move(value)));
  }
  return rel;
}

// The pattern indexed by variable: the node part written last under each name, and the
// relationship parts in pattern order.
struct IndexedPattern {
  // Repeating a variable gives one entry, so the size counts distinct names rather than node
  // parts.
  std::map<std::string, const NodePart*> nodes;
  std::vector<const RelPart*> relationships;

  // Stores pointers into `parts`, so the caller's vector must stay alive and unchanged while the
  // index is in use.
  explicit IndexedPattern(const std::vector<CreatePatternPart>& parts) {
    for (const CreatePatternPart& part : parts) {
      if (const auto* node = std::get_if<NodePart>(&part.part)) {
        nodes.insert_or_assign(node->variable, node);
      } else {
        relationships.push_back(&std::get<RelPart>(part.part));
      }
    }
  }

  // Null is an expected answer: the name has no node part here, and the caller looks for it in the
  // input row instead.
  const NodePart* node(const std::string& variable) const {
    const auto found = nodes.find(variable);
    return found == nodes.end() ? nullptr : found->second;
  }
};

// Works on a copy because one row can have several matches, each needing the original bindings.
Row with_binding(const Row& row, const std::string& variable, RuntimeValue value) {
  Row out = row;
  out.insert_or_assign(variable, std::move(value));
  return out;
}

// With a batch the pattern has already been evaluated for this row and the shared cache is
// consulted; without one match_node_pattern starts from the part and the row. Three matching nodes
// give three rows, none gives an empty vector, which execute_merge takes as the signal to create.
std::vector<Row> merge_single_node(MergeNodeBatch* node_batch, const NodePart& part, const Row& row,
                                   WriteTarget writer, const Params& params) {
  std::vector<NodeValue> nodes =
      node_batch != nullptr
          ? find_pattern_nodes(&node_batch->cache, part.labels, node_batch->pattern, writer)
          : match_node_pattern(part, row, writer, params);
  std::vector<Row> out;
  out.reserve(nodes.size());
  for (NodeValue& node : nodes) {
    out.push_back(with_binding(row, part.variable, RuntimeValue::node(std::move(node))));
  }
  return out;
}

// One relationship part of the pattern, applied to the working rows of one call.
class RelationshipStep {
 public:
  // Exactly one of `tail_part` and `bound_tail` is non-null; merge_relationships refuses the
  // pattern otherwise. The step keeps references to the part, the snapshot and the parameters, so
  // it must not outlive them.
  RelationshipStep(const RelPart& part, const NodePart* tail_part, const NodeValue* bound_tail,
                   const storage::Snapshot& snapshot, WriteTarget writer,
                   const MergeEdgeBatch* edge_batch, const Params& params)
      : part_(part),
        tail_part_(tail_part),
        bound_tail_(bound_tail),
        snapshot_(snapshot),
        writer_(writer),
        edge_batch_(edge_batch),
        params_(params) {}

  // Appends zero or more rows to `out` for one working row. Properties are evaluated per working
  // row, since their expressions may read nodes bound by earlier relationships. This happens
  // before the head and direction checks, so an `_id` refusal comes ahead of those.
  void extend(const Row& working, std::vector<Row>& out) const {
    const EvaluatedNodePattern rel =
        evaluate_relationship_properties(part_.properties, working, params_, kMergeRelationshipId);
    std::optional<EvaluatedNodePattern> tail;
    if (tail_part_ != nullptr)
      tail = evaluate_node_pattern(tail_part_->properties, working, params_);
    const NodeValue* head = bound_node(working, part_.left);
    // Only the first relationship's head is checked up front. For a later one, a working row that
    // does not bind the left name to a node drops out without an error.
    if (head == nullptr) return;
    // Refusing this here lets forward() treat whatever is not Right as Left on both roads below.
    if (part_.direction == plan::Direction::Undirected) {
      throw ExecError::runtime("MERGE relationship must be directed");
    }
    if (tail) {
      expand(working, *head, *tail, rel.runtime, out);
    } else {
      probe(working, *head, rel.runtime, out);
    }
  }

 private:
  // True when the head is the source. For `<-` the head is the destination and the tail the
  // source.
  bool forward() const { return part_.direction == plan::Direction::Right; }

  // `rel` is empty when the caller tested existence alone, and then no relationship variable is
  // set. The working row stays as it was, so several partners can branch from it.
  void bind(const Row& working, RuntimeValue tail, std::optional<RelValue> rel,
            std::vector<Row>& out) const {
    Row next = with_binding(working, part_.right, std::move(tail));
    if (part_.variable && rel) next.insert_or_assign(*part_.variable, RuntimeValue::rel(*rel));
    out.push_back(std::move(next));
  }

  // A tail described by the pattern: the head's edges of the type, each partner checked.
  void expand(const Row& working, const NodeValue& head, const EvaluatedNodePattern& tail,
              const RuntimeValue::Map& rel_pattern, std::vector<Row>& out) const {
    // The lookup takes just the first label; the full list is checked on the record it returns.
    const std::string tail_label = tail_part_->labels.empty() ? "" : tail_part_->labels.front();
    const auto direction =
        forward() ? storage::EdgeDirection::Outgoing : storage::EdgeDirection::Incoming;
    // A tail the working row already binds (the head itself in (a)-[:R]->(a), or a node of an
    // earlier relationship) must be that node.
    const NodeValue* same = bound_node(working, part_.right);
    // The loop variable is a mutable reference because the type and properties are moved out of
    // each edge further down.
    for (storage::EdgeRecord& edge :
         snapshot_.edges().lookup_via_sst(part_.edge_type, head.id, direction)) {
      const core::NodeId partner = forward() ? edge.dst : edge.src;
      // With (a)-[:R]->(a) and a bound to node 1, the edge 1->2 is passed over and 1->1 stays.
      if (same != nullptr && partner != same->id) continue;
      // An edge whose partner is not found under the label is skipped, not reported.
      std::optional<storage::NodeRecord> record = snapshot_.nodes().lookup(tail_label, partner);
      if (!record) continue;
      NodeValue node = NodeValue::from_node_record(std::move(*record));
      const bool labels_match =
          std::all_of(tail_part_->labels.begin(), tail_part_->labels.end(),
                      [&](const std::string& label) { return node.labels.count(label) != 0; });
      // The node is tested before the edge's properties are converted, so a rejected partner costs
      // no conversion.
      if (!labels_match || (tail.id && node.id != *tail.id) ||
          !properties_match(tail.runtime, node.properties)) {
        continue;
      }
      // The edge gives up its type and properties here; below this line they must be read from
      // `rel`.
      RelValue rel =
          rel_value(std::move(edge.edge_type), edge.src, edge.dst, std::move(edge.properties));
      if (!properties_match(rel_pattern, rel.properties)) continue;
      bind(working, RuntimeValue::node(std::move(node)), std::move(rel), out);
    }
  }

  // What the batch's cache knows of `key`: none when it does not know it; otherwise the
  // relationship, or none inside when it is known to be absent. What the statement staged for
  // the relationship since the cache took it wins (a SET of another row's relationship, say).
  std::optional<std::optional<RelValue>> cached(const RelationshipKey& key) const {
    // An unknown answer loses nothing, even for a staged relationship, because the caller then
    // reads a snapshot that includes staged writes.
    if (edge_batch_ == nullptr || edge_batch_->cache.empty() || !(edge_batch_->key == key)) {
      return std::nullopt;
    }
    if (std::optional<std::optional<storage::EdgeRecord>> staged =
            writer_.staged_edge(key.edge_type, key.src, key.dst)) {
      std::optional<storage::EdgeRecord>& record = *staged;
      // This is a filled outer optional with nothing inside, meaning known to be absent. Returning
      // std::nullopt would mean unknown and send the probe to storage.
      if (!record) return std::optional<RelValue>();
      return std::optional<RelValue>(rel_value(std::move(record->edge_type), record->src,
                                               record->dst, std::move(record->properties)));
    }
    const auto found = edge_batch_->cache.find(key);
    if (found == edge_batch_->cache.end()) return std::nullopt;
    return found->second;
  }

  // A tail the input row binds: the one relationship between the two, by a point lookup.
  void probe(const Row& working, const NodeValue& head, const RuntimeValue::Map& rel_pattern,
             std::vector<Row>& out) const {
    // The key follows the stored direction, not the written order: for (a)<-[:R]-(b) with a = 1
    // and b = 2 the source is 2 and the target 1.
    const core::NodeId src = forward() ? head.id : bound_tail_->id;
    const core::NodeId dst = forward() ? bound_tail_->id : head.id;
    const RelationshipKey key{part_.edge_type, src, dst};
    const std::optional<std::optional<RelValue>> known = cached(key);
    std::optional<RelValue> rel;
    // With no properties to compare and no variable to fill, existence is enough and the record is
    // not loaded.
    if (rel_pattern.empty() && !part_.variable) {
      const bool exists =
          known ? known->has_value() : snapshot_.edges().point_exists(part_.edge_type, {src, dst});
      if (exists) bind(working, RuntimeValue::node(*bound_tail_), std::nullopt, out);
      return;
    }
    // A relationship known to be absent leaves `rel` empty and skips storage, so a cached absence
    // is believed.
    if (known) {
      rel = *known;
    } else if (auto record = snapshot_.edges().point_record(part_.edge_type, {src, dst})) {
      rel = rel_value(std::move(record->edge_type), record->src, record->dst,
                      std::move(record->properties));
    }
    // A missing relationship and one with other properties end alike. If (1)-[:R]->(2) is stored
    // without w and the pattern asks for w = 1, there is no match and the pattern gets created.
    if (!rel || !properties_match(rel_pattern, rel->properties)) return;
    bind(working, RuntimeValue::node(*bound_tail_), std::move(rel), out);
  }

  const RelPart& part_;
  const NodePart* tail_part_;
  // Null when the tail has its own node part; probe() is the one reader and runs only when it does
  // not.
  const NodeValue* bound_tail_;
  const storage::Snapshot& snapshot_;
  WriteTarget writer_;
  const MergeEdgeBatch* edge_batch_;
  const Params& params_;
};

// The number of rows can grow at each relationship: two matching heads with three fitting partners
// each leave six working rows.
std::vector<Row> merge_relationships(const IndexedPattern& pattern,
                                     const MergeEdgeBatch* edge_batch, const Row& row,
                                     WriteTarget writer, const Params& params) {
  // front() relies on the caller having checked that there is at least one relationship.
  const std::string& head = pattern.relationships.front()->left;
  std::vector<Row> working;
  // A node part for the head takes precedence over a binding in the row. If it matches nothing,
  // the loop below still runs and can still refuse an unknown tail.
  if (const NodePart* head_part = pattern.node(head)) {
    for (NodeValue& node : match_node_pattern(*head_part, row, writer, params)) {
      working.push_back(with_binding(row, head, RuntimeValue::node(std::move(node))));
    }
  } else if (bound_node(row, head) != nullptr) {
    working.push_back(row);
  } else {
    throw ExecError::runtime(
        fmt::format("MERGE head `{}` not found in pattern or outer scope", head));
  }
  // Taken once, so all relationships of the pattern are matched against the same state.
  const std::unique_ptr<storage::Snapshot> snapshot =
      run_query_step([&] { return writer.snapshot_with_staged(); });
  for (const RelPart* part : pattern.relationships) {
    const NodePart* tail_part = pattern.node(part->right);
    // Looked up in the input row, which stays put while `working` is replaced, so the pointer
    // remains valid through the step.
    const NodeValue* bound_tail = tail_part == nullptr ? bound_node(row, part->right) : nullptr;
    if (tail_part == nullptr && bound_tail == nullptr) {
      throw ExecError::runtime(
          fmt::format("MERGE tail `{}` not found in pattern or outer scope", part->right));
    }
    const RelationshipStep step(*part, tail_part, bound_tail, *snapshot, writer, edge_batch,
                                params);
    // Results go to a separate vector because extend() appends while `working` is being iterated.
    // Rows it cannot extend are simply not carried over.
    std::vector<Row> next;
    run_query_step([&] {
      for (const Row& each : working) step.extend(each, next);
    });
    working = std::move(next);
  }
  return working;
}

}  // namespace

// Multiplying between the parts makes their order count, so 1->2 and 2->1, which are different
// keys, do not collide by construction.
size_t RelationshipKeyHash::operator()(const RelationshipKey& key) const noexcept {
  size_t h = std::hash<std::string>()(key.edge_type);
  h = h * 0x9E3779B97F4A7C15ull ^ NodeIdHash()(key.src);
  return h * 0x9E3779B97F4A7C15ull ^ NodeIdHash()(key.dst);
}

std::vector<Row> merge_pattern(MergeNodeBatch* node_batch, const MergeEdgeBatch* edge_batch,
                               const std::vector<CreatePatternPart>& parts, const Row& row,
                               WriteTarget writer, const Params& params) {
  // The caches are split by shape: the node batch serves the lone-node road and the edge batch the
  // relationship road.
  const IndexedPattern pattern(parts);
  if (pattern.relationships.empty()) {
    // An empty pattern and one with two differently named nodes get the same refusal.
    if (pattern.nodes.size() != 1) {
      throw ExecError::runtime("MERGE pattern must contain at least one node");
    }
    return merge_single_node(node_batch, *pattern.nodes.begin()->second, row, writer, params);
  }
  return merge_relationships(pattern, edge_batch, row, writer, params);
}

void refresh_merge_node_cache(MergeNodeCache& cache, const Row& row,
                              const std::vector<CreatePatternPart>& parts) {
  for (const CreatePatternPart& part : parts) {
    const auto* node_part = std::get_if<NodePart>(&part.part);
    if (node_part == nullptr) continue;
    // Names the row does not bind to a node are skipped. For the others the entry is overwritten,
    // since an older version may already be there.
    if (const NodeValue* node = bound_node(row, node_part->variable)) {
      cache.insert_or_assign(node->id, *node);
    }
  }
}

void refresh_merge_edge_cache(WriteTarget writer, const RelationshipKey& key,
                              MergeEdgeCache& cache) {
  std::optional<std::optional<storage::EdgeRecord>> staged =
      run_query_step([&] { return writer.staged_edge(key.edge_type, key.src, key.dst); });
  // Nothing staged means the statement did not touch the relationship, so the existing entry stays
  // as it is.
  if (!staged) return;
  if (std::optional<storage::EdgeRecord>& record = *staged) {
    cache.insert_or_assign(key, rel_value(std::move(record->edge_type), record->src, record->dst,
                                          std::move(record->properties)));
  } else {
    // The key is kept with an empty value, because erasing it would turn known to be absent into
    // unknown.
    cache.insert_or_assign(key, std::nullopt);
  }
}

// The row is taken by value: matching only borrows it, and it is moved into the creation when
// there is no match.
std::vector<Row> execute_merge(const plan::LogicalPlan::Merge& merge, Row row,
                               const WriteContext& context, MergeNodeBatch* node_batch,
                               const MergeEdgeBatch* edge_batch) {
  std::vector<Row> matched =
      merge_pattern(node_batch, edge_batch, merge.parts, row, context.writer, context.params);
  // Starts on the ON MATCH items and switches to ON CREATE only after a creation, so one loop
  // serves both outcomes.
  const std::vector<plan::SetItem>* items = &merge.on_match;
  if (matched.empty()) {
    matched.push_back(execute_create(merge.parts, std::move(row), context));
    items = &merge.on_create;
  }
  // Matching is complete before the first item runs, so a SET on one match cannot change which
  // other rows matched.
  for (Row& each : matched) {
    for (const plan::SetItem& item : *items)
      each = execute_set_item(item, std::move(each), context);
    // Refreshing after the items is what makes the entry useful; done earlier, a later row would
    // be compared with the properties from before the SET.
    if (node_batch != nullptr) refresh_merge_node_cache(node_batch->cache, each, merge.parts);
    if (edge_batch != nullptr)
      refresh_merge_edge_cache(context.writer, edge_batch->key, edge_batch->cache);
  }
  return matched;
}

}  // namespace zelkra::query::exec::write
