/*
 * Runs the catalog procedures through execute_call_procedure, the way a query's CALL reaches them,
 * over snapshots made only of memtable entries and a manifest. The helpers write nodes, edges and
 * tombstones into a map, wrap the map in a snapshot and build the call; others read the resulting
 * rows back into plain strings and triples. CatalogGraph supplies the shared data, in which each
 * edge type stands for a different way of finding, or not finding, its end labels. The remaining
 * tests cover an empty snapshot, an undecodable record, renamed columns, the refusal messages and
 * the column names known for each procedure.
 */
#include "zelkra/query/exec/procedures/catalog_procedures.h"

#include <gtest/gtest.h>

#include <tuple>

#include "zelkra/core/json/write_records.h"
#include "zelkra/query/exec/procedures/procedure_call.h"
#include "zelkra/query/exec/schema_overview.h"
#include "zelkra/query/testing/optimize_test_expressions.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::query::exec::procedures {
namespace {

using core::NodeId;
using storage::test_node_id;

// A memtable node put carrying `labels` (ids of `dict`, in that order); none: a tombstone.
void catalog_put_node(storage::MemtableMap& map, const catalog::LabelDict& dict, NodeId id,
                      std::optional<std::vector<std::string>> labels,
                      core::PropertyMap props = {}) {
  // The entry starts as a tombstone, its payload null, and becomes a live node only if labels are
  // given. An empty label list is therefore not the same as none: it writes a live node without
  // labels.
  storage::MemtableEntry entry{nullptr, 1};
  if (labels) {
    core::NodeWriteRecord record{std::move(props), 0, {}};
    // Each label has to be in `dict`, since the looked-up id is dereferenced unchecked. The order
    // is kept, because the first label of the record is the one the schema graph uses.
    for (const std::string& label : *labels) record.labels.push_back(*dict.id_of(label));
    entry.payload = storage::SharedBytes::copy_of(core::NodeWriteRecord::to_json(record));
  }
  map.insert(storage::MemKey::node(id), std::move(entry));
}

// With `live` false the payload stays null, which makes the entry a tombstone. The end nodes are
// not checked, so an edge may point at a node that was never put.
void catalog_put_edge(storage::MemtableMap& map, const std::string& type, NodeId src, NodeId dst,
                      bool live = true) {
  storage::MemtableEntry entry{nullptr, 1};
  if (live) entry.payload = storage::SharedBytes::copy_of(core::EdgeWriteRecord::to_json({}));
  map.insert(storage::MemKey::edge(type, src, dst), std::move(entry));
}

// Takes copies of the dictionary and the map, so a test may build several snapshots from one
// graph. The manifest carries the same version, 3, as the pointer that names it.
std::unique_ptr<storage::Snapshot> catalog_snapshot(const catalog::LabelDict& dict,
                                                    const storage::MemtableMap& map,
                                                    catalog::Schema schema = {}) {
  catalog::Manifest manifest;
  manifest.version = 3;
  manifest.label_dict = dict;
  manifest.schema = std::move(schema);
  return std::make_unique<storage::Snapshot>(
      storage::LoadedManifest::make(catalog::ManifestPointer{3, 1, "p"}, std::move(manifest),
                                    std::nullopt, std::nullopt),
      std::make_shared<const storage::MemtableMap>(map),
      storage::StoreHandle{nullptr, storage::NamespacePaths{"r", "ns"}});
}

// An empty `space` is a call written without a namespace, which is handled as an `algo` call. With
// no `yields` the rows bind every column under its own name. Each string in `args` is parsed as an
// expression of the query language, so "{}" is an empty map and "1" an integer.
plan::LogicalPlan::CallProcedure catalog_call(std::optional<std::string> space, std::string name,
                                              std::vector<plan::YieldColumn> yields = {},
                                              std::vector<std::string> args = {}) {
  plan::LogicalPlan::CallProcedure call{std::move(space), std::move(name), {}, std::move(yields)};
  for (const std::string& a : args) call.arguments.push_back(optimize::testing::parse_expr(a));
  return call;
}

// Fits only a column whose values are all strings: the pointer from get_if is dereferenced without
// a check. Row order is kept, so callers can test sorting with it.
std::vector<std::string> strings_of(const std::vector<Row>& rows, const std::string& binding) {
  std::vector<std::string> out;
  for (const Row& row : rows) out.push_back(*row.at(binding).get_if<std::string>());
  return out;
}

using RelTriple = std::tuple<std::string, NodeId, NodeId>;

// Reduces each relationship to its type and two end identifiers, which can be compared as a whole
// list, and checks on the way that it carries no properties.
std::vector<RelTriple> relationships_of(const Row& row) {
  std::vector<RelTriple> out;
  for (const RuntimeValue& value : *row.at("relationships").get_if<RuntimeValue::List>()) {
    const RelValue* rel = value.as_rel();
    out.emplace_back(rel->edge_type, rel->src, rel->dst);
    EXPECT_TRUE(rel->properties.empty());
  }
  return out;
}

// Builds the expected triple from label names, hashing them with the same function the procedure
// uses for its ends.
RelTriple between(std::string type, std::string_view from, std::string_view to) {
  return {std::move(type), schema::schema_overview_node_id(from),
          schema::schema_overview_node_id(to)};
}

// Returns the text as it is: the messages in the cases are the complete ones, with no prefix to
// add.
std::string catalog_error(const std::string& message) { return message; }

// Person 1 and Company 2; node 3 lists B before A; node 4 is deleted. DEFINED is declared A to B
// by the schema while its edge joins Person to Company.
struct CatalogGraph {
  // The names are given out of alphabetical order, so the ascending lists expected below do not
  // merely repeat this one.
  catalog::LabelDict dict = catalog::LabelDict::from_names({"Person", "Company", "B", "A"});
  storage::MemtableMap map;
  catalog::Schema schema;

  CatalogGraph() {
    // Only node 1 holds a property, so it alone brings the key "name" into the property keys.
    core::PropertyMap name;
    name["name"] = core::Value::str("x");
    catalog_put_node(map, dict, test_node_id(1), std::vector<std::string>{"Person"}, name);
    catalog_put_node(map, dict, test_node_id(2), std::vector<std::string>{"Company"});
    catalog_put_node(map, dict, test_node_id(3), std::vector<std::string>{"B", "A"});
    catalog_put_node(map, dict, test_node_id(4), std::nullopt);
    catalog_put_edge(map, "WORKS_AT", test_node_id(1), test_node_id(2));
    catalog_put_edge(map, "ALSO_WORKS", test_node_id(1), test_node_id(2));
    catalog_put_edge(map, "DEFINED", test_node_id(1), test_node_id(2));
    catalog_put_edge(map, "GONE", test_node_id(1), test_node_id(2), false);
    // Two edges of one type: the tombstone from node 1 comes before the live edge from node 3, so
    // sampling has to pass over the first to reach B to Company.
    catalog_put_edge(map, "LATER", test_node_id(1), test_node_id(2), false);
    catalog_put_edge(map, "LATER", test_node_id(3), test_node_id(2));
    // Node 9 is never put, so the target label cannot be resolved.
    catalog_put_edge(map, "DANGLING", test_node_id(1), test_node_id(9));
    catalog::EdgeTypeDef defined;
    defined.name = "DEFINED";
    defined.src_label = "A";
    defined.dst_label = "B";
    schema.edge_types["DEFINED"] = defined;
    // No node holds "age"; it is known from the schema alone and is still listed among the
    // property keys.
    catalog::PropertyDef age;
    age.name = "age";
    age.indexed = true;
    schema.labels["Person"] = catalog::LabelDef{"Person", {age}};
    schema.constraints.push_back({"person_age", "Person", {"age"}});
  }
};

TEST(CatalogProcedures, ListsInNameOrder) {
  const CatalogGraph g;
  const auto snapshot = catalog_snapshot(g.dict, g.map, g.schema);
  const Params none;
  EXPECT_EQ(
      strings_of(execute_call_procedure(catalog_call("db", "labels"), *snapshot, none), "label"),
      (std::vector<std::string>{"A", "B", "Company", "Person"}));
  // GONE is listed although its only edge is a tombstone: a type counts as present once the
  // memtable has any entry of it. The schema graph, which needs a live edge or a definition,
  // leaves it out.
  EXPECT_EQ(
      strings_of(execute_call_procedure(catalog_call("db", "relationshipTypes"), *snapshot, none),
                 "relationshipType"),
      (std::vector<std::string>{"ALSO_WORKS", "DANGLING", "DEFINED", "GONE", "LATER", "WORKS_AT"}));
  EXPECT_EQ(strings_of(execute_call_procedure(catalog_call("db", "propertyKeys"), *snapshot, none),
                       "propertyKey"),
            (std::vector<std::string>{"age", "name"}));
}

TEST(CatalogProcedures, SchemaGraphJoinsTheLabelNodesOfEachTypesEnds) {
  const CatalogGraph g;
  const auto snapshot = catalog_snapshot(g.dict, g.map, g.schema);
  const std::vector<Row> rows =
      execute_call_procedure(catalog_call("db.schema", "visualization"), *snapshot, {});
  ASSERT_EQ(rows.size(), 1u);
  const auto& nodes = *rows[0].at("nodes").get_if<RuntimeValue::List>();
  std::vector<std::string> names;
  for (const RuntimeValue& node : nodes) {
    const NodeValue* n = node.as_node();
    const std::string& name = *n->properties.at("name").get_if<std::string>();
    // The identifier has to be the hash of the name, or the relationships, whose ends are hashed
    // separately, would point at no node in the list.
    EXPECT_EQ(n->id, schema::schema_overview_node_id(name));
    EXPECT_EQ(n->labels, std::set<std::string>{name});
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Company", "Person"}));
  // Ends from the schema (DEFINED), from the first live memtable edge (LATER's first edge is a
  // tombstone) and from the first label of a node's record (node 3: B); GONE has only a
  // tombstone and DANGLING's target is no node: neither gives a relationship.
  EXPECT_EQ(relationships_of(rows[0]), (std::vector<RelTriple>{
                                           between("ALSO_WORKS", "Person", "Company"),
                                           between("DEFINED", "A", "B"),
                                           between("LATER", "B", "Company"),
                                           between("WORKS_AT", "Person", "Company"),
                                       }));
}

// The list procedures give no rows when there is nothing to name, while the schema graph still
// gives its single row, holding two empty lists.
TEST(CatalogProcedures, EmptySnapshot) {
  const catalog::LabelDict dict;
  const auto snapshot = catalog_snapshot(dict, {});
  for (const char* name : {"labels", "relationshipTypes", "propertyKeys"}) {
    EXPECT_TRUE(execute_call_procedure(catalog_call("db", name), *snapshot, {}).empty()) << name;
  }
  const std::vector<Row> rows =
      execute_call_procedure(catalog_call("db.schema", "visualization"), *snapshot, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].at("nodes").get_if<RuntimeValue::List>()->empty());
  EXPECT_TRUE(rows[0].at("relationships").get_if<RuntimeValue::List>()->empty());
}

TEST(CatalogProcedures, AStoredRecordThatDoesNotDecodeEndsTheCallAsAStorageError) {
  const catalog::LabelDict dict = catalog::LabelDict::from_names({"A"});
  storage::MemtableMap map;
  // The payload is present, so the entry counts as a live node, but it cannot be parsed as a
  // record.
  map.insert(storage::MemKey::node(test_node_id(1)),
             storage::MemtableEntry{storage::SharedBytes::copy_of("{not json"), 1});
  const auto snapshot = catalog_snapshot(dict, map);
  // Both calls have to decode node records. The schema graph does so even here, where there are no
  // edges, because it collects the memtable's node labels before it looks at any edge type.
  for (const char* name : {"propertyKeys", "visualization"}) {
    const std::string space = std::string(name) == "visualization" ? "db.schema" : "db";
    try {
      execute_call_procedure(catalog_call(space, name), *snapshot, {});
      // Without this line a call that returned normally would let the test pass.
      ADD_FAILURE() << name << ": nothing thrown";
    } catch (const plan::ExecError& e) {
      // What reaches the caller is an ExecError that holds the StorageError as one of its
      // alternatives; the kind is checked, not the wording.
      EXPECT_TRUE(std::holds_alternative<core::StorageError>(e.error()))
          << name << ": " << e.what();
    }
  }
  // db.labels reads no record.
  EXPECT_EQ(execute_call_procedure(catalog_call("db", "labels"), *snapshot, {}).size(), 1u);
}

TEST(CatalogProcedures, YieldSelectsAndRenamesColumns) {
  const CatalogGraph g;
  const auto snapshot = catalog_snapshot(g.dict, g.map, g.schema);
  const std::vector<Row> renamed =
      execute_call_procedure(catalog_call("db", "labels", {{"label", "name"}}), *snapshot, {});
  ASSERT_EQ(renamed.size(), 4u);
  // The new name replaces the old one, so the row has a single binding and no "label" beside it.
  EXPECT_EQ(renamed[0].size(), 1u);
  EXPECT_EQ(strings_of(renamed, "name").front(), "A");
  // Two items binding one name: the later item's value stays.
  const std::vector<Row> twice = execute_call_procedure(
      catalog_call("db.schema", "visualization", {{"nodes", "x"}, {"relationships", "x"}}),
      *snapshot, {});
  ASSERT_EQ(twice.size(), 1u);
  // Both columns went to "x", which leaves one binding, not two.
  EXPECT_EQ(twice[0].size(), 1u);
  const RuntimeValue::List& kept = *twice[0].at("x").get_if<RuntimeValue::List>();
  // Must hold before front() is called, which is undefined on an empty list.
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept.front().as_rel(), nullptr);  // the relationships, not the nodes
}

// Runs over an empty snapshot, so each refusal follows from the call itself and not from stored
// data.
TEST(CatalogProcedures, RefusalsOfTheOperatorAndTheCatalog) {
  const catalog::LabelDict dict;
  const auto snapshot = catalog_snapshot(dict, {});
  struct Case {
    plan::LogicalPlan::CallProcedure call;
    std::string message;
  };
  // The cases also fix which check comes first. `db.nosuch` with an argument is refused for the
  // argument, not for its name, and a wrong column is reported although the snapshot has no labels
  // to list. Namespaces are compared with case, so `DB` is unknown, and a name is looked up only
  // within its own namespace: `labels` is not found in `db.schema`, nor `visualization` in `db`.
  const Case cases[] = {
      {catalog_call("DB", "labels"),
       "unknown procedure namespace `DB` (supported: `algo`, `db`, `db.schema`, `db.index.vector`, "
       "`search`)"},
      {catalog_call("x", "y"),
       "unknown procedure namespace `x` (supported: `algo`, `db`, `db.schema`, `db.index.vector`, "
       "`search`)"},
      // Checked before any row is built: also without rows.
      {catalog_call("db", "labels", {{"nope", "nope"}}),
       "procedure `db.labels` has no output column `nope` (available: label)"},
      {catalog_call("db.schema", "visualization", {{"nodes", "n"}, {"rels", "r"}}),
       "procedure `db.schema.visualization` has no output column `rels` (available: nodes, "
       "relationships)"},
      {catalog_call("db", "labels", {}, {"1"}), "procedure `db.labels` takes no arguments"},
      {catalog_call("db", "nosuch", {}, {"1"}), "procedure `db.nosuch` takes no arguments"},
      {catalog_call("db.schema", "labels"),
       "unknown procedure `db.schema.labels` (available: db.labels, db.relationshipTypes, "
       "db.propertyKeys, db.schema.visualization)"},
      {catalog_call("db", "visualization"),
       "unknown procedure `db.visualization` (available: db.labels, db.relationshipTypes, "
       "db.propertyKeys, db.schema.visualization)"},
      {catalog_call(std::nullopt, "nosuch"),
       "unknown procedure `algo.nosuch` (supported: algo.wcc, algo.scc, algo.pagerank, "
       "algo.degree, algo.triangle_count, algo.label_propagation, algo.louvain, "
       "algo.betweenness, algo.shortest_path, algo.fastRP)"},
      {catalog_call(std::nullopt, "shortest_path"),
       "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"},
      // The search families check their arguments before they read anything.
      {catalog_call("search", "bm25", {}, {"{}"}), "search.bm25 requires a `label` string"},
      {catalog_call("db.index.vector", "queryNodes"),
       "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])"},
  };
  // The message is repeated in the failure output to show which case went wrong.
  for (const Case& c : cases) {
    EXPECT_THROW_MESSAGE(execute_call_procedure(c.call, *snapshot, {}), plan::ExecError,
                         catalog_error(c.message))
        << c.message;
  }
}

// The columns can be asked for without a snapshot or a run. A call without a namespace is answered
// as `algo`, and `fast_rp` is accepted there as another spelling of `fastRP`.
TEST(ProcedureColumns, EveryNamespaceAndTheAlgoAliases) {
  using Columns = std::optional<std::vector<std::string>>;
  EXPECT_EQ(procedure_columns("db", "labels"), (Columns{{"label"}}));
  EXPECT_EQ(procedure_columns("db.schema", "visualization"), (Columns{{"nodes", "relationships"}}));
  EXPECT_EQ(procedure_columns(std::nullopt, "degree"),
            (Columns{{"node_id", "in_degree", "out_degree", "degree"}}));
  EXPECT_EQ(procedure_columns("algo", "fast_rp"), (Columns{{"node_id", "embedding"}}));
  EXPECT_EQ(procedure_columns("db.index.vector", "queryNodes"), (Columns{{"node", "score"}}));
  // An unknown pair gives an empty optional here, where executing the same call would throw.
  EXPECT_EQ(procedure_columns("db", "visualization"), std::nullopt);
  EXPECT_EQ(procedure_columns("DB", "labels"), std::nullopt);
}

}  // namespace
}  // namespace zelkra::query::exec::procedures
