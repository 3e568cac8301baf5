// DELETE and DETACH DELETE for one row against a writer session: the counters, a self-loop
// tombstoned once, an entity deleted twice counted once, and the plain DELETE refusal.
#include "zelkra/query/exec/write/delete_entities.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {
namespace {

using storage::test_node_id;

// The nodes and edges are staged and never committed, so these tests depend on deletion reading
// the session's staged view.
class DeleteEntitiesTest : public ::testing::Test {
 protected:
  // Node 1: a self-loop S, two outgoing T (to 2 and 3), one incoming B (from 2).
  void SetUp() override {
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
    for (int i = 1; i <= 3; ++i) session_->upsert_node("P", test_node_id(i), {{}, 1, {}});
    session_->upsert_edge("S", test_node_id(1), test_node_id(1), {{}, 1});
    session_->upsert_edge("T", test_node_id(1), test_node_id(2), {{}, 1});
    session_->upsert_edge("T", test_node_id(1), test_node_id(3), {{}, 1});
    session_->upsert_edge("B", test_node_id(2), test_node_id(1), {{}, 1});
    // Needed because the table test calls SetUp again for each case, and the counters must restart
    // together with the new session.
    stats_ = {};
  }

  // All the expressions go into one execute_delete call, so a later one meets the deletions of
  // those before it.
  void run(const std::vector<std::string>& expressions, bool detach) {
    std::vector<parser::Expr> parsed;
    for (const std::string& text : expressions) parsed.push_back(testing::parse_expression(text));
    execute_delete(parsed, row_, {*session_, params_, stats_}, detach);
  }

  // Counts what the staged view still holds; right after SetUp that is 4, one S, two T and one B.
  size_t live_edges() const {
    const auto snapshot = session_->snapshot_with_staged();
    size_t count = 0;
    for (const char* type : {"S", "T", "B"}) count += snapshot->edges().scan(type).size();
    return count;
  }

  std::unique_ptr<storage::WriterSession> session_;
  // These values are built by hand and stay the same after a deletion, so naming `n` or `r` a
  // second time yields an entity that is already gone.
  Row row_ = {{"n", RuntimeValue::node({test_node_id(1), {"P"}, {}})},
              {"r", RuntimeValue::rel({"T", test_node_id(1), test_node_id(2), {}})},
              {"z", RuntimeValue::null()}};
  Params params_;
  WriteStats stats_;
};

TEST_F(DeleteEntitiesTest, CountsEachDeletionOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> expressions;
    bool detach;
    uint64_t nodes_deleted;
    uint64_t relationships_deleted;
    size_t edges_left;
  };
  // Detaching node 1 removes S once, T twice and B once, which makes 4. With r deleted first, that
  // is 1 plus the remaining 3, again 4. Deleting r twice counts 1 and leaves 3 of the 4 edges.
  const Case cases[] = {
      {"detach: the self-loop once", {"n"}, true, 1, 4, 0},
      {"detach twice", {"n", "n"}, true, 1, 4, 0},
      {"a relationship, then its node", {"r", "n"}, true, 1, 4, 0},
      {"a relationship twice", {"r", "r"}, false, 0, 1, 3},
      {"null", {"z"}, false, 0, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives every case its own session and counters; without it the second case would find node 1
    // already deleted.
    SetUp();
    run(c.expressions, c.detach);
    EXPECT_EQ(stats_.nodes_deleted, c.nodes_deleted);
    EXPECT_EQ(stats_.relationships_deleted, c.relationships_deleted);
    EXPECT_EQ(live_edges(), c.edges_left);
  }
}

TEST_F(DeleteEntitiesTest, PlainDeleteNamesTheFirstEdgeTypeAndStagesNothing) {
  try {
    run({"n"}, false);
    // Reached only if no error is thrown; the checks after the catch block still run then.
    ADD_FAILURE() << "the node was deleted";
  } catch (const plan::ExecError& e) {
    // SetUp stages B last, so the expected text relies on edge_type_names listing B before S and
    // T. B touches node 1 only as an incoming edge, from node 2, so the incoming side of the check
    // is exercised too.
    EXPECT_STREQ(e.what(),
                 "constraint violation: cannot DELETE a node that still has relationships (found "
                 "B); use DETACH DELETE to remove the node and its relationships");
  }
  // The refusal must leave node 1 visible in the staged view and the node counter at 0.
  EXPECT_TRUE(session_->snapshot_with_staged()->nodes().lookup_by_id(test_node_id(1)).has_value());
  EXPECT_EQ(stats_.nodes_deleted, 0u);
}

}  // namespace
}  // namespace zelkra::query::exec::write
