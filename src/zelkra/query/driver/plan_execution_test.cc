// What a statement does to the writer session beyond its rows: reads neither see nor commit the
// staged batch, a write commits it whole, and a failed or cancelled statement discards it.
#include "zelkra/query/driver/plan_execution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelkra/query/driver/statement_driver.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/state/committed_view.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_mutex.h"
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

// The session as the Python methods reach it, counting the statement's turns at the writer
// mutex; with `refuse` set a turn plays a statement cancelled while it waits.
class CountedTurns final : public SessionAccess {
 public:
  explicit CountedTurns(storage::WriterSession& session) : session_(session) {}
  std::shared_ptr<const storage::CommittedView> committed_view() const override {
    return session_.committed_views()->load();
  }
  bool with_session(const std::function<void(storage::WriterSession&)>& work) const override {
    ++turns;
    if (refuse) return false;
    work(session_);
    return true;
  }

  mutable int turns = 0;
  bool refuse = false;

 private:
  storage::WriterSession& session_;
};

// Reads, EXPLAIN, SHOW and statements that fail before they run never take the writer mutex;
// writes and catalog changes take it once. A read answers from the published committed state
// whatever is staged.
TEST_F(PlanExecutionTest, OnlyWritesAndCatalogChangesTakeTheWriterMutex) {
  ASSERT_TRUE(
      std::holds_alternative<StatementRows>(run_statement("CREATE (:P {n: 7})", *session_)));
  stage_person(1);
  struct Case {
    const char* statement;
    int turns;
    const char* outcome;  // the first row's first value, or the failure text
  };
  const Case cases[] = {
      {"MATCH (p:P) RETURN count(p) AS c", 0, "1"},
      {"MATCH (p:P) RETURN p.n AS n", 0, "7"},
      {"EXPLAIN CREATE (:Q)", 0, "plan"},
      {"SHOW INDEXES", 0, ""},
      {"MATCH (p:P RETURN p", 0, "Cypher parse error"},
      {"RETURN nowhere AS x", 0, "Cypher lower error"},
      {"CREATE (n)", 0, "Cypher lower error"},
      {"UNWIND [1, 0] AS x RETURN 1 / x AS y", 0, "Cypher execution error"},
      {"CREATE (:Q)", 1, ""},
      {"MATCH (p:P) SET p.m = 1 RETURN count(p) AS c", 1, "2"},
      {"CREATE INDEX FOR (p:P) ON (p.n)", 1, ""},
      {"MATCH (p:P) WHERE p.n = 1 RETURN count(p) AS c", 0, "1"},
  };
  for (const Case& c : cases) {
    CountedTurns access(*session_);
    const std::optional<StatementOutcome> outcome = run_statement(c.statement, access);
    ASSERT_TRUE(outcome.has_value()) << c.statement;
    std::string seen;
    if (const auto* rows = std::get_if<StatementRows>(&*outcome)) {
      if (!rows->rows.empty()) {
        const exec::RuntimeValue& first = rows->rows.front().begin()->second;
        const int64_t* n = first.get_if<int64_t>();
        seen = n ? std::to_string(*n) : std::string(rows->columns.at(0));
      }
    } else {
      seen = std::get<StatementFailure>(*outcome).message;
    }
    EXPECT_EQ(access.turns, c.turns) << c.statement;
    EXPECT_EQ(seen.substr(0, std::string_view(c.outcome).size()), c.outcome) << c.statement;
  }
}

// A write or catalog change cancelled while it waits for the writer mutex reports no outcome and
// changes nothing; a read does not wait, so it runs.
TEST_F(PlanExecutionTest, ACancelledWaitRunsNothing) {
  const uint64_t version = manifest_version();
  CountedTurns access(*session_);
  access.refuse = true;
  EXPECT_FALSE(run_statement("CREATE (:P)", access).has_value());
  EXPECT_FALSE(
      run_statement("CREATE CONSTRAINT FOR (p:P) REQUIRE p.n IS UNIQUE", access).has_value());
  const std::optional<StatementOutcome> read = run_statement("RETURN 1 AS x", access);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(std::holds_alternative<StatementRows>(*read)) << failure(*read);
  EXPECT_EQ(access.turns, 2);
  EXPECT_EQ(manifest_version(), version);
  EXPECT_EQ(committed_people(), 0);
}

// The session behind a writer mutex, as a client holds it.
class MutexGuardedSession final : public SessionAccess {
 public:
  explicit MutexGuardedSession(storage::WriterSession& session) : session_(session) {}
  std::shared_ptr<const storage::CommittedView> committed_view() const override {
    return session_.committed_views()->load();
  }
  bool with_session(const std::function<void(storage::WriterSession&)>& work) const override {
    const std::lock_guard held(mutex_);
    work(session_);
    return true;
  }

 private:
  storage::WriterSession& session_;
  mutable storage::WriterMutex mutex_;
};

// Reads running beside writes, flushes and a catalog change see whole committed batches only
// (one statement reads the label count and an indexed match from one state), never fewer than
// an earlier read of the same thread saw, and the last write once it has returned.
TEST_F(PlanExecutionTest, ReadsBesideWritesSeeWholeCommittedBatches) {
  constexpr int64_t kBatch = 40;
  constexpr int kWrites = 30;
  const MutexGuardedSession access(*session_);
  std::atomic<bool> writing{true};
  std::vector<std::string> faults;
  std::mutex faults_lock;
  // The committed batches a read sees, or -1 when its two counts disagree.
  const auto batches_seen = [&] {
    const std::optional<StatementOutcome> outcome = run_statement(
        "MATCH (p:P) WITH count(p) AS n OPTIONAL MATCH (q:P {x: 7}) RETURN n, count(q) AS s",
        access);
    const auto* rows = outcome ? std::get_if<StatementRows>(&*outcome) : nullptr;
    if (rows == nullptr || rows->rows.size() != 1) return int64_t{-1};
    const int64_t* n = rows->rows.front().at("n").get_if<int64_t>();
    const int64_t* s = rows->rows.front().at("s").get_if<int64_t>();
    return n && s && *n == *s * kBatch ? *s : -1;
  };
  const auto reader = [&] {
    int64_t last = 0;
    while (writing.load()) {
      const int64_t seen = batches_seen();
      if (seen < last) {
        const std::lock_guard held(faults_lock);
        faults.push_back("read " + std::to_string(seen) + " after " + std::to_string(last));
      }
      last = std::max(last, seen);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (int i = 1; i <= kWrites; ++i) {
    const std::optional<StatementOutcome> written =
        run_statement("UNWIND range(1, 40) AS x CREATE (:P {x: x})", access);
    ASSERT_TRUE(written && std::holds_alternative<StatementRows>(*written)) << i;
    if (i == kWrites / 2) {
      ASSERT_TRUE(run_statement("CREATE INDEX FOR (p:P) ON (p.x)", access).has_value());
    }
    if (i % 10 == 0) {
      access.with_session([](storage::WriterSession& s) {
        const catalog::Schema schema = s.manifest().manifest.schema;
        s.flush(schema);
      });
    }
    EXPECT_EQ(batches_seen(), i);
  }
  writing.store(false);
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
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
