/*
 * Collects a manifest's indexes and constraints as ShowRow values, sorts them and converts them to
 * rows. A property flagged unique appears in both listings, and both name it through constraint_on
 * and default_unique_name, so the index and the constraint carry the same name. The other sources,
 * such as index definitions and vector or text descriptors, bring their own names.
 */
#include "zelkra/query/exec/show_schema.h"

#include <algorithm>
#include <tuple>

namespace zelkra::query::exec::schema {
namespace {

// The first constraint on exactly (label, [property]).
const catalog::Constraint* constraint_on(const catalog::Schema& schema, const std::string& label,
                                         const std::string& property) {
  // The property is wrapped in a one-element list because the comparison is on whole property
  // lists; the constraint is viewed as an index definition to reuse that comparison.
  const std::vector<std::string> properties{property};
  for (const catalog::Constraint& c : schema.constraints) {
    const catalog::IndexDef as_index{c.name, c.label, c.properties};
    if (as_index.same_label_and_properties(label, properties)) return &c;
  }
  return nullptr;
}

// Label Person and property email give uniq_Person_email. Both listings call this, so a changed
// format changes both together.
std::string default_unique_name(const std::string& label, const std::string& property) {
  return "uniq_" + label + "_" + property;
}

std::vector<Row> sorted_rows(std::vector<ShowRow> rows) {
  // name, type, label, properties; texts bytewise.
  std::stable_sort(rows.begin(), rows.end(), [](const ShowRow& a, const ShowRow& b) {
    // Uppercase sorts before lowercase in this order: Zeta comes before a_idx.
    return std::tie(a.name, a.type, a.label, a.properties) <
           std::tie(b.name, b.type, b.label, b.properties);
  });
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const ShowRow& r : rows) out.push_back(r.into_row());
  return out;
}

}  // namespace

Row ShowRow::into_row() const {
  RuntimeValue::List props;
  for (const std::string& p : properties) props.push_back(RuntimeValue::string(p));
  Row row;
  row.emplace("name", RuntimeValue::string(name));
  row.emplace("type", RuntimeValue::string(type));
  row.emplace("entityType", RuntimeValue::string("NODE"));
  row.emplace("labelsOrTypes", RuntimeValue::list({RuntimeValue::string(label)}));
  row.emplace("properties", RuntimeValue::list(std::move(props)));
  return row;
}

const std::vector<std::string>& show_columns() {
  static const std::vector<std::string> columns{"name", "type", "entityType", "labelsOrTypes",
                                                "properties"};
  return columns;
}

std::vector<Row> show_indexes(const catalog::Manifest& manifest) {
  const catalog::Schema& schema = manifest.schema;
  std::vector<ShowRow> rows;
  for (const auto& [label, def] : schema.labels) {
    for (const catalog::PropertyDef& p : def.properties) {
      // The unique flag wins over the indexed flag, so a property with both gives one row, not
      // two.
      if (p.unique) {
        const catalog::Constraint* c = constraint_on(schema, label, p.name);
        rows.push_back(
            {c ? c->name : default_unique_name(label, p.name), label, "RANGE", {p.name}});
      } else if (p.indexed) {
        rows.push_back({"index_" + label + "_" + p.name, label, "RANGE", {p.name}});
      }
    }
  }
  // Not checked against the flags above: a property flagged as indexed that also has an index
  // definition is listed twice, under two names.
  for (const catalog::IndexDef& i : schema.indexes) {
    rows.push_back({i.name, i.label, "RANGE", i.properties});
  }
  for (const catalog::VectorIndexDescriptor& v : manifest.vector_indexes) {
    rows.push_back({v.name, v.label, "VECTOR", {v.property}});
  }
  for (const catalog::TextIndexDescriptor& t : manifest.text_indexes) {
    rows.push_back({t.name, t.label, "FULLTEXT", t.properties});
  }
  return sorted_rows(std::move(rows));
}

std::vector<Row> show_constraints(const catalog::Manifest& manifest) {
  const catalog::Schema& schema = manifest.schema;
  std::vector<ShowRow> rows;
  for (const catalog::Constraint& c : schema.constraints) {
    rows.push_back({c.name, c.label, "UNIQUENESS", c.properties});
  }
  for (const auto& [label, def] : schema.labels) {
    for (const catalog::PropertyDef& p : def.properties) {
      // A unique flag that has a matching constraint was already listed by the loop above; only
      // flags without one get a row under the default name.
      if (p.unique && constraint_on(schema, label, p.name) == nullptr) {
        rows.push_back({default_unique_name(label, p.name), label, "UNIQUENESS", {p.name}});
      }
    }
  }
  return sorted_rows(std::move(rows));
}

}  // namespace zelkra::query::exec::schema
