/*
 * Applies the REMOVE items of one row, one after another. For each item the bound entity is first
 * refreshed from the staged state, which also yields its stored properties; a helper then edits a
 * copy, stages the complete new version and rebinds the row. The counters move last, so a refused
 * item is not counted, though versions staged by earlier items stay in the session.
 */
#include "zelkra/query/exec/write/remove_items.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "zelkra/query/exec/write/set_items.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::write {
namespace {

using plan::ExecError;
using plan::RemoveItem;

// An unbound name gives nullptr, which the callers treat like a value of the wrong kind and pass
// to the error text.
const RuntimeValue* bound(const Row& row, const std::string& variable) {
  const auto found = row.find(variable);
  return found == row.end() ? nullptr : &found->second;
}

void remove_labels(const RemoveItem::Labels& item, Row& row, core::PropertyMap stored,
                   const WriteContext& context) {
  const RuntimeValue* value = bound(row, item.variable);
  const NodeValue* node = value == nullptr ? nullptr : value->as_node();
  if (node == nullptr) {
    throw ExecError::runtime(fmt::format("REMOVE {}:Label target must be a Node, got {}",
                                         item.variable, RuntimeValue::optional_debug(value)));
  }
  NodeValue next = *node;
  uint64_t removed = 0;
  // erase returns 0 for a label the node lacks, so removing P and R from a node that has only P
  // counts one change.
  for (const std::string& label : item.labels) removed += next.labels.erase(label);
  stage_node_version(context, next, stored, std::nullopt);
  next.properties = runtime_properties(stored);
  rebind_node(row, next);
  context.stats.labels_changed += removed;
}

void remove_property(const RemoveItem::Property& item, Row& row, core::PropertyMap stored,
                     const WriteContext& context) {
  const RuntimeValue* value = bound(row, item.variable);
  const NodeValue* node = value == nullptr ? nullptr : value->as_node();
  const RelValue* rel = value == nullptr ? nullptr : value->as_rel();
  if (node == nullptr && rel == nullptr) {
    throw ExecError::runtime(
        fmt::format("REMOVE target `{}` must be a Node or Relationship, got {}", item.variable,
                    RuntimeValue::optional_debug(value)));
  }
  // Erasing an absent key does nothing, but the item is still staged and counted.
  stored.erase(item.property);
  if (node != nullptr) {
    const catalog::Schema& schema = context.writer.manifest().schema;
    // The declarations of every label on the node are checked before anything is staged; labels
    // without a definition impose no rule.
    for (const std::string& label : node->labels) {
      const auto def = schema.labels.find(label);
      if (def == schema.labels.end()) continue;
      for (const catalog::PropertyDef& property : def->second.properties) {
        if (property.name == item.property && !property.nullable) {
          throw ExecError::constraint_violation(
              fmt::format("{}.{} is declared NOT NULL and cannot be removed (not-null constraint)",
                          label, item.property));
        }
      }
    }
    NodeValue next = *node;
    // The list of written properties is empty because a removal writes no value.
    stage_node_version(context, next, stored, std::vector<std::string>{});
    next.properties = runtime_properties(stored);
    rebind_node(row, next);
  } else {
    RelValue next = *rel;
    // Must come before the upsert, which moves `stored` away.
    next.properties = runtime_properties(stored);
    context.writer.upsert_edge(next.edge_type, next.src, next.dst, {std::move(stored), 1});
    rebind_relationship(row, next);
  }
  ++context.stats.properties_set;
}

}  // namespace

Row execute_remove(const std::vector<RemoveItem>& items, Row row, const WriteContext& context) {
  for (const RemoveItem& item : items) {
    const std::string& variable =
        std::visit([](const auto& form) -> const std::string& { return form.variable; }, item.item);
    // Refreshing per item, not once per row, lets an item build on the version the previous one
    // staged; otherwise the second whole-version write would bring back what the first removed.
    std::optional<core::PropertyMap> stored =
        refresh_from_staged(row, variable, context.writer, "SET");
    if (const auto* labels = std::get_if<RemoveItem::Labels>(&item.item)) {
      // The empty map stands in only when the target is unbound or no entity, and the helper then
      // throws before it could be stored.
      remove_labels(*labels, row, stored.value_or(core::PropertyMap{}), context);
    } else {
      remove_property(std::get<RemoveItem::Property>(item.item), row,
                      stored.value_or(core::PropertyMap{}), context);
    }
  }
  return row;
}

}  // namespace zelkra::query::exec::write
