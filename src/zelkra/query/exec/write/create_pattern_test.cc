// CREATE of one pattern for one row against a writer session: what is staged, counted and
// bound, and the endpoint refusals, among them the endpoints that do not exist (never stored,
// or deleted earlier in the statement), which would otherwise leave a dangling relationship.
#include "zelkra/query/exec/write/create_pattern.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {
namespace {

using plan::CreatePatternPart;
using plan::Direction;

// The empty last member means no spread and no entries, so the node is created without properties
// or an `_id`.
CreatePatternPart node_part(std::string variable, std::vector<std::string> labels) {
  return {CreatePatternPart::Node{std::move(variable), std::move(labels), {}}};
}

// The type `K` and the variable `r` are fixed, so the tests can scan for "K" and read the
// relationship from the row under "r".
CreatePatternPart rel_part(std::string left, std::string right, Direction direction) {
  CreatePatternPart::Relationship rel;
  rel.edge_type = "K";
  rel.variable = "r";
  rel.left = std::move(left);
  rel.right = std::move(right);
  rel.direction = direction;
  return {std::move(rel)};
}

// Builds only a row value and stores nothing, so it can also stand for an id the session has never
// held.
RuntimeValue node_value(const core::NodeId& id) { return RuntimeValue::node({id, {"P"}, {}}); }

// Each test starts with nodes 1 and 2 staged but not committed in a fresh in-memory store, so the
// endpoint checks must see staged writes to find them.
class CreatePatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
    session_->upsert_node("P", storage::test_node_id(1), {{}, 1, {}});
    session_->upsert_node("P", storage::test_node_id(2), {{}, 1, {}});
  }

  // The counters are shared by all calls within one test and add up across them.
  Row create(const std::vector<CreatePatternPart>& parts, Row row) {
    return execute_create(parts, std::move(row), {*session_, params_, stats_});
  }

  // Returns the text of the refusal. "(created)" matches none of the expected messages, so a
  // CREATE that wrongly succeeds shows up as a plain mismatch.
  std::string runtime_error(const std::vector<CreatePatternPart>& parts, Row row) {
    try {
      create(parts, std::move(row));
    } catch (const plan::ExecError& e) {
      return e.what();
    }
    return "(created)";
  }

  std::unique_ptr<storage::WriterSession> session_;
  Params params_;
  WriteStats stats_;
};

TEST_F(CreatePatternTest, StagesCountsAndBindsNodesBeforeRelationships) {
  // The lowering's order: the relationship before the node written after it.
  const std::vector<CreatePatternPart> parts = {
      node_part("a", {"P", "Q", "P"}), rel_part("a", "b", Direction::Left), node_part("b", {"P"})};
  // The starting row is empty, so both node parts create a node and the relationship must find `b`
  // although it is written before it.
  const Row row = create(parts, {});
  const NodeValue* a = row.at("a").as_node();
  const NodeValue* b = row.at("b").as_node();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The label P is given twice in the pattern and must appear once.
  EXPECT_EQ(a->labels, (std::set<std::string>{"P", "Q"}));
  const RelValue* r = row.at("r").as_rel();
  ASSERT_NE(r, nullptr);
  // With Left, the left variable `a` is the destination and `b` the source.
  EXPECT_EQ(std::make_pair(r->src, r->dst), std::make_pair(b->id, a->id));  // `<-`
  EXPECT_EQ(stats_.nodes_created, 2u);
  EXPECT_EQ(stats_.relationships_created, 1u);
  // The bound row alone does not prove staging, so the node and the edge are read back from the
  // session's view.
  const auto snapshot = session_->snapshot_with_staged();
  EXPECT_EQ(snapshot->nodes().lookup_by_id(a->id)->labels, (std::set<std::string>{"P", "Q"}));
  EXPECT_EQ(snapshot->edges().scan("K").size(), 1u);
}

// The pattern's label differs from the bound node's, so creating a node by mistake would change
// the labels seen under `a` from P to Other.
TEST_F(CreatePatternTest, ABoundNodePartCreatesNothing) {
  const Row row =
      create({node_part("a", {"Other"})}, {{"a", node_value(storage::test_node_id(1))}});
  EXPECT_EQ(row.at("a").as_node()->labels, (std::set<std::string>{"P"}));
  EXPECT_EQ(stats_.nodes_created, 0u);
}

TEST_F(CreatePatternTest, RefusesEndpointsThatAreNotExistingNodes) {
  // Node 2 was staged by SetUp and is deleted here, which sets up the last case; node 1 stays
  // alive as the valid end.
  session_->tombstone_node(storage::test_node_id(2));
  const RuntimeValue one = node_value(storage::test_node_id(1));
  struct Case {
    const char* name;
    Row row;
    Direction direction;
    const char* message;
  };
  // The undirected case binds both ends to the live node 1, so only the direction can be refused.
  // The last case puts the missing node under `a` with Left, where it is the edge's destination,
  // and so shows that the message goes by variable and not by source or destination.
  const Case cases[] = {
      {"unbound",
       {{"a", one}},
       Direction::Right,
       "runtime: CREATE/MERGE source/target `b` is not bound"},
      {"not a node",
       {{"a", one}, {"b", RuntimeValue::integer(1)}},
       Direction::Right,
       "runtime: CREATE/MERGE source/target `b` must be a Node, got INTEGER"},
      {"undirected",
       {{"a", one}, {"b", one}},
       Direction::Undirected,
       "runtime: CREATE relationship must be directed"},
      {"never stored",
       {{"a", one}, {"b", node_value(storage::test_node_id(9))}},
       Direction::Right,
       "runtime: CREATE relationship endpoint `b` refers to a node that does not exist"},
      {"deleted in the statement",
       {{"a", node_value(storage::test_node_id(2))}, {"b", one}},
       Direction::Left,
       "runtime: CREATE relationship endpoint `a` refers to a node that does not exist"},
  };
  // The pattern has no node parts, so nothing counts as newly created and the bound ends are
  // looked up.
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_error({rel_part("a", "b", c.direction)}, c.row), c.message) << c.name;
  }
  // Checked after all the cases: a refusal must come before both the counter and the staging of
  // the edge.
  EXPECT_EQ(stats_.relationships_created, 0u);
  EXPECT_TRUE(session_->snapshot_with_staged()->edges().scan("K").empty());
}

}  // namespace
}  // namespace zelkra::query::exec::write
