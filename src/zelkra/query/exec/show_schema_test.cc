/*
 * Compares the two listings with expected text, one line per row. The helpers flatten rows to
 * strings in column order, and the tests feed in an empty manifest and one that mixes flags,
 * constraints, index definitions and vector and text descriptors. Since the lines are compared as
 * a list, the sort order is checked along with the content.
 */
#include "zelkra/query/exec/show_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkra::query::exec::schema {
namespace {

// "name|type|entityType|labels|properties", lists joined with commas.
std::string line(const Row& row) {
  std::string out;
  for (const std::string& column : show_columns()) {
    const RuntimeValue& v = row.at(column);
    if (!out.empty()) out += "|";
    if (const auto* s = v.get_if<std::string>()) {
      out += *s;
    } else {
      // A column that is not a string must be a list of strings, or this dereferences null. The
      // properties title and body come out as title,body.
      const auto& items = *v.get_if<RuntimeValue::List>();
      for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? "," : "") + *items[i].get_if<std::string>();
      }
    }
  }
  return out;
}

std::vector<std::string> lines(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    // line prints only the known columns, so an extra one would go unnoticed without this count.
    EXPECT_EQ(r.size(), 5u);
    out.push_back(line(r));
  }
  return out;
}

catalog::PropertyDef property(std::string name, bool unique, bool indexed) {
  catalog::PropertyDef p;
  p.name = std::move(name);
  p.unique = unique;
  p.indexed = indexed;
  return p;
}

TEST(ShowSchema, EmptySchemaHasNoRowsAndFiveColumns) {
  EXPECT_EQ(show_columns(), (std::vector<std::string>{"name", "type", "entityType", "labelsOrTypes",
                                                      "properties"}));
  EXPECT_TRUE(show_indexes(catalog::Manifest{}).empty());
  EXPECT_TRUE(show_constraints(catalog::Manifest{}).empty());
}

TEST(ShowSchema, RowsDefaultNamesAndOrder) {
  catalog::Manifest m;
  // The three flag cases: email is unique without a constraint and gets a default name, code is
  // unique with one and takes the name c_code, and age has no flag and gives no row of its own.
  m.schema.labels["Person"] = {"Person",
                               {property("email", true, false), property("code", true, true),
                                property("age", false, false)}};
  m.schema.labels["Doc"] = {"Doc", {property("title", false, true)}};
  m.schema.constraints.push_back({"c_code", "Person", {"code"}, catalog::ConstraintKind::Unique});
  // A constraint over two properties matches no single unique flag, so it appears among the
  // constraints but not among the indexes.
  m.schema.constraints.push_back({"pair", "Person", {"a", "b"}, catalog::ConstraintKind::Unique});
  m.schema.indexes.push_back({"a_idx", "Person", {"age"}});
  // Doc.title is also flagged as indexed, so it is listed both as Zeta and as index_Doc_title.
  m.schema.indexes.push_back({"Zeta", "Doc", {"title"}});
  m.vector_indexes.push_back({});
  m.vector_indexes.back().name = "vec";
  m.vector_indexes.back().label = "Doc";
  m.vector_indexes.back().property = "embedding";
  m.text_indexes.push_back({"text", "Doc", {"title", "body"}});

  EXPECT_EQ(lines(show_indexes(m)), (std::vector<std::string>{
                                        "Zeta|RANGE|NODE|Doc|title",
                                        "a_idx|RANGE|NODE|Person|age",
                                        "c_code|RANGE|NODE|Person|code",
                                        "index_Doc_title|RANGE|NODE|Doc|title",
                                        "text|FULLTEXT|NODE|Doc|title,body",
                                        "uniq_Person_email|RANGE|NODE|Person|email",
                                        "vec|VECTOR|NODE|Doc|embedding",
                                    }));
  EXPECT_EQ(lines(show_constraints(m)), (std::vector<std::string>{
                                            "c_code|UNIQUENESS|NODE|Person|code",
                                            "pair|UNIQUENESS|NODE|Person|a,b",
                                            "uniq_Person_email|UNIQUENESS|NODE|Person|email",
                                        }));
}

}  // namespace
}  // namespace zelkra::query::exec::schema
