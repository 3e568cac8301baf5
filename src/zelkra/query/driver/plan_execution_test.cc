// What a statement does to the writer session beyond its rows: reads neither see nor commit the
// staged batch, a write commits it whole, and a failed or cancelled statement discards it.
#include "zelkra/query/driver/plan_execution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "zelkra/query/driver/statement_driver.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

class PlanExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
  }

  // Stages a node as the Python write methods do.
  void stage_person(uint64_t n) {
    core::PropertyMap properties;
    properties.insert_or_assign("n", core::Value::i64(static_cast<int64_t>(n)));
    session_->upsert_node("P", storage::test_node_id(n), {properties, 0, {}});
  }

  // The committed count of :P nodes, read through a query.
  int64_t committed_people() {
    const StatementOutcome outcome = run_statement("MATCH (p:P) RETURN count(p) AS c", *session_);
    const auto& rows = std::get<StatementRows>(outcome).rows;
    return *rows.at(0).at("c").get_if<int64_t>();
  }

  std::string failure(const StatementOutcome& outcome) {
    const auto* f = std::get_if<StatementFailure>(&outcome);
    return f ? f->message : "(succeeded)";
  }

  uint64_t manifest_version() { return session_->manifest().manifest.version; }

  std::unique_ptr<storage::WriterSession> session_;
};

TEST_F(PlanExecutionTest, ReadsNeitherSeeNorCommitStagedWrites) {
  stage_person(1);
  const uint64_t version = manifest_version();
  EXPECT_EQ(committed_people(), 0);
  EXPECT_EQ(manifest_version(), version);
  // The staged node is still pending: a later write commits it.
  ASSERT_TRUE(std::holds_alternative<StatementRows>(run_statement("CREATE (:Q)", *session_)));
  EXPECT_EQ(committed_people(), 1);
  EXPECT_GT(manifest_version(), version);
}

TEST_F(PlanExecutionTest, FailedWriteDiscardsEverythingStaged) {
  stage_person(1);
  EXPECT_EQ(failure(run_statement("CREATE (:P {v: 1}), (:P {v: 1 / 0})", *session_)),
            "Cypher execution error: EvalError: integer division by zero at [28..33)");
  EXPECT_EQ(session_->snapshot_with_staged()->nodes().lookup_by_id(storage::test_node_id(1)),
            std::nullopt);
  ASSERT_TRUE(std::holds_alternative<StatementRows>(run_statement("CREATE (:Q)", *session_)));
  EXPECT_EQ(committed_people(), 0);
}

TEST_F(PlanExecutionTest, AWriteThatChangesNothingCommitsNothing) {
  const uint64_t version = manifest_version();
  const StatementOutcome outcome = run_statement("MATCH (p:P) CREATE (p)-[:K]->(:Q)", *session_);
  ASSERT_TRUE(std::holds_alternative<StatementRows>(outcome)) << failure(outcome);
  EXPECT_EQ(manifest_version(), version);
}

// A cancelled call stops at its first check: a read reports it, a write is discarded before
// its commit writes anything.
TEST_F(PlanExecutionTest, CancelledStatementsStopAndDiscard) {
  stage_person(1);
  const uint64_t version = manifest_version();
  storage::QueryLimits limits;
  limits.cancel = std::make_shared<std::atomic<bool>>(true);
  StatementContext context;
  context.limits = &limits;
  EXPECT_EQ(failure(run_statement("MATCH (p:P) RETURN p.n", *session_, context)),
            "Cypher execution error: query cancelled by administrator");
  EXPECT_EQ(failure(run_statement("CREATE (:Q)", *session_, context)),
            "Cypher execution error: query cancelled by administrator");
  EXPECT_EQ(manifest_version(), version);
  ASSERT_TRUE(std::holds_alternative<StatementRows>(run_statement("CREATE (:Q)", *session_)));
  EXPECT_EQ(committed_people(), 0);
}

// The executor switches give the same rows: the row executor, the factorised executor, and
// the factorised executor with multiway joins (the triangle query becomes one).
TEST_F(PlanExecutionTest, ExecutorSwitchesGiveTheSameRows) {
  ASSERT_TRUE(std::holds_alternative<StatementRows>(
      run_statement("CREATE (a:P {n: 1}), (b:P {n: 2}), (c:P {n: 3}), (d:P {n: 4}), (a)-[:K]->(b), "
                    "(b)-[:K]->(c), (a)-[:K]->(c), (c)-[:K]->(d), (b)-[:K]->(d)",
                    *session_)));
  const char* const queries[] = {
      "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P), (a)-[:K]->(c) RETURN a.n, b.n, c.n ORDER BY a.n, b.n",
      "MATCH (a:P)-[:K]->(b)-[:K]->(c) RETURN a.n AS x, count(c) AS n ORDER BY x",
      "MATCH (a:P) WHERE a.n > 1 RETURN a.n ORDER BY a.n DESC LIMIT 2",
  };
  const auto rows_of = [&](const char* query) {
    const StatementOutcome outcome = run_statement(query, *session_);
    EXPECT_TRUE(std::holds_alternative<StatementRows>(outcome)) << failure(outcome);
    std::string text;
    if (const auto* rows = std::get_if<StatementRows>(&outcome)) {
      for (const auto& row : rows->rows) {
        for (const auto& [name, value] : row)
          text += name + "=" + std::string(value.type_name()) + ";";
        for (const auto& [name, value] : row) {
          if (const auto* n = value.get_if<int64_t>()) text += std::to_string(*n) + ",";
        }
        text += "\n";
      }
    }
    return text;
  };
  for (const char* query : queries) {
    ::unsetenv("ZELKRA_FACTORIZE");
    ::unsetenv("ZELKRA_WCOJ");
    const std::string expected = rows_of(query);
    EXPECT_FALSE(expected.empty()) << query;
    ::setenv("ZELKRA_FACTORIZE", "1", 1);
    EXPECT_EQ(rows_of(query), expected) << "factorised: " << query;
    ::setenv("ZELKRA_WCOJ", "1", 1);
    EXPECT_EQ(rows_of(query), expected) << "multiway: " << query;
  }
  ::unsetenv("ZELKRA_FACTORIZE");
  ::unsetenv("ZELKRA_WCOJ");
}

}  // namespace
}  // namespace zelkra::query::driver
