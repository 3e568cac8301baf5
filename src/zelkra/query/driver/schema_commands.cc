/*
 * Carries out the creation of uniqueness constraints and indexes on a writer session's catalog.
 * Each command tests the request against the current schema, builds the change in a copy and
 * publishes that copy as its last step, so a refusal on the way leaves the schema as it was. A
 * one-property index is a flag on the property's definition, while an index over several is an
 * entry in the schema's index list. A property without a definition gets its type from the values
 * stored under the label.
 */
#include "zelkra/query/driver/schema_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "zelkra/catalog/schema/schema_changes.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

using catalog::DataType;

// Being noreturn, it lets callers go straight on after a failed check without a return of their
// own.
[[noreturn]] void refuse(std::string message) {
  throw core::StorageError::precondition(std::move(message));
}

std::vector<std::string> names_of(const std::vector<parser::Identifier>& identifiers) {
  std::vector<std::string> names;
  names.reserve(identifiers.size());
  for (const parser::Identifier& id : identifiers) names.push_back(id.name);
  return names;
}

// Takes a copy, so the caller's list keeps the order written in the statement. Comparing sorted
// lists makes (a, b) and (b, a) the same set of properties.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Null stands for an unknown label as well as an unknown property. The pointer leads into `schema`
// and is good only while that schema lives unchanged.
const catalog::PropertyDef* property_def(const catalog::Schema& schema, const std::string& label,
                                         const std::string& property) {
  const auto def = schema.labels.find(label);
  if (def == schema.labels.end()) return nullptr;
  for (const catalog::PropertyDef& p : def->second.properties) {
    if (p.name == property) return &p;
  }
  return nullptr;
}

// The declared type a stored value implies; none for Null, vectors, lists and maps.
std::optional<DataType> type_of(const core::Value& value) {
  using K = core::Value::Kind;
  // Kinds without a declared type give none instead of failing, so the search for a type can move
  // on to the next node.
  switch (value.kind()) {
    case K::Bool:
      return DataType{DataType::Kind::Bool};
    case K::I64:
      return DataType{DataType::Kind::Int64};
    case K::F64:
      return DataType{DataType::Kind::Float64};
    case K::Str:
      return DataType{DataType::Kind::Utf8};
    case K::Bytes:
      return DataType{DataType::Kind::Binary};
    case K::Date:
      return DataType{DataType::Kind::Date32};
    case K::DateTime:
      return DataType{DataType::Kind::TimestampMicrosUtc};
    default:
      return std::nullopt;
  }
}

// The type of the first value of `property` among `nodes` that gives one.
std::optional<DataType> inferred_type(const std::vector<storage::NodeRecord>& nodes,
                                      const std::string& property) {
  // Scan order decides when values differ in kind: Null, then 3, then "a" gives Int64, because
  // Null implies no type and the search ends at 3.
  for (const storage::NodeRecord& node : nodes) {
    const auto value = node.properties.find(property);
    if (value == node.properties.end()) continue;
    if (auto type = type_of(value->second)) return type;
  }
  return std::nullopt;
}

// The label's definition of the property, else the type its stored values imply, else Utf8.
DataType property_type(const storage::WriterSession& session, const std::string& label,
                       const std::string& property) {
  // A declared type wins over whatever the nodes hold, and finding one saves the label scan.
  if (const auto* def = property_def(session.manifest().manifest.schema, label, property)) {
    return def->data_type;
  }
  const auto nodes = session.snapshot()->labels().scan(label);
  return inferred_type(nodes, property).value_or(DataType{DataType::Kind::Utf8});
}

// Fails when two nodes of `label` (committed or staged) hold the same values of `properties`;
// nodes lacking one of them or holding Null in one never conflict.
void check_existing_unique(const storage::WriterSession& session, const std::string& label,
                           const std::vector<std::string>& properties) {
  const auto nodes = session.snapshot_with_staged()->labels().scan(label);
  std::unordered_set<std::string> seen;
  for (const storage::NodeRecord& node : nodes) {
    // `key` identifies the node's combination of values, while `pairs` holds the same values with
    // their property names for the error message only.
    std::string key;
    std::vector<std::string> pairs;
    bool complete = true;
    for (const std::string& name : properties) {
      const auto value = node.properties.find(name);
      if (value == node.properties.end() || value->second.kind() == core::Value::Kind::Null) {
        complete = false;
        break;
      }
      const std::string debug = value->second.debug();
      // The separator keeps value boundaries in the key: without it the texts ab and c would join
      // to the same key as a and bc.
      if (!key.empty()) key += '\x01';
      key += debug;
      pairs.push_back(fmt::format("{}={}", name, debug));
    }
    if (!complete) continue;
    // A failed insert means an earlier node gave the same key, so the first duplicate ends the
    // scan.
    if (!seen.insert(std::move(key)).second) {
      refuse(fmt::format("cannot create unique constraint on {}({}): duplicate ({}) already exists",
                         label, fmt::join(properties, ", "), fmt::join(pairs, ", ")));
    }
  }
}

void create_single_property_index(storage::WriterSession& session, const std::string& label,
                                  const std::string& property, bool if_not_exists) {
  const catalog::Schema& schema = session.manifest().manifest.schema;
  // A definition that exists without the index flag is no conflict; the property keeps its
  // declared type and gains the index. With IF NOT EXISTS an existing index returns before
  // anything is published.
  if (const auto* def = property_def(schema, label, property); def && def->indexed) {
    if (if_not_exists) return;
    refuse(fmt::format("an index on {}({}) already exists", label, property));
  }
  const DataType type = property_type(session, label, property);
  catalog::Schema next = schema;
  catalog::upsert_label_property(next.labels, label, property, type, false, true);
  session.publish_catalog_change(std::move(next));
}

void create_composite_index(storage::WriterSession& session,
                            const parser::Clause::CreateIndex& statement) {
  const std::string& label = statement.label.name;
  const std::vector<std::string> properties = names_of(statement.properties);
  std::vector<std::string> unique_sorted = sorted(properties);
  // Sorting puts repeats side by side, (a, b, a) becoming a, a, b, so one pass over neighbours
  // finds them. The message lists the properties as written.
  if (std::adjacent_find(unique_sorted.begin(), unique_sorted.end()) != unique_sorted.end()) {
    std::vector<std::string> quoted;
    for (const std::string& p : properties) quoted.push_back(fmt::format("\"{}\"", p));
    refuse(fmt::format("duplicate property in composite index over {}: [{}]", label,
                       fmt::join(quoted, ", ")));
  }
  const std::string name =
      statement.name ? statement.name->name : default_index_name(label, properties);
  const catalog::Schema& schema = session.manifest().manifest.schema;
  // The definition is compared before the name, so repeating a statement with IF NOT EXISTS ends
  // quietly here. A different index that already has the name is refused by the next loop, even
  // with IF NOT EXISTS.
  for (const catalog::IndexDef& def : schema.indexes) {
    if (catalog::index_descriptor_matches(def, label, properties)) {
      if (statement.if_not_exists) return;
      refuse(fmt::format("index `{}` on {}({}) already exists", def.name, label,
                         fmt::join(def.properties, ", ")));
    }
  }
  for (const catalog::IndexDef& def : schema.indexes) {
    if (def.name == name) refuse(fmt::format("an index named `{}` already exists", name));
  }
  catalog::Schema next = schema;
  for (const std::string& property : properties) {
    // Existing definitions are left alone. With a defined and b not, an index on (a, b) adds b
    // only, neither unique nor indexed by itself. Looking in the old schema is enough, since the
    // properties are known to be distinct.
    if (property_def(schema, label, property) != nullptr) continue;
    catalog::upsert_label_property(next.labels, label, property,
                                   property_type(session, label, property), false, false);
  }
  next.indexes.push_back(catalog::make_index_def(name, label, properties));
  session.publish_catalog_change(std::move(next));
}

}  // namespace

std::string default_constraint_name(const std::string& label,
                                    const std::vector<std::string>& properties) {
  // Label P with properties a and b gives uniq_P_a_b; the written order counts, so b and a give
  // uniq_P_b_a.
  return fmt::format("{}_{}_{}", "uniq", label, fmt::join(properties, "_"));
}

std::string default_index_name(const std::string& label,
                               const std::vector<std::string>& properties) {
  // Label P with properties a and b gives idx_P_a_b.
  return fmt::format("idx_{}_{}", label, fmt::join(properties, "_"));
}

void create_unique_constraint(storage::WriterSession& session,
                              const parser::Clause::CreateConstraint& statement) {
  // Comes before the schema is read, so even a statement that would change nothing passes through
  // this check.
  session.check_not_fenced();
  const std::string& label = statement.label.name;
  const std::vector<std::string> properties = names_of(statement.properties);
  if (properties.empty()) refuse("a uniqueness constraint requires at least one property");
  std::set<std::string> listed;
  for (const std::string& p : properties) {
    if (!listed.insert(p).second) {
      refuse(fmt::format("property '{}' is listed twice in the same constraint", p));
    }
  }
  const catalog::Schema& schema = session.manifest().manifest.schema;
  const std::vector<std::string> wanted = sorted(properties);
  // A name held by another definition is refused before IF NOT EXISTS is considered. The same name
  // with the same label and properties, in whatever order, falls through to the existence test.
  if (statement.name) {
    for (const catalog::Constraint& c : schema.constraints) {
      if (c.name == statement.name->name && (c.label != label || sorted(c.properties) != wanted)) {
        refuse(fmt::format("a constraint named '{}' already exists with a different definition",
                           c.name));
      }
    }
  }
  // Neither the name nor the property order matters here: with a constraint on (a, b), one on (b,
  // a) counts as existing under another name too.
  bool exists = std::any_of(schema.constraints.begin(), schema.constraints.end(),
                            [&](const catalog::Constraint& c) {
                              return c.label == label && sorted(c.properties) == wanted;
                            });
  // A single property can also be marked unique in its own definition, which counts even when the
  // constraint list has no entry for it.
  if (properties.size() == 1) {
    const auto* def = property_def(schema, label, properties[0]);
    exists = exists || (def != nullptr && def->unique);
  }
  if (exists) {
    if (statement.if_not_exists) return;
    refuse(fmt::format("a uniqueness constraint on {}({}) already exists", label,
                       fmt::join(properties, ", ")));
  }

  // Scans the label's nodes, so it runs after the checks that need only the schema, and before the
  // change is built, so a duplicate publishes nothing.
  check_existing_unique(session, label, properties);

  catalog::Schema next = schema;
  // Only a lone property may carry the unique flag. Under a constraint on (a, b) the pairs (1, 2)
  // and (1, 3) are both allowed, though a repeats.
  if (properties.size() == 1) {
    catalog::upsert_label_property(next.labels, label, properties[0],
                                   property_type(session, label, properties[0]), true, false);
  }
  // The properties are stored in the order written, which is also the order used in a default
  // name.
  next.constraints.push_back(
      {statement.name ? statement.name->name : default_constraint_name(label, properties), label,
       properties, catalog::ConstraintKind::Unique});
  session.publish_catalog_change(std::move(next));
}

void create_index(storage::WriterSession& session, const parser::Clause::CreateIndex& statement) {
  session.check_not_fenced();
  // The one-property form does not use the statement's name, since a flag on the property has no
  // place for it.
  if (statement.properties.size() == 1) {
    create_single_property_index(session, statement.label.name, statement.properties[0].name,
                                 statement.if_not_exists);
  } else {
    create_composite_index(session, statement);
  }
}

}  // namespace zelkra::query::driver
