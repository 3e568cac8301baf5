#include "zelkra/storage/memtable/memtable_index_inputs.h"

#include <gtest/gtest.h>

#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/testing/memtable_index_test_util.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;
using index_test::claimants_of;
using index_test::FakeCommittedNodes;
using index_test::k1;
using index_test::k2;
using index_test::k5;
using index_test::kLabelNames;
using index_test::node;
using index_test::record;

using Ids = std::vector<uint32_t>;

// Committed memtable: node 1 (A, age 1), node 4 (A, age 5), node 5 (A, name only).
const std::string kNode1 = record({0}, {{"age", Value::i64(1)}});
const std::string kNode4 = record({0}, {{"age", Value::i64(5)}});
const std::string kNode5 = record({0}, {{"name", Value::str("x")}});

std::shared_ptr<MemtableIndex> index_with_claims() {
  auto index = std::make_shared<MemtableIndex>(0);
  FakeCommittedNodes rows({
      {node(1), {"A"}, {{"age", Value::i64(1)}}},
      {node(4), {"A"}, {{"age", Value::i64(5)}}},
      {node(5), {"A"}, {{"name", Value::str("x")}}},
  });
  index->claimants()->claims_for({"A", "age"}, rows, index->stats());
  return index;
}

// Claims describe committed rows: a discarded batch never reaches them, and a committed one
// changes exactly the claims of the nodes it wrote.
TEST(MemtableIndexInputs, ClaimsFollowCommittedBatchesOnly) {
  auto index = index_with_claims();
  const auto committed_claims = index->claimants()->find({"A", "age"});

  // A batch is staged, then discarded: the commit never runs, so nothing is prepared or applied.
  EXPECT_EQ(index->claimants()->find({"A", "age"}), committed_claims);
  EXPECT_EQ(claimants_of(*committed_claims, k1), std::vector<NodeId>{node(1)});

  const std::string node2 = record({0}, {{"age", Value::i64(1)}});
  const std::string node3 = record({1}, {{"age", Value::i64(1)}});
  const std::string node4 = record({1}, {{"age", Value::i64(5)}});  // A -> B
  const std::string node5 = record({0}, {{"age", Value::i64(2)}});  // gains the property
  const std::vector<BatchNodeWrite> writes = {
      {node(1), kNode1, std::nullopt},  // tombstoned
      {node(2), std::nullopt, node2},   // created with A
      {node(3), std::nullopt, node3},   // created with B: no entry for (B, age)
      {node(4), kNode4, node4},        {node(5), kNode5, node5},
  };
  auto delta = prepare_claimant_delta(*index, writes, kLabelNames);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->tracked, (std::set<LabelProperty>{{"A", "age"}}));
  EXPECT_EQ(delta->changes.at({"A", "age"}).size(), 4u);
  index->apply_batch(std::nullopt, std::move(delta));

  const auto claims = index->claimants()->find({"A", "age"});
  ASSERT_NE(claims, nullptr);
  EXPECT_EQ(claimants_of(*claims, k1), std::vector<NodeId>{node(2)});
  EXPECT_EQ(claimants_of(*claims, k2), std::vector<NodeId>{node(5)});
  EXPECT_EQ(claims->candidates(k5), nullptr);
  EXPECT_EQ(index->claimants()->find({"B", "age"}), nullptr);
}

TEST(MemtableIndexInputs, NoClaimantDeltaWithoutTrackedPairsOrOnBadRecords) {
  MemtableIndex empty(0);
  const std::vector<BatchNodeWrite> good = {{node(2), std::nullopt, kNode1}};
  EXPECT_FALSE(prepare_claimant_delta(empty, good, kLabelNames));

  auto index = index_with_claims();
  const std::string unknown_label = record({7}, {});
  for (const auto& writes : {std::vector<BatchNodeWrite>{{node(1), "{", kNode1}},
                             std::vector<BatchNodeWrite>{{node(1), kNode1, unknown_label}}}) {
    EXPECT_FALSE(prepare_claimant_delta(*index, writes, kLabelNames));
  }
}

TEST(MemtableIndexInputs, LabelChangesFromPriorVersionsAndStagedRecords) {
  auto index = std::make_shared<MemtableIndex>(0);
  int lookups = 0;
  PriorNodeLabels prior = [&](std::span<const NodeId> ids) {
    ++lookups;
    EXPECT_EQ(std::vector<NodeId>(ids.begin(), ids.end()),
              (std::vector<NodeId>{node(1), node(2), node(3)}));
    return std::vector<std::optional<Ids>>{Ids{0}, std::nullopt, Ids{0}};
  };
  const std::string both = record({0, 1}, {});
  const std::vector<BatchNodeWrite> writes = {
      {node(1), kNode1, std::nullopt},  // deleted
      {node(2), std::nullopt, both},    // created with A and B
      {node(3), std::nullopt, both},    // stored in a table with A; gains B
  };
  // Without counts of the current generation nothing is prepared and the store is not read.
  EXPECT_FALSE(prepare_label_changes(*index, writes, kLabelNames, prior));
  EXPECT_EQ(lookups, 0);

  index->cache_node_count(0, 2, {{"A", 2}});
  auto changes = prepare_label_changes(*index, writes, kLabelNames, prior);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 3u);
  auto ids = [](NodeLabelChanges::Side side) { return Ids(side->begin(), side->end()); };
  // The staged records' label ids read once for the commit (in the order of the writes with a
  // staged record) give the same changes; a list shorter than those writes gives none.
  const std::vector<std::pair<NodeId, Ids>> staged = {{node(2), Ids{0, 1}}, {node(3), Ids{0, 1}}};
  const auto given = prepare_label_changes(*index, writes, kLabelNames, prior, &staged);
  ASSERT_TRUE(given);
  ASSERT_EQ(given->size(), changes->size());
  for (size_t i = 0; i < given->size(); ++i) {
    EXPECT_EQ(given->before(i).has_value(), changes->before(i).has_value()) << i;
    EXPECT_EQ(given->after(i).has_value(), changes->after(i).has_value()) << i;
    if (given->after(i)) {
      EXPECT_EQ(ids(given->after(i)), ids(changes->after(i))) << i;
    }
  }
  const std::vector<std::pair<NodeId, Ids>> short_list(staged.begin(), staged.begin() + 1);
  EXPECT_FALSE(prepare_label_changes(*index, writes, kLabelNames, prior, &short_list));
  EXPECT_EQ(ids(changes->before(0)), Ids{0});
  EXPECT_FALSE(changes->after(0));
  EXPECT_FALSE(changes->before(1));
  EXPECT_EQ(ids(changes->after(1)), (Ids{0, 1}));

  index->apply_batch(std::move(changes), std::nullopt);
  const auto counts = MemtableIndex::capture(index).counts;
  EXPECT_EQ(counts->node_count(std::nullopt), (MemtableGenerationCache::Count{true, 2}));
  EXPECT_EQ(counts->node_count("A"), (MemtableGenerationCache::Count{true, 2}));
  EXPECT_EQ(counts->node_count("B"), (MemtableGenerationCache::Count{true, 2}));
}

TEST(MemtableIndexInputs, LabelChangeFailuresAreDropped) {
  MemtableIndex index(0);
  index.cache_node_count(0, 1, {{"A", 1}});
  const std::vector<BatchNodeWrite> good = {{node(1), std::nullopt, kNode1}};
  const std::string unknown_label = record({9}, {});  // outlives the views below
  const std::vector<BatchNodeWrite> unknown = {{node(1), std::nullopt, unknown_label}};
  const PriorNodeLabels fine = [](std::span<const NodeId> ids) {
    return std::vector<std::optional<Ids>>(ids.size());
  };
  const PriorNodeLabels failing = [](std::span<const NodeId>) -> std::vector<std::optional<Ids>> {
    throw core::StorageError::timeout();
  };
  const PriorNodeLabels short_answer = [](std::span<const NodeId>) {
    return std::vector<std::optional<Ids>>{};
  };
  EXPECT_TRUE(prepare_label_changes(index, good, kLabelNames, fine));
  EXPECT_FALSE(prepare_label_changes(index, unknown, kLabelNames, fine));
  EXPECT_FALSE(prepare_label_changes(index, good, kLabelNames, failing));
  EXPECT_FALSE(prepare_label_changes(index, good, kLabelNames, short_answer));
}

// The read from the record's end against the full decode: written records of random labels and
// properties (texts that look like a label list included), and hand-made shapes whose end is
// not the written form, which fall back to the decoder, errors included. (A record the session
// never writes, such as one with a repeated key, is not checked at its end.)
TEST(MemtableIndexInputs, StagedLabelIdsMatchTheFullDecode) {
  std::mt19937_64 rng(22);
  const std::string texts[] = {"", "x", ",\"labels\":[1]}", "]}", "[7,8]}", "\"labels\":[9]"};
  for (int round = 0; round < 2000; ++round) {
    core::NodeWriteRecord written;
    const uint32_t edges[] = {0, 1, 9, 10, 99, 4294967295u};
    for (size_t n = rng() % 4; n > 0; --n) {
      written.labels.push_back(rng() % 3 == 0 ? edges[rng() % 6] : static_cast<uint32_t>(rng()));
    }
    for (size_t n = rng() % 3; n > 0; --n) {
      written.properties.emplace(texts[rng() % 6] + std::to_string(n),
                                 Value::str(texts[rng() % 6]));
    }
    written.schema_version = rng() % 2;
    const std::string json = core::NodeWriteRecord::to_json(written);
    EXPECT_EQ(staged_label_ids(json), core::NodeWriteRecord::labels_from_json(json)) << json;
  }
  const char* shapes[] = {
      R"({"properties":{},"schema_version":0,"labels":[]})",
      R"({"labels":[2],"properties":{},"schema_version":0})",
      R"({"properties":{},"schema_version":0,"labels":[1, 2]})",
      R"([{},0,[3,4]])",
      R"({"properties":{},"schema_version":0,"labels":[01]})",
      R"({"properties":{},"schema_version":0,"labels":[4294967296]})",
      R"({"properties":{},"schema_version":0,"labels":[1,]})",
      R"({"properties":{},"schema_version":0,"labels":[,1]})",
      R"({"properties":{},"schema_version":0,"labels":[1,,2]})",
      R"({"properties":{"a":{"b":0,"labels":[5]}},"schema_version":0})",
  };
  for (const char* shape : shapes) {
    std::optional<std::vector<uint32_t>> expected;
    try {
      expected = core::NodeWriteRecord::labels_from_json(shape);
    } catch (const core::StorageError&) {
    }
    if (expected) {
      EXPECT_EQ(staged_label_ids(shape), *expected) << shape;
    } else {
      EXPECT_THROW(staged_label_ids(shape), core::StorageError) << shape;
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
