/*
 * Stages stacked Create operators in a writer session, one pattern instance per input row.
 * execute_create_plan walks the plan from its root, gathers the Creates, materialises the rows of
 * the read plan beneath them and then sends every row through create_in_row. The row is what
 * connects the steps: create_node binds its new node there, and bound_node later looks up
 * relationship endpoints in it. Properties are evaluated into two forms, one handed to the session
 * and one kept in the row for later expressions and results.
 */
#include "zelkra/query/driver/create_staging.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "zelkra/core/uuid.h"
#include "zelkra/query/exec/evaluate.h"
#include "zelkra/query/exec/exec_error_conversion.h"
#include "zelkra/query/exec/read_executor.h"
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/writer/constraint_violation.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

using exec::Row;
using exec::RuntimeValue;
using plan::ExecError;
using plan::LogicalPlan;

[[noreturn]] void unsupported(std::string_view what) {
  throw ExecError::runtime(fmt::format("{} is not supported in write queries yet", what));
}

// The stored form of a property value. Null leaves the property unset (none).
std::optional<core::Value> stored_value(const RuntimeValue& value, const std::string& key) {
  using Kind = RuntimeValue::Kind;
  switch (value.kind()) {
    case Kind::Null:
      return std::nullopt;
    case Kind::Bool:
      return core::Value::boolean(*value.get_if<bool>());
    case Kind::Integer:
      return core::Value::i64(*value.get_if<int64_t>());
    case Kind::Float:
      return core::Value::f64(*value.get_if<double>());
    case Kind::String:
      return core::Value::str(*value.get_if<std::string>());
    case Kind::Bytes:
      return core::Value::bytes(*value.get_if<std::vector<uint8_t>>());
    case Kind::Date:
      return core::Value(core::Value::Data(*value.get_if<core::Date>()));
    case Kind::DateTime:
      return core::Value(core::Value::Data(*value.get_if<core::DateTime>()));
    case Kind::Vector:
      return core::Value::vec(*value.get_if<std::vector<float>>());
    case Kind::Vector8:
      return core::Value(core::Value::Data(*value.get_if<core::VecI8>()));
    case Kind::List: {
      core::Value::List items;
      for (const RuntimeValue& item : *value.get_if<RuntimeValue::List>()) {
        std::optional<core::Value> stored = stored_value(item, key);
        // A null inside a list keeps its place, so [1, null, 2] stores three items. Only a null
        // that is the whole property value means "unset".
        items.push_back(stored ? std::move(*stored) : core::Value::null());
      }
      return core::Value(core::Value::Data(std::move(items)));
    }
    // Reached for list items too, through the recursion: one unsupported item fails the whole
    // property, and the message gives the item's type under the property's key.
    default:
      throw ExecError::runtime(
          fmt::format("property `{}` cannot store a value of type {}", key, value.type_name()));
  }
}

// The properties of one pattern part: the written entries, then the spread map's.
struct PartProperties {
  // Both maps hold the same keys. They are separate so that `stored` can be moved into the session
  // while `runtime` is still intact for the row.
  core::PropertyMap stored;
  RuntimeValue::Map runtime;
};

PartProperties evaluate_properties(const plan::PropertyMap& properties, const Row& row,
                                   const exec::Params& params) {
  PartProperties out;
  auto add = [&](const std::string& key, RuntimeValue value) {
    // Tested before the null check, so `_id: null` is refused as well.
    if (key == "_id") unsupported("`_id` in a CREATE pattern");
    std::optional<core::Value> stored = stored_value(value, key);
    // A null skips the key without erasing an earlier value: with x: 1 written and a spread of {x:
    // null}, x stays 1, whereas a spread of {x: 2} replaces it with 2.
    if (!stored) return;
    out.stored.insert_or_assign(key, std::move(*stored));
    out.runtime.insert_or_assign(key, std::move(value));
  };
  for (const plan::PropertyEntry& entry : properties.entries) {
    add(entry.key, exec::evaluate(entry.value, row, params));
  }
  if (properties.spread) {
    RuntimeValue spread = exec::evaluate(*properties.spread, row, params);
    // A null spread adds nothing; the written entries still count.
    if (spread.is_null()) return out;
    const auto* map = spread.get_if<RuntimeValue::Map>();
    if (map == nullptr) {
      throw ExecError::runtime(
          fmt::format("CREATE properties must be a map, got {}", spread.type_name()));
    }
    for (const auto& [key, value] : *map) add(key, value);
  }
  return out;
}

// An unbound variable and one bound to something other than a node raise the same error.
core::NodeId bound_node(const Row& row, const std::string& variable) {
  const auto found = row.find(variable);
  const exec::NodeValue* node = found == row.end() ? nullptr : found->second.as_node();
  if (node == nullptr) {
    throw ExecError::runtime(
        fmt::format("CREATE relationship endpoint `{}` is not a node", variable));
  }
  return node->id;
}

void create_node(const plan::CreatePatternPart::Node& part, Row& row,
                 storage::WriterSession& session, const exec::Params& params) {
  // Evaluated before this node is bound but after earlier node parts were, so in (a {x: 1}), (b
  // {y: a.x}) the second part finds `a` in the row.
  PartProperties properties = evaluate_properties(part.properties, row, params);
  const core::NodeId id = core::NodeId::from_uuid(core::Uuid::new_v7());
  try {
    session.upsert_node_with_labels(part.labels, id, {std::move(properties.stored), 0, {}});
  } catch (const storage::ConstraintViolation& e) {
    throw ExecError::constraint_violation(e.what());
  }
  exec::NodeValue node{id, std::set<std::string>(part.labels.begin(), part.labels.end()),
                       std::move(properties.runtime)};
  row.insert_or_assign(part.variable, RuntimeValue::node(std::move(node)));
}

void create_relationship(const plan::CreatePatternPart::Relationship& part, Row& row,
                         storage::WriterSession& session, const exec::Params& params) {
  PartProperties properties = evaluate_properties(part.properties, row, params);
  core::NodeId src = bound_node(row, part.left);
  core::NodeId dst = bound_node(row, part.right);
  // For (a)<-[:K]-(b), left is a and right is b, so after the swap src is b and dst is a. The edge
  // and the value bound below both use the swapped order; any other direction runs left to right.
  if (part.direction == plan::Direction::Left) std::swap(src, dst);
  session.upsert_edge(part.edge_type, src, dst, {std::move(properties.stored), 0});
  if (part.variable) {
    row.insert_or_assign(*part.variable, RuntimeValue::rel({part.edge_type, src, dst,
                                                            std::move(properties.runtime)}));
  }
}

void create_in_row(const LogicalPlan::Create& create, Row& row, storage::WriterSession& session,
                   const exec::Params& params) {
  for (const plan::CreatePatternPart& part : create.parts) {
    if (const auto* node = std::get_if<plan::CreatePatternPart::Node>(&part.part)) {
      create_node(*node, row, session, params);
    }
  }
  // Relationship variables are bound only in this second pass, so node properties of the same
  // Create cannot read them.
  for (const plan::CreatePatternPart& part : create.parts) {
    if (const auto* rel = std::get_if<plan::CreatePatternPart::Relationship>(&part.part)) {
      create_relationship(*rel, row, session, params);
    }
  }
}

}  // namespace

std::vector<Row> execute_create_plan(const LogicalPlan& plan, storage::WriterSession& session,
                                     const exec::Params& params,
                                     const exec::PlanVariables& variables) {
  // The chain of writes from the root down to the read plan below them.
  bool discard = false;
  // Borrowed pointers into `plan`, collected root first.
  std::vector<const LogicalPlan::Create*> creates;
  const LogicalPlan* node = &plan;
  for (;;) {
    // Accepted once, and only above the first Create; anywhere else a DiscardResult is judged by
    // the branches below like any other operator.
    if (const auto* d = node->as<LogicalPlan::DiscardResult>(); d && creates.empty() && !discard) {
      discard = true;
      node = d->input.get();
    } else if (const auto* create = node->as<LogicalPlan::Create>()) {
      creates.push_back(create);
      node = create->input.get();
    } else if (node->contains_write() || creates.empty()) {
      unsupported(node->name());
    } else {
      break;
    }
  }
  return exec::run_query_step([&] {
    std::vector<Row> rows;
    {
      // The rows are complete, and the snapshot released, before the first write. The Creates
      // therefore cannot feed their own read: a MATCH that yields 3 rows creates 3 patterns,
      // whatever those patterns add.
      const std::unique_ptr<storage::Snapshot> snapshot = session.snapshot_with_staged();
      const exec::SnapshotGraphReads reads(*snapshot);
      rows = exec::execute_read_plan(*node, {reads, params, variables});
    }
    // Reversed so that the deepest Create runs first and the ones above find its variables in each
    // row. All rows pass through one Create before the next starts.
    for (auto it = creates.rbegin(); it != creates.rend(); ++it) {
      for (Row& row : rows) create_in_row(**it, row, session, params);
    }
    // Cleared only now, because the number of rows decides how many patterns are staged.
    if (discard) rows.clear();
    return rows;
  });
}

}  // namespace zelkra::query::driver
