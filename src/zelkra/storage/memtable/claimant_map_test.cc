/*
 * Checks index keys on two levels: the claims of a single label and property pair, and the map
 * that keeps such claims per pair. The claims tests cover removal on a copy and the step from a
 * shared key to the real value. The map tests cover a build from a list of rows, reuse of the
 * built entry, and a source that throws.
 */
#include "zelkra/storage/memtable/claimant_map.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/memtable_index_test_util.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;
using index_test::claimants_of;
using index_test::FakeCommittedNodes;
using index_test::k1;
using index_test::k2;
using index_test::node;

TEST(ValueClaims, AddAndRemoveKeepEarlierVersionsAndDropEmptyKeys) {
  ValueClaims v1;
  v1.add(k1, node(2));
  v1.add(k1, node(1));
  v1.add(k2, node(3));
  // Only the copy is changed from here on; the checks on v1 below show that the removals do not
  // reach it.
  ValueClaims v2 = v1;
  v2.remove(k2, node(3));  // the only node of the key: the key goes
  v2.remove(k1, node(1));
  v2.remove(k1, node(9));  // not a claimant: nothing happens
  v2.remove("absent", node(1));

  EXPECT_EQ(claimants_of(v1, k1), (std::vector<NodeId>{node(1), node(2)}));
  EXPECT_EQ(claimants_of(v1, k2), std::vector<NodeId>{node(3)});
  EXPECT_EQ(v1.key_count(), 2u);
  EXPECT_EQ(claimants_of(v2, k1), std::vector<NodeId>{node(2)});
  // A key without claimants gives null, not an empty set.
  EXPECT_EQ(v2.candidates(k2), nullptr);
  EXPECT_EQ(v2.key_count(), 1u);
}

// Keys collide; an answer names only nodes whose real value equals the one asked for.
TEST(ValueClaims, HoldersAreConfirmedAgainstTheRealValue) {
  const std::map<NodeId, Value> values = {
      {node(1), Value::i64(9007199254740992)},  // 2^53
      {node(2), Value::i64(9007199254740993)},  // 2^53 + 1: same key
      {node(3), Value::f64(1.0)},
      {node(4), Value::str("b:1")},  // same key as true
      {node(5), Value::boolean(true)},
  };
  ValueClaims claims;
  // The key is dereferenced untested, so a value added to the table above must have one; a null or
  // a list would not do.
  for (const auto& [id, value] : values) claims.add(*value.index_key(), id);
  auto value_of = [&](const NodeId& id) -> const Value* {
    const auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
  };

  struct Case {
    const char* name;
    Value wanted;
    std::vector<NodeId> holders;
  };
  const Case cases[] = {
      {"2^53", Value::i64(9007199254740992), {node(1)}},
      {"2^53 + 1", Value::i64(9007199254740993), {node(2)}},
      {"2^53 as a float finds both integers rounding to it",
       Value::f64(9007199254740992.0),
       {node(1), node(2)}},
      {"integer 1 finds float 1.0", Value::i64(1), {node(3)}},
      {"true", Value::boolean(true), {node(5)}},
      {"text b:1", Value::str("b:1"), {node(4)}},
      {"a value without key", Value::null(), {}},
      {"a key nobody holds", Value::i64(7), {}},
  };
  for (const auto& c : cases) {
    // For 2^53 + 1 the shared key leads to nodes 1 and 2, and reading their values through
    // value_of leaves node 2 alone.
    EXPECT_EQ(claims.holders_of(c.wanted, value_of), c.holders) << c.name;
  }
  // A candidate whose value can no longer be read is not a holder.
  EXPECT_TRUE(claims.holders_of(Value::f64(1.0), [](const NodeId&) { return nullptr; }).empty());
}

TEST(ClaimantMap, BuildsAnEntryOnceFromTheCommittedRows) {
  FakeCommittedNodes rows({
      {node(1), {"P"}, {{"age", Value::i64(1)}}},
      {node(2), {"P", "Q"}, {{"age", Value::f64(1.0)}}},
      {node(3), {"Q"}, {{"age", Value::i64(1)}}},     // other label
      {node(4), {"P"}, {{"name", Value::str("x")}}},  // no such property
      {node(5), {"P"}, {{"age", Value::list({})}}},   // no key
      {node(6), {"P"}, {{"age", Value::i64(2)}}},
  });
  ClaimantMap map;
  MemtableIndexStats stats;
  EXPECT_TRUE(map.empty());
  auto claims = map.claims_for({"P", "age"}, rows, stats);
  // Integer 1 and float 1.0 share k1, so nodes 1 and 2 end up under one key.
  EXPECT_EQ(claimants_of(*claims, k1), (std::vector<NodeId>{node(1), node(2)}));
  EXPECT_EQ(claimants_of(*claims, k2), std::vector<NodeId>{node(6)});
  EXPECT_EQ(claims->key_count(), 2u);
  EXPECT_EQ(stats.get(MemtableIndexStats::kClaimantBuilds), 1u);
  // Only nodes 1, 2 and 6 have the label, the property and a key, which makes three updates for
  // one build.
  EXPECT_EQ(stats.get(MemtableIndexStats::kClaimantUpdates), 3u);

  // This compares handles, so it holds only when the very same claims object comes back.
  EXPECT_EQ(map.claims_for({"P", "age"}, rows, stats), claims);  // found, not rebuilt
  EXPECT_EQ(rows.scans, 1);
  EXPECT_EQ(map.find({"P", "age"}), claims);
  EXPECT_EQ(map.find({"Q", "age"}), nullptr);
  EXPECT_EQ(map.entries().size(), 1u);
}

TEST(ClaimantMap, AFailingSourceAddsNothing) {
  class Failing : public CommittedNodeSource {
    void for_each_node(const Visit&) const override {
      throw core::StorageError::invariant("bad row");
    }
  } failing;
  ClaimantMap map;
  MemtableIndexStats stats;
  EXPECT_THROW(map.claims_for({"P", "age"}, failing, stats), core::StorageError);
  EXPECT_TRUE(map.empty());
  // The build is not counted either, so the counter stands for completed builds.
  EXPECT_EQ(stats.get(MemtableIndexStats::kClaimantBuilds), 0u);
}

}  // namespace
}  // namespace zelkra::storage
