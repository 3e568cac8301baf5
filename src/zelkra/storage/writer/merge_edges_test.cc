// WriterSession::merge_edges against the plain road, one upsert_edge per row: the same WAL
// records, staged operations, overlay and, after the commit, the same memtable.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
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

}  // namespace
}  // namespace zelkra::storage
