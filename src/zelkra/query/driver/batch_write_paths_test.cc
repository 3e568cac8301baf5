// The chunked SET and MERGE against the per-row paths: the same statement run with and without
// RETURN (a statement that wants rows never takes a chunked path) must leave the same stored
// state, on random row lists with repeated keys over nodes that exist already, some of them in
// flushed tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/query/driver/statement_driver.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

using exec::RuntimeValue;

constexpr const char* kNotYet = "Merge is not supported in write queries yet";

class BatchWritePathsTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("ZELKRA_CORRELATED_WRITE_CHUNK_ROWS"); }

  static std::unique_ptr<storage::WriterSession> open() {
    return storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
  }

  // The outcome's failure text, empty on success.
  static std::string run(storage::WriterSession& session, const std::string& text,
                         exec::Params params = {}) {
    const StatementOutcome outcome = run_statement(text, session, {std::move(params), {}, {}});
    const auto* failure = std::get_if<StatementFailure>(&outcome);
    return failure ? failure->message : "";
  }

  // Unique key k on L; nodes 0..existing-1 stored (k = "k<i>", v = i), the first half flushed.
  static std::unique_ptr<storage::WriterSession> namespace_with(int existing) {
    std::unique_ptr<storage::WriterSession> session = open();
    EXPECT_EQ(run(*session, "CREATE CONSTRAINT FOR (n:L) REQUIRE n.k IS UNIQUE"), "");
    const auto create = [&](int from, int to) {
      RuntimeValue::List keys;
      for (int i = from; i < to; ++i) keys.push_back(RuntimeValue::integer(i));
      exec::Params params{{"ids", RuntimeValue::list(std::move(keys))}};
      EXPECT_EQ(run(*session, "UNWIND $ids AS i CREATE (:L {k: 'k' + toString(i), v: i})",
                    std::move(params)),
                "");
    };
    create(0, existing / 2);
    session->flush(session->manifest().manifest.schema);
    create(existing / 2, existing);
    return session;
  }

  // Every L node as "k v c m t" text, ordered by key; the count first.
  static std::vector<std::string> state(storage::WriterSession& session) {
    const StatementOutcome outcome = run_statement(
        "MATCH (n:L) RETURN n.k AS k, n.v AS v, n.c AS c, n.m AS m, n.t AS t ORDER BY k", session);
    const auto& rows = std::get<StatementRows>(outcome).rows;
    std::vector<std::string> out{std::to_string(rows.size())};
    for (const exec::Row& row : rows) {
      std::string line;
      for (const char* column : {"k", "v", "c", "m", "t"}) {
        line += exec::testing::describe(row.at(column)) + " ";
      }
      out.push_back(line);
    }
    return out;
  }

  // Random rows {k, v} over keys k0..k<keys-1>, many repeated.
  static RuntimeValue random_rows(std::mt19937& random, int count, int keys) {
    RuntimeValue::List rows;
    for (int i = 0; i < count; ++i) {
      RuntimeValue::Map row;
      row["k"] = RuntimeValue::string("k" + std::to_string(random() % keys));
      row["v"] = RuntimeValue::integer(i);
      rows.push_back(RuntimeValue::map(std::move(row)));
    }
    return RuntimeValue::list(std::move(rows));
  }
};

TEST_F(BatchWritePathsTest, ChunkedSetStoresWhatThePerRowSetStores) {
  std::mt19937 random(58);
  const std::string statement =
      "UNWIND $rows AS r MATCH (n:L {k: r.k}) SET n.v = r.v, n.t = coalesce(n.t, 0) + 1";
  for (const char* chunk : {"3", "128"}) {
    setenv("ZELKRA_CORRELATED_WRITE_CHUNK_ROWS", chunk, 1);
    for (int trial = 0; trial < 4; ++trial) {
      const RuntimeValue rows = random_rows(random, 300, 60);  // k40..k59 exist nowhere
      auto batched = namespace_with(40);
      auto per_row = namespace_with(40);
      ASSERT_EQ(run(*batched, statement, {{"rows", rows}}), "");
      ASSERT_EQ(run(*per_row, statement + " RETURN count(*) AS c", {{"rows", rows}}), "");
      EXPECT_EQ(state(*batched), state(*per_row)) << chunk << " " << trial;
    }
  }
}

TEST_F(BatchWritePathsTest, ChunkedMergeStoresWhatThePerRowMergeStores) {
  std::mt19937 random(5858);
  const std::string statement =
      "UNWIND $rows AS r MERGE (n:L {k: r.k}) ON CREATE SET n.c = r.v ON MATCH SET n.m = r.v "
      "SET n.v = r.v, n.t = coalesce(n.t, 0) + 1";
  for (const char* chunk : {"7", "128"}) {
    setenv("ZELKRA_CORRELATED_WRITE_CHUNK_ROWS", chunk, 1);
    for (int trial = 0; trial < 4; ++trial) {
      const RuntimeValue rows = random_rows(random, 400, 80);
      auto batched = namespace_with(40);
      ASSERT_EQ(run(*batched, statement, {{"rows", rows}}), "");
      // Every key once, whatever its repeats.
      std::set<std::string> keys;
      for (int i = 0; i < 40; ++i) keys.insert("k" + std::to_string(i));
      for (const RuntimeValue& row : *rows.get_if<RuntimeValue::List>()) {
        keys.insert(*row.get_if<RuntimeValue::Map>()->at("k").get_if<std::string>());
      }
      EXPECT_EQ(state(*batched).front(), std::to_string(keys.size()));
      auto per_row = namespace_with(40);
      const std::string failure =
          run(*per_row, statement + " RETURN count(*) AS c", {{"rows", rows}});
      if (failure.find(kNotYet) != std::string::npos) GTEST_SKIP() << "no per-row MERGE yet";
      ASSERT_EQ(failure, "");
      EXPECT_EQ(state(*batched), state(*per_row)) << chunk << " " << trial;
    }
  }
}

}  // namespace
}  // namespace zelkra::query::driver
