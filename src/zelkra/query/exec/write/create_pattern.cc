/*
 * Evaluates the parts of a CREATE pattern and stages them as nodes and edges. execute_create goes
 * over the parts twice, and the row connects the passes: create_node binds each new node under its
 * variable, and resolve_endpoint reads it back for the relationships. The ids created in the first
 * pass are also handed to the second, which then skips looking those nodes up. Property evaluation
 * fills two maps side by side, one in stored form for the session and one in runtime form for the
 * row. A part is staged only after its own checks have passed.
 */
#include "zelkra/query/exec/write/create_pattern.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "zelkra/query/exec/write/constraint_checks.h"
#include "zelkra/query/exec/write/node_id_generator.h"
#include "zelkra/query/exec/write/stored_values.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {
namespace {

using plan::ExecError;

// An edge is staged by type, source and destination, so there is no place for an identifier of its
// own.
constexpr std::string_view kCreateRelationshipId = "_id is not valid on a relationship CREATE";

// to_stored_value gives either the converted value or a message, and the message becomes a runtime
// error here. The expression is passed along so that the refusal can name where the value came
// from.
core::Value stored(const RuntimeValue& value, const parser::Expr& expression) {
  auto converted = to_stored_value(value, expression);
  if (auto* message = std::get_if<std::string>(&converted)) {
    throw ExecError::runtime(std::move(*message));
  }
  return std::move(std::get<core::Value>(converted));
}

// Reads the view that includes staged writes, so an `_id` already used by an earlier part or row
// of the statement conflicts just like a stored one.
void refuse_existing_id(WriteTarget writer, const core::NodeId& id) {
  const std::unique_ptr<storage::Snapshot> snapshot = writer.snapshot_with_staged();
  if (snapshot->nodes().lookup_by_id(id)) {
    throw ExecError::constraint_violation(
        fmt::format("CREATE with _id {} conflicts with an existing node", id.to_string()));
  }
}

// The node's schema checks in their order: unique keys and composite unique constraints
// (through the session, the same checks its staging runs), NOT NULL, vector dimensions.
void check_new_node(WriteTarget writer, const std::vector<std::string>& labels,
                    core::PropertyMap& properties, const core::NodeId& id) {
  // Asked before the node is staged, so a violation surfaces as a constraint error with nothing
  // staged for this node.
  if (auto violation = writer.unique_violation(labels, properties, id)) {
    throw ExecError::constraint_violation(std::move(*violation));
  }
  const catalog::Manifest& manifest = writer.manifest();
  check_not_null(manifest.schema, labels, properties);
  check_vector_dimension(manifest, labels, properties);
}

// The new node's identifier, none when the row already binds the part's variable.
std::optional<core::NodeId> create_node(const plan::CreatePatternPart::Node& part, Row& row,
                                        const WriteContext& context) {
  // A bound variable stands for an existing node: its labels and properties in the pattern are not
  // evaluated. Returning no id keeps it out of `created`, so a relationship ending there still has
  // its existence checked. This also covers a variable written twice in one pattern, since the
  // first part has bound it.
  if (row.contains(part.variable)) return std::nullopt;
  EvaluatedNodePattern evaluated = evaluate_node_pattern(part.properties, row, context.params);
  WriteTarget writer = context.writer;
  core::NodeId id;
  // Only an identifier given in the pattern is looked up for a conflict; a generated one is taken
  // as new.
  if (evaluated.id) {
    id = *evaluated.id;
    refuse_existing_id(writer, id);
  } else {
    id = new_node_id();
  }
  // Must come before the upsert, which moves the stored map away.
  check_new_node(writer, part.labels, evaluated.stored, id);
  writer.upsert_node(part.labels, id, {std::move(evaluated.stored), 1, {}});
  ++context.stats.nodes_created;
  // The set drops repeated labels, so {"P", "Q", "P"} is bound as P and Q.
  exec::NodeValue node{id, std::set<std::string>(part.labels.begin(), part.labels.end()),
                       std::move(evaluated.runtime)};
  // Binding at once lets the properties of later node parts refer to this node, and lets
  // relationship parts find it.
  row.insert_or_assign(part.variable, RuntimeValue::node(std::move(node)));
  return id;
}

// A relationship between nodes that are not there would dangle: the endpoint nodes must
// exist in the statement's view (a node deleted earlier in the statement does not). Nodes
// this pattern has just created need no lookup.
void require_endpoints_exist(WriteTarget writer, const plan::CreatePatternPart::Relationship& part,
                             const core::NodeId& left, const core::NodeId& right,
                             const std::vector<core::NodeId>& created) {
  const auto is_new = [&](const core::NodeId& id) {
    return std::find(created.begin(), created.end(), id) != created.end();
  };
  // Avoids taking a snapshot when both ends come from this pattern. With one new and one bound
  // end, only the bound one is looked up below.
  if (is_new(left) && is_new(right)) return;
  const std::unique_ptr<storage::Snapshot> snapshot = writer.snapshot_with_staged();
  // Left is checked before right, so when both nodes are missing the error names the left
  // variable.
  const std::pair<const std::string*, const core::NodeId*> endpoints[] = {{&part.left, &left},
                                                                          {&part.right, &right}};
  for (const auto& [variable, id] : endpoints) {
    if (!is_new(*id) && !snapshot->nodes().lookup_by_id(*id)) {
      throw ExecError::runtime(fmt::format(
          "CREATE relationship endpoint `{}` refers to a node that does not exist", *variable));
    }
  }
}

void create_relationship(const plan::CreatePatternPart::Relationship& part, Row& row,
                         const WriteContext& context, const std::vector<core::NodeId>& created) {
  // Endpoints are resolved before the direction and the properties are looked at, so an unbound
  // variable is the first error reported.
  const core::NodeId left = resolve_endpoint(row, part.left);
  const core::NodeId right = resolve_endpoint(row, part.right);
  if (part.direction == plan::Direction::Undirected) {
    throw ExecError::runtime("CREATE relationship must be directed");
  }
  EvaluatedNodePattern evaluated =
      evaluate_relationship_properties(part.properties, row, context.params, kCreateRelationshipId);
  // The last check before staging: a deleted node can still be bound in the row, so being bound
  // does not prove that it exists.
  require_endpoints_exist(context.writer, part, left, right, created);
  // Undirected was refused above, so what is not Right is Left. For (a)<-[r]-(b) the left end is a
  // and the right end is b, which gives source b and destination a.
  const bool forward = part.direction == plan::Direction::Right;
  const core::NodeId src = forward ? left : right;
  const core::NodeId dst = forward ? right : left;
  context.writer.upsert_edge(part.edge_type, src, dst, {std::move(evaluated.stored), 1});
  ++context.stats.relationships_created;
  // A relationship without a variable is staged and counted but leaves no trace in the row.
  if (part.variable) {
    row.insert_or_assign(*part.variable, RuntimeValue::rel({part.edge_type, src, dst,
                                                            std::move(evaluated.runtime)}));
  }
}

}  // namespace

void spread_properties(const parser::Expr& expression, const Row& row, const Params& params,
                       EvaluatedNodePattern& out, std::optional<std::string_view> id_message) {
  const RuntimeValue value = evaluate(expression, row, params);
  const auto* map = value.get_if<RuntimeValue::Map>();
  if (map == nullptr) {
    throw ExecError::runtime(
        fmt::format("properties spread expects a MAP, got {}", RuntimeValue::type_name(value)));
  }
  // Entries already in `out` under the same name are replaced, so the callers apply the spread
  // before the explicit entries.
  for (const auto& [key, item] : *map) {
    if (key == "_id") {
      if (id_message) throw ExecError::runtime(std::string(*id_message));
      // The identifier goes only into `out.id` and never into the property maps, so it is not
      // stored as a property. Errors point at the span of the whole spread expression, as the key
      // has none here.
      out.id = node_id_from_value(item, expression.span);
      continue;
    }
    out.stored.insert_or_assign(key, stored(item, expression));
    out.runtime.insert_or_assign(key, item);
  }
}

EvaluatedNodePattern evaluate_relationship_properties(const plan::PropertyMap& properties,
                                                      const Row& row, const Params& params,
                                                      std::string_view id_message) {
  EvaluatedNodePattern out;
  if (properties.spread) spread_properties(*properties.spread, row, params, out, id_message);
  for (const plan::PropertyEntry& entry : properties.entries) {
    if (entry.key == "_id") throw ExecError::runtime(std::string(id_message));
    RuntimeValue value = evaluate(entry.value, row, params);
    // The stored form is made from `value` first, because the next line moves it into the runtime
    // map.
    out.stored.insert_or_assign(entry.key, stored(value, entry.value));
    out.runtime.insert_or_assign(entry.key, std::move(value));
  }
  return out;
}

EvaluatedNodePattern evaluate_node_pattern(const plan::PropertyMap& properties, const Row& row,
                                           const Params& params) {
  EvaluatedNodePattern out;
  // Applied first so that explicit entries win: a spread of {p: 1, q: 2} followed by p: 3 gives p
  // = 3 and q = 2. No id message is passed, so an `_id` in the spread is accepted.
  if (properties.spread) spread_properties(*properties.spread, row, params, out, std::nullopt);
  for (const plan::PropertyEntry& entry : properties.entries) {
    RuntimeValue value = evaluate(entry.value, row, params);
    if (entry.key == "_id") {
      // Replaces an identifier that came from the spread, following the same rule as the other
      // entries.
      out.id = node_id_from_value(value, entry.value.span);
      continue;
    }
    out.stored.insert_or_assign(entry.key, stored(value, entry.value));
    out.runtime.insert_or_assign(entry.key, std::move(value));
  }
  return out;
}

core::NodeId resolve_endpoint(const Row& row, const std::string& variable) {
  const auto found = row.find(variable);
  if (found == row.end()) {
    throw ExecError::runtime(fmt::format("CREATE/MERGE source/target `{}` is not bound", variable));
  }
  const NodeValue* node = found->second.as_node();
  // Being bound is not enough: a variable holding the integer 1 is refused with its type name.
  if (node == nullptr) {
    throw ExecError::runtime(fmt::format("CREATE/MERGE source/target `{}` must be a Node, got {}",
                                         variable, RuntimeValue::type_name(found->second)));
  }
  return node->id;
}

Row execute_create(const std::vector<plan::CreatePatternPart>& parts, Row row,
                   const WriteContext& context) {
  // Holds only the nodes made by this call; nodes bound beforehand are absent and get looked up as
  // endpoints.
  std::vector<core::NodeId> created;
  for (const plan::CreatePatternPart& part : parts) {
    if (const auto* node = std::get_if<plan::CreatePatternPart::Node>(&part.part)) {
      if (auto id = create_node(*node, row, context)) created.push_back(*id);
    }
  }
  // A single pass would fail on the parts a, (a to b), b, since `b` is not yet bound when the
  // relationship is reached.
  for (const plan::CreatePatternPart& part : parts) {
    if (const auto* rel = std::get_if<plan::CreatePatternPart::Relationship>(&part.part)) {
      create_relationship(*rel, row, context, created);
    }
  }
  return row;
}

}  // namespace zelkra::query::exec::write
