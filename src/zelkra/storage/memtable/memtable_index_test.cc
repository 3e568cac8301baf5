/*
 * Exercises MemtableIndex and MemtableGenerationCache through the values they hand back to
 * readers. The index tests typically fill an index, take a capture, move on with apply_batch,
 * clear or reset_claimants, and then compare the new state with what the older capture still
 * holds. Stores carry the generation they were computed for, and a late one has to be refused. The
 * claims tests share a fixture with two prebuilt claimant entries, and the last two tests run a
 * second thread that keeps offering results while the generation moves.
 */
#include "zelkra/storage/memtable/memtable_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/memtable_index_test_util.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;
using index_test::claimants_of;
using index_test::FakeCommittedNodes;
using index_test::k1;
using index_test::k2;
using index_test::kLabelNames;
using index_test::node;
using index_test::record;

using Labels = std::set<std::string>;
using Count = MemtableGenerationCache::Count;

// Counts in label order: maps of two different hash keys cannot be compared with ==.
std::map<std::string, uint64_t> sorted_counts(const NodeCounts& counts) {
  return {counts.begin(), counts.end()};
}

// An empty but non-null result, so that a stored entry can be told from a miss, which reads as
// nullptr.
LookupResult some_result() { return std::make_shared<LookupCandidates>(); }

using Side = std::optional<Labels>;

// Label changes given by label names (ids into the list below).
NodeLabelChanges changes_of(std::vector<std::pair<Side, Side>> list) {
  // A label's id is its position here: A is 0, B 1, C 2 and P 3. A name outside the list would
  // turn into 4, an id that names nothing.
  const std::vector<std::string> names = {"A", "B", "C", "P"};
  NodeLabelChanges changes(names);
  auto ids_of = [&](const Side& side) {
    std::vector<uint32_t> ids;
    for (const std::string& name : side.value_or(Labels{})) {
      ids.push_back(
          static_cast<uint32_t>(std::find(names.begin(), names.end(), name) - names.begin()));
    }
    return ids;
  };
  for (const auto& [before, after] : list) {
    const std::vector<uint32_t> b = ids_of(before), a = ids_of(after);
    // nullopt stands for a node that does not exist, an empty id list for one without labels.
    // ids_of returns no ids for both, so the difference is restored here from the original side.
    changes.add(before ? NodeLabelChanges::Side(b) : std::nullopt,
                after ? NodeLabelChanges::Side(a) : std::nullopt);
  }
  return changes;
}

NodeCounts counts_of(std::initializer_list<std::pair<const std::string, uint64_t>> entries) {
  NodeCounts counts;
  for (const auto& [label, n] : entries) counts.emplace(label, n);
  return counts;
}

// The record lists label ids 1, 0, 1 and four properties, while only age, tags and score are asked
// for; what is left is both label names and the one key of age.
TEST(MemtableIndex, NodeClaimantDelta) {
  const std::set<std::string> asked = {"age", "tags", "score"};
  const std::string stored = record({1, 0, 1}, {{"age", Value::i64(1)},
                                                {"name", Value::str("n")},
                                                {"score", Value::f64(std::nan(""))},
                                                {"tags", Value::list({})}});
  auto claims = MemtableIndex::node_claimant_delta(stored, node(1), kLabelNames, &asked);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->labels, (Labels{"A", "B"}));  // repeated ids collapse
  // "name" was not asked for; a list and a NaN have no key.
  EXPECT_EQ(claims->keys, (std::map<std::string, IndexKey>{{"age", k1}}));

  claims = MemtableIndex::node_claimant_delta(stored, node(1), kLabelNames, nullptr);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->labels, (Labels{"A", "B"}));
  EXPECT_TRUE(claims->keys.empty());

  EXPECT_FALSE(MemtableIndex::node_claimant_delta(std::nullopt, node(1), kLabelNames, &asked));

  EXPECT_THROW_MESSAGE(
      MemtableIndex::node_claimant_delta(record({2}, {}), node(1), kLabelNames, &asked),
      core::StorageError,
      "invariant violation: memtable claimant delta for node "
      "00000000-0000-0000-0000-000000000001 references unknown label id 2");
  EXPECT_THROW(MemtableIndex::node_claimant_delta("{", node(1), kLabelNames, &asked),
               core::StorageError);
}

// A Count of true and 0 says that no node has the label, while a default Count says that nothing
// is known. One bad entry rejects the whole set, so the total and the other labels become unknown
// as well.
TEST(MemtableGenerationCache, StoresOnlyConsistentCounts) {
  struct Case {
    const char* name;
    uint64_t total;
    NodeCounts counts;
    Count total_count, a_count, c_count;
  };
  const Case cases[] = {
      {"consistent", 3, counts_of({{"A", 3}, {"B", 1}}), {true, 3}, {true, 3}, {true, 0}},
      {"no labels", 0, {}, {true, 0}, {true, 0}, {true, 0}},
      {"a zero count", 3, counts_of({{"A", 0}}), {}, {}, {}},
      {"a count above the total", 2, counts_of({{"A", 3}}), {}, {}, {}},
  };
  for (const auto& c : cases) {
    MemtableGenerationCache cache;
    // Older valid counts go in first; if a refused store left them in place, A would read 1
    // instead of unknown.
    cache.store_node_counts(5, counts_of({{"A", 1}}));  // replaced either way
    cache.store_node_counts(c.total, c.counts);
    EXPECT_EQ(cache.node_count(std::nullopt), c.total_count) << c.name;
    EXPECT_EQ(cache.node_count("A"), c.a_count) << c.name;
    EXPECT_EQ(cache.node_count("C"), c.c_count) << c.name;
  }
  EXPECT_EQ(MemtableGenerationCache().node_count(std::nullopt), Count{});
}

// Each case applies one batch to total 3, A 2, B 1 and gives the counts that should follow, or
// none when the result cannot be right. Deleting the B node takes B to 0 and its entry goes away,
// since a stored zero is not valid. In the case that ends above the total, A and B both reach 4
// with only 3 nodes. In the one that goes below zero, B runs 1, 0, -1, 0: the final value looks
// fine, yet the step to -1 already drops the counts.
TEST(MemtableIndex, NodeCountsOfTheNextGeneration) {
  struct Case {
    const char* name;
    std::optional<NodeLabelChanges> changes;
    std::optional<std::pair<uint64_t, NodeCounts>> expected;  // none: no counts
  };
  // Counts before every batch: total 3, A 2, B 1.
  const Case cases[] = {
      {"two nodes created with A",
       changes_of({{std::nullopt, Labels{"A"}}, {std::nullopt, Labels{"A"}}}),
       {{5, counts_of({{"A", 4}, {"B", 1}})}}},
      {"a node deleted", changes_of({{Labels{"B"}, std::nullopt}}), {{2, counts_of({{"A", 2}})}}},
      {"a node relabelled A to B",
       changes_of({{Labels{"A"}, Labels{"B"}}}),
       {{3, counts_of({{"A", 1}, {"B", 2}})}}},
      {"an update keeping its labels",
       changes_of({{Labels{"A"}, Labels{"A"}}}),
       {{3, counts_of({{"A", 2}, {"B", 1}})}}},
      {"an unlabelled node created",
       changes_of({{std::nullopt, Labels{}}}),
       {{4, counts_of({{"A", 2}, {"B", 1}})}}},
      {"an empty list carries the counts over",
       changes_of({}),
       {{3, counts_of({{"A", 2}, {"B", 1}})}}},
      {"a deleted node whose label has no entry", changes_of({{Labels{"C"}, std::nullopt}}),
       std::nullopt},
      {"a label count ending above the total",
       changes_of(
           {{Labels{}, Labels{"A", "B"}}, {Labels{}, Labels{"A", "B"}}, {Labels{}, Labels{"B"}}}),
       std::nullopt},
      {"a label taken below zero and given back later in the batch",
       changes_of(
           {{Labels{"B"}, std::nullopt}, {Labels{"B"}, std::nullopt}, {std::nullopt, Labels{"B"}}}),
       std::nullopt},
      {"more deletions than nodes",
       changes_of({{Labels{}, std::nullopt},
                   {Labels{}, std::nullopt},
                   {Labels{}, std::nullopt},
                   {Labels{}, std::nullopt}}),
       std::nullopt},
      {"an absent list drops the counts", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto index = std::make_shared<MemtableIndex>(7);
    index->cache_node_count(7, 3, counts_of({{"A", 2}, {"B", 1}}));
    ASSERT_TRUE(index->has_node_counts());
    index->apply_batch(c.changes, std::nullopt);
    const MemtableIndexCapture after = MemtableIndex::capture(index);
    EXPECT_EQ(after.generation, 8u);
    const auto stored = after.counts->counts();
    ASSERT_EQ(stored != nullptr, c.expected.has_value()) << c.name;
    EXPECT_EQ(index->has_node_counts(), c.expected.has_value()) << c.name;
    if (!stored) continue;
    EXPECT_EQ(stored->total, c.expected->first) << c.name;
    EXPECT_EQ(sorted_counts(stored->counts), sorted_counts(c.expected->second)) << c.name;
  }
}

TEST(MemtableIndex, NoCountsWithoutCountsOfTheCurrentGeneration) {
  auto index = std::make_shared<MemtableIndex>(1);
  // The batch creates one node with A, but with no earlier counts to add to, the total stays
  // unknown rather than becoming 1.
  index->apply_batch(changes_of({{std::nullopt, Labels{"A"}}}), std::nullopt);
  EXPECT_FALSE(index->has_node_counts());
  EXPECT_EQ(MemtableIndex::capture(index).counts->node_count(std::nullopt), Count{});
}

TEST(MemtableIndex, StoresForAGenerationThatMovedOnAreRefused) {
  auto index = std::make_shared<MemtableIndex>(0);
  const MemtableIndexCapture old = MemtableIndex::capture(index);
  index->cache_lookup("P", "age", some_result(), 0);
  index->cached_any_label_lookup("age", some_result(), 0);
  index->cache_node_count(0, 1, counts_of({{"P", 1}}));
  EXPECT_NE(index->cached_lookup("P", "age", 0), nullptr);
  EXPECT_NE(index->any_label_lookup("age", 0), nullptr);
  EXPECT_EQ(old.counts->node_count("P"), (Count{true, 1}));

  index->apply_batch(changes_of({{std::nullopt, Labels{"P"}}}), std::nullopt);
  // The tables are empty for every generation until a read stores again.
  EXPECT_EQ(index->cached_lookup("P", "age", 0), nullptr);
  EXPECT_EQ(index->cached_lookup("P", "age", 1), nullptr);
  EXPECT_EQ(index->any_label_lookup("age", 0), nullptr);

  // A snapshot of generation 0 still offers its results: refused.
  index->cache_lookup("P", "age", some_result(), old.generation);
  index->cached_any_label_lookup("age", some_result(), old.generation);
  // The 9 is chosen to stand out: the batch created one P on top of the stored 1, so 2 is right
  // and a 9 would mean that the late store was taken.
  index->cache_node_count(old.generation, 9, counts_of({{"P", 9}}));
  EXPECT_EQ(index->cached_lookup("P", "age", 0), nullptr);
  EXPECT_EQ(index->any_label_lookup("age", 0), nullptr);
  EXPECT_EQ(MemtableIndex::capture(index).counts->node_count("P"), (Count{true, 2}));
  // The old snapshot keeps the counts of its own generation.
  EXPECT_EQ(old.counts->node_count("P"), (Count{true, 1}));

  index->cache_lookup("P", "age", some_result(), 1);
  EXPECT_NE(index->cached_lookup("P", "age", 1), nullptr);
  EXPECT_EQ(index->cached_lookup("P", "name", 1), nullptr);
  EXPECT_EQ(index->cached_lookup("Q", "age", 1), nullptr);
}

// Starts each test at generation 0 with claimant entries for (A, age) and (B, age). a_age and
// b_age keep the versions built in SetUp, so a test can check by pointer whether a batch shared an
// entry, and by content that the old version did not change.
class MemtableIndexClaims : public ::testing::Test {
 protected:
  // Committed rows: node 1 (A, age 1), node 2 (A, age 2), node 3 (B, age 1).
  void SetUp() override {
    FakeCommittedNodes rows({
        {node(1), {"A"}, {{"age", Value::i64(1)}}},
        {node(2), {"A"}, {{"age", Value::i64(2)}}},
        {node(3), {"B"}, {{"age", Value::i64(1)}}},
    });
    auto claimants = index->claimants();
    a_age = claimants->claims_for({"A", "age"}, rows, index->stats());
    b_age = claimants->claims_for({"B", "age"}, rows, index->stats());
  }
  std::shared_ptr<const ValueClaims> after(const LabelProperty& pair) {
    return index->claimants()->find(pair);
  }

  std::shared_ptr<MemtableIndex> index = std::make_shared<MemtableIndex>(0);
  std::shared_ptr<const ValueClaims> a_age, b_age;
};

TEST_F(MemtableIndexClaims, ApplyBatchMaintainsTheTrackedEntries) {
  // Taking the changes in order, (A, age) starts with node 1 under k1 and node 2 under k2. Node 1
  // moves to k2, node 2 leaves it, and nodes 4 and 5 join k1, which ends with 4 and 5 under k1 and
  // 1 under k2.
  ClaimantDelta delta;
  delta.tracked = {{"A", "age"}, {"B", "age"}};
  delta.entry_count = 4;
  delta.changes[{"A", "age"}] = {
      {k1, node(1), k2},            // node 1 changes its value
      {k2, node(2), std::nullopt},  // node 2 deleted
      {std::nullopt, node(4), k1},  // node 4 created
      {k2, node(5), k1},            // old key not held by node 5: only adds
  };
  delta.changes[{"B", "age"}] = {{k1, node(3), std::nullopt}};  // the only node of k1
  delta.changes[{"C", "age"}] = {{std::nullopt, node(6), k1}};  // no entry: creates nothing
  index->apply_batch(std::nullopt, delta);

  const auto a = after({"A", "age"});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(claimants_of(*a, k1), (std::vector<NodeId>{node(4), node(5)}));
  EXPECT_EQ(claimants_of(*a, k2), std::vector<NodeId>{node(1)});
  const auto b = after({"B", "age"});
  ASSERT_NE(b, nullptr);
  // Losing its last key leaves an empty entry, not a missing one: the map still knows that no node
  // holds a key for the pair, whereas a null result would say that nothing is known.
  EXPECT_EQ(b->key_count(), 0u);
  EXPECT_EQ(after({"C", "age"}), nullptr);
  EXPECT_EQ(index->claimants()->entries().size(), 2u);
  // The versions that snapshots captured are unchanged.
  EXPECT_EQ(claimants_of(*a_age, k1), std::vector<NodeId>{node(1)});
  EXPECT_EQ(claimants_of(*b_age, k1), std::vector<NodeId>{node(3)});
  // For builds, SetUp adds 2 entries and the batch its entry_count of 4. For updates, SetUp adds
  // the claims of 3 nodes and the batch 4 changes for A, 1 for B and 1 for C.
  EXPECT_EQ(index->stats().get(MemtableIndexStats::kClaimantBuilds), 2u + 4u);
  // Every change listed counts, also those of a pair without an entry.
  EXPECT_EQ(index->stats().get(MemtableIndexStats::kClaimantUpdates), 3u + 6u);
}

TEST_F(MemtableIndexClaims, UntrackedEntriesAreDroppedAndUnchangedOnesShared) {
  ClaimantDelta delta;
  delta.tracked = {{"A", "age"}};  // {B, age} was added after the commit read the map
  // A delta speaks only for the pairs it tracked, so (B, age) has to go: its claims might miss
  // writes of this batch. (A, age) has no changes and keeps the very same object.
  index->apply_batch(std::nullopt, delta);
  EXPECT_EQ(after({"A", "age"}), a_age);
  EXPECT_EQ(after({"B", "age"}), nullptr);
}

TEST_F(MemtableIndexClaims, WithoutADeltaTheMapIsEmptied) {
  const auto before = MemtableIndex::capture(index);
  index->apply_batch(changes_of({}), std::nullopt);
  EXPECT_TRUE(index->claimants()->empty());
  EXPECT_EQ(before.claimants->find({"A", "age"}), a_age);
}

TEST_F(MemtableIndexClaims, ClearAndFlushReset) {
  index->cache_node_count(0, 3, counts_of({{"A", 2}, {"B", 1}}));
  index->cache_lookup("A", "age", some_result(), 0);
  const auto before = MemtableIndex::capture(index);

  // The generation stays at 0 here, which is why the cached lookup and the counts object remain
  // valid.
  index->reset_claimants();  // flush: only the claimant map goes
  auto now = MemtableIndex::capture(index);
  EXPECT_EQ(now.generation, 0u);
  EXPECT_TRUE(now.claimants->empty());
  EXPECT_NE(index->cached_lookup("A", "age", 0), nullptr);
  EXPECT_EQ(now.counts, before.counts);
  EXPECT_EQ(before.claimants->find({"A", "age"}), a_age);

  index->clear();  // schema change: new generation, empty caches, the same counts object
  now = MemtableIndex::capture(index);
  EXPECT_EQ(now.generation, 1u);
  // Compared by pointer: clear moves the generation but hands the counts object over, unlike
  // apply_batch, which installs a new one.
  EXPECT_EQ(now.counts, before.counts);
  EXPECT_EQ(now.counts->node_count("A"), (Count{true, 2}));
  EXPECT_TRUE(now.claimants->empty());
  EXPECT_EQ(index->cached_lookup("A", "age", 0), nullptr);
}

TEST(MemtableIndex, CaptureReusesTheObjectsOfItsGeneration) {
  auto index = std::make_shared<MemtableIndex>(4);
  const auto a = MemtableIndex::capture(index);
  const auto b = MemtableIndex::capture(index);
  EXPECT_EQ(a.generation, 4u);
  EXPECT_EQ(a.index, index);
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.claimants, b.claimants);

  // A read on an old snapshot may still add to the map it captured; newer ones never see it.
  index->apply_batch(std::nullopt, std::nullopt);
  FakeCommittedNodes rows({{node(1), {"A"}, {{"age", Value::i64(1)}}}});
  // The capture pins the map of generation 4. The entry built here lands in that map and not in
  // the one installed by the batch, which could otherwise serve rows of an older state.
  a.claimants->claims_for({"A", "age"}, rows, index->stats());
  const auto c = MemtableIndex::capture(index);
  EXPECT_EQ(c.generation, 5u);
  EXPECT_NE(c.counts, a.counts);
  EXPECT_EQ(c.claimants->find({"A", "age"}), nullptr);
}

// Label members grow with each batch that reports them, are held by every capture as they were
// then, become unknown after a batch without them and are emptied by a flush.
TEST(MemtableIndex, LabelMembersFollowTheBatches) {
  auto index = std::make_shared<MemtableIndex>(1);
  EXPECT_EQ(MemtableIndex::capture(index).label_members, nullptr);  // the memtable is not known
  // An empty, non-null set states that the memtable is known to have no members, which gives later
  // batches a base to add to.
  index->set_label_members(std::make_shared<const MemtableLabelMembers>());
  const auto members_of = [](const MemtableIndexCapture& c, uint32_t label) {
    std::vector<NodeId> out;
    if (const NodeIdSet* set = c.label_members->of(label)) out.assign(set->begin(), set->end());
    return out;
  };
  const auto empty = MemtableIndex::capture(index);
  ASSERT_NE(empty.label_members, nullptr);
  EXPECT_TRUE(members_of(empty, 0).empty());

  using Added = MemtableLabelMembers::Added;
  index->apply_batch(std::nullopt, std::nullopt,
                     std::vector<Added>{{node(2), {0, 1}}, {node(1), {0}}, {node(3), {}}});
  const auto first = MemtableIndex::capture(index);
  index->apply_batch(std::nullopt, std::nullopt,
                     std::vector<Added>{{node(4), {1}}, {node(1), {3}}});
  const auto second = MemtableIndex::capture(index);
  EXPECT_EQ(members_of(first, 0), (std::vector<NodeId>{node(1), node(2)}));
  EXPECT_EQ(members_of(first, 1), (std::vector<NodeId>{node(2)}));
  EXPECT_TRUE(members_of(first, 3).empty());
  // Add-only: node 1 keeps label 0 after a write that dropped it.
  EXPECT_EQ(members_of(second, 0), (std::vector<NodeId>{node(1), node(2)}));
  EXPECT_EQ(members_of(second, 1), (std::vector<NodeId>{node(2), node(4)}));
  EXPECT_EQ(members_of(second, 3), (std::vector<NodeId>{node(1)}));
  EXPECT_TRUE(members_of(empty, 0).empty());

  // A batch without a member list leaves the sets unknown. Adding node 5 next must not revive
  // them, since a set with node 5 alone would hide the nodes added before.
  index->apply_batch(std::nullopt, std::nullopt);
  EXPECT_EQ(MemtableIndex::capture(index).label_members, nullptr);
  index->apply_batch(std::nullopt, std::nullopt, std::vector<Added>{{node(5), {0}}});
  EXPECT_EQ(MemtableIndex::capture(index).label_members, nullptr);  // unknown until a flush
  // The flush starts again from a known empty set, so the next batch yields node 5 and none of the
  // earlier nodes.
  index->reset_claimants();
  index->apply_batch(std::nullopt, std::nullopt, std::vector<Added>{{node(5), {0}}});
  EXPECT_EQ(members_of(MemtableIndex::capture(index), 0), (std::vector<NodeId>{node(5)}));
}

// The generation moves before any cache is emptied, and a store that was computed for the old
// generation is refused whenever it arrives during the bump.
TEST(MemtableIndex, GenerationBumpEmptiesCachesInOrderAndRefusesOldStores) {
  using Step = MemtableIndex::Step;
  for (bool schema_change : {false, true}) {
    auto index = std::make_shared<MemtableIndex>(0);
    index->cache_lookup("P", "age", some_result(), 0);
    index->cached_any_label_lookup("age", some_result(), 0);

    // Another thread offers generation-0 results after each step, while apply_batch waits.
    std::mutex m;
    std::condition_variable cv;
    std::optional<Step> offered;
    bool done = false;
    bool stop = false;
    // The two threads hand over through offered and done under m: the observer sets offered and
    // waits, the reader stores and sets done. The reader also resets offered, or it would run
    // again without a new step.
    std::thread reader([&] {
      std::unique_lock guard(m);
      for (;;) {
        cv.wait(guard, [&] { return offered.has_value() || stop; });
        if (stop) return;
        index->cache_lookup("P", "age", some_result(), 0);
        index->cached_any_label_lookup("age", some_result(), 0);
        index->cache_node_count(0, 1, counts_of({{"P", 1}}));
        offered.reset();
        done = true;
        cv.notify_all();
      }
    });
    std::vector<Step> steps;
    // Runs inside apply_batch or clear and blocks it until the reader has made its three stores.
    // That works only if the index holds no lock those stores need while it reports a step;
    // otherwise both threads would wait forever.
    index->set_step_observer([&](Step step) {
      steps.push_back(step);
      std::unique_lock guard(m);
      offered = step;
      done = false;
      cv.notify_all();
      cv.wait(guard, [&] { return done; });
    });
    if (schema_change) {
      index->clear();
    } else {
      index->apply_batch(changes_of({}), std::nullopt);
    }
    {
      std::lock_guard guard(m);
      stop = true;
      cv.notify_all();
    }
    reader.join();

    EXPECT_EQ(steps, (std::vector<Step>{Step::GenerationMoved, Step::LookupCacheEmptied,
                                        Step::ClaimantsSwapped, Step::AnyLabelCacheEmptied,
                                        Step::CountsInstalled}));
    EXPECT_EQ(index->generation(), 1u);
    EXPECT_EQ(index->cached_lookup("P", "age", 0), nullptr);
    EXPECT_EQ(index->any_label_lookup("age", 0), nullptr);
    // The observer holds references to locals of this loop body, so it is detached while they
    // still exist.
    index->set_step_observer(nullptr);
    // No counts were stored before the bump, so a known value for P could only come from a late
    // offer.
    EXPECT_EQ(MemtableIndex::capture(index).counts->node_count("P"), Count{});
  }
}

// Without any hook: a reader storing results of the generation it captured races a stream of
// commits; once a commit has returned, nothing of an older generation is left in the caches.
TEST(MemtableIndex, ConcurrentStoresOfOlderGenerationsNeverSurviveACommit) {
  auto index = std::make_shared<MemtableIndex>(0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // The committing thread may move on between this capture and the stores, so g can already be
      // old when it is used; that is the race under test.
      const uint64_t g = MemtableIndex::capture(index).generation;
      index->cache_lookup("P", "age", some_result(), g);
      index->cached_any_label_lookup("age", some_result(), g);
      index->cache_node_count(g, 1, counts_of({{"P", 1}}));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const uint64_t before = index->generation();
    index->apply_batch(std::nullopt, std::nullopt);
    // Checked with the reader still running: a result for the old generation must be gone, and one
    // that arrives after apply_batch has returned must be refused too.
    ASSERT_EQ(index->cached_lookup("P", "age", before), nullptr) << i;
    ASSERT_EQ(index->any_label_lookup("age", before), nullptr) << i;
  }
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace zelkra::storage
