/*
 * Applies one SET item to one row and provides the refresh, staging and rebinding steps that
 * REMOVE uses as well. execute_set_item refreshes the target from the staged writes, then hands
 * the row and the stored properties to the function for the item's form. That function computes
 * the complete new property map or label set, stages it and rebinds every alias in the row.
 * Starting from the stored properties matters because each write replaces the whole version, while
 * a bound value may carry only some of its properties.
 */
#include "zelkra/query/exec/write/set_items.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "zelkra/query/exec/write/constraint_checks.h"
#include "zelkra/query/exec/write/stored_values.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {
namespace {

using plan::ExecError;
using plan::SetItem;

// The conversion yields either a value or an error message; the message becomes a runtime error
// here, so callers only see storable values.
core::Value stored_set_value(const RuntimeValue& value, const parser::Expr& expression) {
  auto converted = to_stored_value(value, expression);
  if (auto* message = std::get_if<std::string>(&converted)) {
    throw ExecError::runtime(std::move(*message));
  }
  return std::move(std::get<core::Value>(converted));
}

[[noreturn]] void refuse_deleted(std::string_view verb, const std::string& variable) {
  throw ExecError::runtime(
      fmt::format("{} target `{}` was deleted earlier in this transaction", verb, variable));
}

// Lists the outgoing edges of the source with this type and picks the one that ends at the wanted
// node. Type, source and destination together identify a relationship, as in rebind_relationship.
std::optional<storage::EdgeRecord> lookup_edge(const storage::Snapshot& snapshot,
                                               const RelValue& rel) {
  for (storage::EdgeRecord& edge :
       snapshot.edges().lookup(rel.edge_type, rel.src, storage::EdgeDirection::Outgoing)) {
    if (edge.dst == rel.dst) return std::move(edge);
  }
  return std::nullopt;
}

// The bound value after the refresh: a node or a relationship, or the refusal of anything else.
const RuntimeValue& bound_entity(const Row& row, const std::string& variable) {
  // The returned reference points into `row`, and rebinding overwrites that value, so the callers
  // keep a copy of it.
  const auto found = row.find(variable);
  if (found == row.end()) {
    throw ExecError::runtime(fmt::format("SET target `{}` is not bound", variable));
  }
  if (found->second.as_node() == nullptr && found->second.as_rel() == nullptr) {
    throw ExecError::runtime(fmt::format("SET target `{}` must be a Node or Relationship, got {}",
                                         variable, RuntimeValue::type_name(found->second)));
  }
  return found->second;
}

// The first label of `labels` (in order) that declares `key` NOT NULL.
std::optional<std::string> not_null_label(const catalog::Schema& schema,
                                          const std::set<std::string>& labels,
                                          const std::string& key) {
  for (const std::string& label : labels) {
    const auto def = schema.labels.find(label);
    if (def == schema.labels.end()) continue;
    for (const catalog::PropertyDef& property : def->second.properties) {
      if (property.name == key && !property.nullable) return label;
    }
  }
  return std::nullopt;
}

// Stages the new properties of the bound entity and rebinds every alias.
void write_properties(Row& row, const RuntimeValue& entity, core::PropertyMap stored,
                      const WriteContext& context,
                      const std::optional<std::vector<std::string>>& written) {
  if (const NodeValue* node = entity.as_node()) {
    NodeValue next = *node;
    // Staging takes `stored` by mutable reference, so the row's properties are built afterwards,
    // from the map as it was staged.
    stage_node_version(context, next, stored, written);
    next.properties = runtime_properties(stored);
    rebind_node(row, next);
    return;
  }
  RelValue next = *entity.as_rel();
  // Built before the upsert, which moves `stored` away. Relationships do not go through the
  // label-based checks of stage_node_version.
  next.properties = runtime_properties(stored);
  context.writer.upsert_edge(next.edge_type, next.src, next.dst, {std::move(stored), 1});
  rebind_relationship(row, next);
}

Row set_property(const SetItem::Property& item, Row row, core::PropertyMap current,
                 const WriteContext& context) {
  // The row is already refreshed, so in SET n.a = 1, n.b = n.a the second item reads 1.
  const RuntimeValue value = evaluate(item.value, row, context.params);
  // Converted before the target is checked, so a value that cannot be stored is reported ahead of
  // an unbound target.
  core::Value converted = stored_set_value(value, item.value);
  const RuntimeValue entity = bound_entity(row, item.variable);
  // Only nodes have labels that can declare NOT NULL; a null on a relationship simply drops the
  // property.
  if (const NodeValue* node = entity.as_node(); node != nullptr && value.is_null()) {
    const catalog::Schema& schema = context.writer.manifest().schema;
    if (auto label = not_null_label(schema, node->labels, item.property)) {
      throw ExecError::constraint_violation(
          fmt::format("{}.{} is declared NOT NULL and cannot be set to null (not-null constraint)",
                      *label, item.property));
    }
  }
  // Null is stored as absent, for relationships as for nodes.
  if (value.is_null()) {
    current.erase(item.property);
  } else {
    current.insert_or_assign(item.property, std::move(converted));
  }
  write_properties(row, entity, std::move(current), context,
                   std::vector<std::string>{item.property});
  // Counts the assignment, not the difference: setting an equal value or clearing an absent
  // property still adds one.
  ++context.stats.properties_set;
  return row;
}

// Serves both map forms: `replace` true starts from no properties, false from the stored ones.
// With {a: 1, b: 2} stored and the map {b: null, c: 3}, replacing leaves {c: 3} and merging leaves
// {a: 1, c: 3}; either way properties_set grows by 2, as null entries count too.
Row set_map(const std::string& variable, const parser::Expr& expression, bool replace, Row row,
            std::optional<core::PropertyMap> current, const WriteContext& context) {
  const RuntimeValue value = evaluate(expression, row, context.params);
  const RuntimeValue::Map* pairs = nullptr;
  if (value.is_null()) {
    // Merging null changes nothing and returns before the target is checked, so it raises no error
    // even for an unbound target. Replacing with null goes on with `pairs` unset and clears all
    // properties, subject to the checks made when staging.
    if (!replace) return row;
  } else if (const auto* map = value.get_if<RuntimeValue::Map>()) {
    pairs = map;
  } else if (const NodeValue* node = value.as_node()) {
    // `pairs` points into `value`, which therefore has to stay alive and unchanged until the loop
    // below is done.
    pairs = &node->properties;
  } else if (const RelValue* rel = value.as_rel()) {
    pairs = &rel->properties;
  } else {
    throw ExecError::runtime(fmt::format("SET {} {} requires a map, node, or relationship, got {}",
                                         variable,
                                         replace ? "=" : "+=", RuntimeValue::type_name(value)));
  }
  const RuntimeValue entity = bound_entity(row, variable);
  core::PropertyMap next;
  // The stored map is used, not the properties bound in the row.
  if (!replace && current) next = std::move(*current);
  std::vector<std::string> names;
  if (pairs != nullptr) {
    for (const auto& [key, item] : *pairs) {
      // Null entries are recorded as well, because this list feeds both the staging check and the
      // counter.
      names.push_back(key);
      if (item.is_null()) {
        next.erase(key);
      } else {
        next.insert_or_assign(key, stored_set_value(item, expression));
      }
    }
  }
  write_properties(row, entity, std::move(next), context, names);
  context.stats.properties_set += names.size();
  return row;
}

Row set_labels(const SetItem::Labels& item, Row row, core::PropertyMap current,
               const WriteContext& context) {
  const auto found = row.find(item.variable);
  const NodeValue* node = found == row.end() ? nullptr : found->second.as_node();
  if (node == nullptr) {
    throw ExecError::runtime(
        fmt::format("SET {}:Label target must be a Node, got {}", item.variable,
                    RuntimeValue::optional_debug(found == row.end() ? nullptr : &found->second)));
  }
  NodeValue next = *node;
  uint64_t added = 0;
  // insert reports false for a label the node already has, so only labels that are really new are
  // counted.
  for (const std::string& label : item.labels) added += next.labels.insert(label).second ? 1 : 0;
  // Staging with the enlarged label set applies the unique and NOT NULL rules of the new labels to
  // properties the node already had.
  stage_node_version(context, next, current, std::nullopt);
  next.properties = runtime_properties(current);
  rebind_node(row, next);
  context.stats.labels_changed += added;
  return row;
}

}  // namespace

// Returns the entity's stored properties and rebinds all its aliases to the staged state. An
// unbound name or a value that is no entity gives no result and no error, leaving the wording of
// the refusal to the caller; an entity that is no longer found is refused here.
std::optional<core::PropertyMap> refresh_from_staged(Row& row, const std::string& variable,
                                                     WriteTarget writer, std::string_view verb) {
  const auto found = row.find(variable);
  if (found == row.end()) return std::nullopt;
  const NodeValue* node = found->second.as_node();
  const RelValue* rel = found->second.as_rel();
  if (node == nullptr && rel == nullptr) return std::nullopt;
  // Taken anew on each call, so it includes what the previous item or row has just staged.
  const std::unique_ptr<storage::Snapshot> snapshot = writer.snapshot_with_staged();
  if (node != nullptr) {
    std::optional<storage::NodeRecord> record = snapshot->nodes().lookup_by_id(node->id);
    if (!record) refuse_deleted(verb, variable);
    // Copied first, because the record is moved into the bound value on the next line.
    core::PropertyMap properties = record->properties;
    rebind_node(row, NodeValue::from_node_record(std::move(*record)));
    return properties;
  }
  std::optional<storage::EdgeRecord> edge = lookup_edge(*snapshot, *rel);
  if (!edge) refuse_deleted(verb, variable);
  RelValue next{edge->edge_type, edge->src, edge->dst, runtime_properties(edge->properties)};
  rebind_relationship(row, next);
  return std::move(edge->properties);
}

// Matches by identifier, so every variable bound directly to this node is replaced, whatever
// labels or properties it showed before.
void rebind_node(Row& row, const NodeValue& node) {
  for (auto& [name, value] : row) {
    const NodeValue* bound = value.as_node();
    if (bound != nullptr && bound->id == node.id) value = RuntimeValue::node(node);
  }
}

void rebind_relationship(Row& row, const RelValue& rel) {
  for (auto& [name, value] : row) {
    const RelValue* bound = value.as_rel();
    // Relationships have no identifier of their own here; the type and both ends must all agree.
    if (bound != nullptr && bound->edge_type == rel.edge_type && bound->src == rel.src &&
        bound->dst == rel.dst) {
      value = RuntimeValue::rel(rel);
    }
  }
}

// Every check runs before the upsert, so a refusal leaves this version unstaged. Labels and
// identifier come from `node`, but the properties come from `stored` alone; whatever `node` itself
// holds as properties is ignored.
void stage_node_version(const WriteContext& context, const NodeValue& node,
                        core::PropertyMap& stored,
                        const std::optional<std::vector<std::string>>& written) {
  WriteTarget writer = context.writer;
  const std::vector<std::string> labels(node.labels.begin(), node.labels.end());
  if (auto violation = writer.unique_violation(labels, stored, node.id)) {
    throw ExecError::constraint_violation(std::move(*violation));
  }
  const catalog::Manifest& manifest = writer.manifest();
  check_not_null(manifest.schema, labels, stored);
  check_vector_dimension(manifest, labels, stored, written);
  // `stored` is copied, not moved, because the callers still build the row's properties from it.
  writer.upsert_node(labels, node.id, {stored, 1, {}});
}

RuntimeValue::Map runtime_properties(const core::PropertyMap& properties) {
  RuntimeValue::Map out;
  for (const auto& [key, value] : properties) {
    // A stored null reads as an absent property, so it never appears in the bound map.
    if (value.kind() == core::Value::Kind::Null) continue;
    out.insert_or_assign(key, runtime_value_from_value(value));
  }
  return out;
}

Row execute_set_item(const SetItem& item, Row row, const WriteContext& context) {
  const std::string& variable =
      std::visit([](const auto& form) -> const std::string& { return form.variable; }, item.item);
  // Must precede the dispatch: the forms evaluate their expressions against this row and build the
  // new version on `current`.
  std::optional<core::PropertyMap> current =
      refresh_from_staged(row, variable, context.writer, "SET");
  if (const auto* form = std::get_if<SetItem::Property>(&item.item)) {
    // The empty fallback is used only when the target is no entity, and bound_entity refuses that
    // before anything is staged.
    return set_property(*form, std::move(row), current.value_or(core::PropertyMap{}), context);
  }
  if (const auto* form = std::get_if<SetItem::Replace>(&item.item)) {
    return set_map(form->variable, form->value, true, std::move(row), std::move(current), context);
  }
  if (const auto* form = std::get_if<SetItem::Merge>(&item.item)) {
    return set_map(form->variable, form->value, false, std::move(row), std::move(current), context);
  }
  // The three other forms have returned by now, so the item must hold labels; std::get would throw
  // if it did not.
  return set_labels(std::get<SetItem::Labels>(item.item), std::move(row),
                    current.value_or(core::PropertyMap{}), context);
}

}  // namespace zelkra::query::exec::write
