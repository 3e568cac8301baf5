// WriterSession::merge_edges and stage_edge_run against the plain road, one upsert_edge per row:
// the same WAL records, staged operations, overlay and, after the commit, the same memtable.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::PropertyMap;
using core::StorageError;
using core::Value;

std::unique_ptr<WriterSession> OpenEmptySession() {
  return WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>()));
}

// Rows over few nodes, so that keys repeat within a call, with properties of several kinds
// (Null kept: edges store it).
std::vector<EdgeUpsertRow> RandomEdgeRows(std::mt19937_64& rng, size_t count) {
  std::vector<EdgeUpsertRow> rows;
  for (size_t i = 0; i < count; ++i) {
    PropertyMap properties;
    if (rng() % 4 != 0) properties["since"] = Value::i64(static_cast<int64_t>(rng() % 30));
    if (rng() % 3 == 0) properties["note"] = Value::str(std::string(rng() % 120, 'n'));
    if (rng() % 7 == 0) properties["gone"] = Value::null();
    if (rng() % 9 == 0) properties["tags"] = Value::list({Value::str("a"), Value::f64(0.5)});
    rows.push_back({test_node_id(rng() % 40, 1), test_node_id(rng() % 40, 2), properties});
  }
  return rows;
}

void StageOneByOne(WriterSession& session, std::string_view edge_type,
                   const std::vector<EdgeUpsertRow>& rows) {
  for (const EdgeUpsertRow& row : rows) {
    session.upsert_edge(edge_type, row.src, row.dst, {row.properties, 0});
  }
}

void ExpectSameMap(const MemtableMap& merged, const MemtableMap& plain) {
  ASSERT_EQ(merged.entry_count(), plain.entry_count());
  EXPECT_EQ(merged.approx_bytes(), plain.approx_bytes());
  auto p = plain.begin();
  for (const auto& [key, entry] : merged) {
    EXPECT_TRUE(key == p->first);
    EXPECT_EQ(entry.lsn, p->second.lsn);
    EXPECT_EQ(entry.payload.view(), p->second.payload.view());
    ++p;
  }
}

void ExpectSameBatch(WriterSession& merged, WriterSession& plain) {
  const WriteBatch& a = test_peer(merged).batch();
  const WriteBatch& b = test_peer(plain).batch();
  ASSERT_EQ(a.pending.size(), b.pending.size());
  EXPECT_EQ(a.pending.last_lsn(), b.pending.last_lsn());
  // The WAL segments the two batches would commit: the same records, byte for byte.
  EXPECT_EQ(a.pending.encode(), b.pending.encode());
  ASSERT_EQ(a.staged_ops.size(), b.staged_ops.size());
  for (size_t i = 0; i < a.staged_ops.size(); ++i) {
    EXPECT_TRUE(a.staged_ops[i].key == b.staged_ops[i].key);
    EXPECT_EQ(a.staged_ops[i].payload.view(), b.staged_ops[i].payload.view());
  }
  ExpectSameMap(test_peer(merged).staged(), test_peer(plain).staged());
  EXPECT_EQ(test_peer(merged).next_lsn(), test_peer(plain).next_lsn());
}

TEST(MergeEdges, StagesAndCommitsAsOneUpsertPerRow) {
  std::mt19937_64 rng(22);
  auto merged = OpenEmptySession();
  auto plain = OpenEmptySession();
  for (int call = 0; call < 6; ++call) {
    const std::vector<EdgeUpsertRow> rows = RandomEdgeRows(rng, call == 0 ? 0 : 1 + rng() % 400);
    const std::string edge_type = call % 2 == 0 ? "KNOWS" : "LIKES";
    EXPECT_EQ(merged->merge_edges(edge_type, rows), rows.size());
    StageOneByOne(*plain, edge_type, rows);
    ExpectSameBatch(*merged, *plain);
    if (call % 3 == 2) {
      const auto a = merged->commit_batch();
      const auto b = plain->commit_batch();
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a, *b);
      ExpectSameMap(test_peer(*merged).memtable(), test_peer(*plain).memtable());
    }
  }
}

// A refused row ends the call with the rows before it staged, and an edge type that is not
// UTF-8 stages nothing; both keep the LSNs they took, as the plain road does.
TEST(MergeEdges, RefusalsLeaveWhatThePlainRoadLeaves) {
  std::vector<EdgeUpsertRow> rows;
  for (uint64_t i = 0; i < 5; ++i) {
    rows.push_back({test_node_id(i, 1), test_node_id(i, 2), {{"w", Value::f64(1.0)}}});
  }
  rows[3].properties["w"] = Value::f64(std::numeric_limits<double>::quiet_NaN());
  const char* kNaN =
      "core error: type error: property `w` cannot be stored: F64 is not finite; stored JSON has "
      "no form for NaN or infinity";
  struct Case {
    const char* name;
    std::string edge_type;
    size_t staged;
  };
  const Case cases[] = {{"NaN in row 3", "KNOWS", 3}, {"edge type not UTF-8", "K\xff", 0}};
  for (const Case& c : cases) {
    auto merged = OpenEmptySession();
    auto plain = OpenEmptySession();
    std::string merged_error, plain_error;
    try {
      merged->merge_edges(c.edge_type, rows);
    } catch (const StorageError& e) {
      merged_error = e.what();
    }
    try {
      StageOneByOne(*plain, c.edge_type, rows);
    } catch (const StorageError& e) {
      plain_error = e.what();
    }
    EXPECT_FALSE(merged_error.empty()) << c.name;
    EXPECT_EQ(merged_error, plain_error) << c.name;
    if (c.staged == 3) {
      EXPECT_NE(merged_error.find(kNaN), std::string::npos) << merged_error;
    }
    EXPECT_EQ(test_peer(*merged).batch().pending.size(), c.staged) << c.name;
    ExpectSameBatch(*merged, *plain);
  }
}

// The sorted run's staging, whose large calls encode their WAL records in slices side by side:
// calls below and above the slicing size, and a refused row deep in a large call, leave the
// plain road's records, operations, overlay (once folded), LSNs and error.
TEST(StageEdgeRun, StagesAsOneUpsertPerRow) {
  struct Case {
    const char* name;
    size_t rows;
    std::optional<size_t> refused;
  };
  const Case cases[] = {{"small call", 300, std::nullopt},
                        {"sliced call", 20000, std::nullopt},
                        {"sliced call refused at row 15001", 20000, 15001},
                        {"refused at row 0", 9000, 0}};
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    auto run = OpenEmptySession();
    auto plain = OpenEmptySession();
    std::vector<EdgeUpsertRow> rows = RandomEdgeRows(rng, c.rows);
    if (c.refused) {
      rows[*c.refused].properties["w"] = Value::f64(std::numeric_limits<double>::infinity());
    }
    const uint64_t sliced_before = run_ops_staged_in_slices();
    std::string run_error, plain_error;
    std::vector<EdgeUpsertRow> copy = rows;
    try {
      run->stage_edge_run("KNOWS", copy, 0);
    } catch (const StorageError& e) {
      run_error = e.what();
    }
    try {
      StageOneByOne(*plain, "KNOWS", rows);
    } catch (const StorageError& e) {
      plain_error = e.what();
    }
    EXPECT_EQ(run_error, plain_error) << c.name;
    EXPECT_EQ(!run_error.empty(), c.refused.has_value()) << c.name;
    const size_t staged = c.refused.value_or(c.rows);
    EXPECT_EQ(run_ops_staged_in_slices() - sliced_before, staged >= 8192 ? staged : 0) << c.name;
    run->fold_staged_run();
    ExpectSameBatch(*run, *plain);
    const auto a = run->commit_batch();
    const auto b = plain->commit_batch();
    ASSERT_EQ(a.has_value(), b.has_value()) << c.name;
    if (a) {
      EXPECT_EQ(*a, *b) << c.name;
    }
    ExpectSameMap(test_peer(*run).memtable(), test_peer(*plain).memtable());
  }
}

}  // namespace
}  // namespace zelkra::storage
