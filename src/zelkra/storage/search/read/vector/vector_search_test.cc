#include "zelkra/storage/search/read/vector/vector_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/search/read/vector/vector_segment_read.h"
#include "zelkra/storage/testing/vector_index_store.h"

namespace zelkra::storage::vector_read {
namespace {

using catalog::VectorMetric;
using core::NodeId;
using testing::VectorIndexStore;
using testing::VectorRow;
using Outcome = SearchVectorOutcome;

// Tags of increasing selectivity: every node has tag "all", one in two "half", one in ten
// "tenth", one in a hundred "hundredth" (the most specific one wins).
std::string tag_of(uint64_t n) {
  if (n % 100 == 0) return "hundredth";
  if (n % 10 == 0) return "tenth";
  if (n % 2 == 0) return "half";
  return "all";
}

VectorRow row_of(const VectorIndexStore& s, std::mt19937& rng, uint64_t n) {
  return {s.random_vector(rng), n % 3 == 0, tag_of(n)};
}

// Writes nodes [0, base), then two rounds of updates, deletions and new nodes, each flushed
// into its own delta, then one more round left unflushed. With `v5_base` the first nodes are
// flushed before the index exists and become its adopted v5 base.
void fill(VectorIndexStore& s, uint64_t base, bool v5_base, uint32_t seed) {
  std::mt19937 rng(seed);
  if (!v5_base) s.declare_index();
  for (uint64_t n = 0; n < base; ++n) s.put(n, row_of(s, rng, n));
  s.commit();
  s.flush();
  if (v5_base) s.adopt_v5_base();
  uint64_t next = base;
  for (int round = 0; round < 3; ++round) {
    for (uint64_t i = 0; i < base / 10; ++i) {
      const uint64_t n = rng() % next;
      s.put(n, row_of(s, rng, n));  // an update (or a revival)
    }
    for (uint64_t i = 0; i < base / 20; ++i) {
      const uint64_t n = rng() % next;
      if (s.live().contains(storage::test_node_id(n))) s.remove(n);
    }
    for (uint64_t i = 0; i < base / 10; ++i, ++next) s.put(next, row_of(s, rng, next));
    s.commit();
    if (round < 2) s.flush();
  }
}

// The live rows as of the last flush: the unflushed round is not in the index's segments.
std::map<NodeId, VectorRow> flushed_rows(VectorIndexStore& s) {
  auto snapshot = s.session().snapshot();
  std::map<NodeId, VectorRow> out;
  std::vector<NodeId> ids;
  for (uint64_t n = 0; n < 2000; ++n) ids.push_back(storage::test_node_id(n));
  auto found = Snapshot(snapshot->state().shared_manifest(), std::make_shared<const MemtableMap>(),
                        snapshot->state().store(), SnapshotCacheBudgets{})
                   .nodes()
                   .batch_lookup("Doc", ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!found[i]) continue;
    const auto& p = found[i]->properties;
    out[ids[i]] = {*p.at("vec").get_if<std::vector<float>>(), *p.at("flag").get_if<bool>(),
                   *p.at("tag").get_if<std::string>()};
  }
  return out;
}

bool passes(const VectorRow& row, const SearchVectorRequest& request) {
  for (const auto& [property, values] : request.native_filter_terms) {
    const bool any = std::any_of(values.begin(), values.end(), [&](const core::Value& v) {
      const bool* b = v.get_if<bool>();
      const std::string* t = v.get_if<std::string>();
      return property == "flag" ? b && *b == row.flag : t && *t == row.tag;
    });
    if (!any) return false;
  }
  return true;
}

// The exact best k of the rows passing the request's terms, best first.
std::vector<std::pair<NodeId, double>> exact_top(const std::map<NodeId, VectorRow>& rows,
                                                 VectorMetric metric,
                                                 const SearchVectorRequest& request) {
  std::vector<std::pair<NodeId, double>> all;
  for (const auto& [id, row] : rows) {
    if (passes(row, request)) {
      all.emplace_back(id, testing::exact_vector_score(metric, row.vec, request.query));
    }
  }
  const bool higher = metric != VectorMetric::Euclidean;
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return higher ? a.second > b.second : a.second < b.second;
    return a.first < b.first;
  });
  if (all.size() > request.k) all.resize(request.k);
  return all;
}

struct StoreCase {
  const char* name;
  bool v5_base;
  VectorMetric metric;
};

class VectorSearchOverStores : public ::testing::TestWithParam<StoreCase> {};

// Random data in a base or first delta, two more deltas and unflushed writes: every answer
// holds each node once, with the score of its newest flushed vector, never a deleted node,
// recalls at least 0.95 of the exact top 10, and equals it when it claims completeness.
TEST_P(VectorSearchOverStores, AnswersFromTheNewestVersionsWithHighRecall) {
  const StoreCase& c = GetParam();
  VectorIndexStore s(12, c.metric);
  fill(s, 600, c.v5_base, 7);
  const auto rows = flushed_rows(s);
  const auto snapshot = s.snapshot();
  const catalog::SearchLsmState& state = snapshot->state().manifest().search_lsm.at(0);
  ASSERT_EQ(state.segments.size(), 3u);
  EXPECT_EQ(state.segments[0].format == catalog::SearchSegmentFormat::VectorV5Base, c.v5_base);

  const std::vector<std::vector<std::pair<std::string, std::vector<core::Value>>>> filters = {
      {},
      {{"flag", {core::Value::boolean(true)}}},
      {{"tag", {core::Value::str("hundredth")}}},
      {{"tag", {core::Value::str("tenth"), core::Value::str("hundredth")}}},
      {{"tag", {core::Value::str("half")}}, {"flag", {core::Value::boolean(false)}}},
  };
  std::mt19937 rng(99);
  for (const auto& terms : filters) {
    size_t found = 0, wanted = 0;
    for (int q = 0; q < 20; ++q) {
      // A breadth of 512 starts the base at 8 of its pages.
      SearchVectorRequest request{"emb", s.random_vector(rng), terms, 10, 512};
      const Outcome outcome = vector_search(*snapshot, request);
      const auto* hits = std::get_if<Outcome::Hits>(&outcome.variant);
      ASSERT_NE(hits, nullptr) << c.name << " terms " << terms.size();
      EXPECT_EQ(hits->live, rows.size());
      std::set<NodeId> seen;
      for (const VectorSearchHit& h : hits->hits) {
        EXPECT_TRUE(seen.insert(h.node).second) << "a node twice";
        const auto row = rows.find(h.node);
        ASSERT_NE(row, rows.end()) << "a deleted node";
        EXPECT_TRUE(passes(row->second, request));
        EXPECT_NEAR(h.score, testing::exact_vector_score(c.metric, row->second.vec, request.query),
                    1e-4);
      }
      const auto exact = exact_top(rows, c.metric, request);
      if (hits->eligible != kEligibleUnknown) {
        ASSERT_EQ(hits->hits.size(), exact.size());
        for (size_t i = 0; i < exact.size(); ++i) EXPECT_EQ(hits->hits[i].node, exact[i].first);
      }
      for (const auto& [id, score] : exact) found += seen.contains(id);
      wanted += exact.size();
    }
    EXPECT_GE(static_cast<double>(found), 0.95 * static_cast<double>(wanted))
        << c.name << " with " << terms.size() << " terms";
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, VectorSearchOverStores,
                         ::testing::Values(StoreCase{"deltas_cosine", false, VectorMetric::Cosine},
                                           StoreCase{"deltas_euclidean", false,
                                                     VectorMetric::Euclidean},
                                           StoreCase{"base_cosine", true, VectorMetric::Cosine},
                                           StoreCase{"base_dot", true, VectorMetric::Dot}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VectorSearch, ReportsIndexesItCannotServe) {
  VectorIndexStore s(4);
  s.declare_index();
  std::mt19937 rng(3);
  for (uint64_t n = 0; n < 50; ++n) s.put(n, row_of(s, rng, n));
  s.commit();
  s.flush();
  const auto snapshot = s.snapshot();
  const std::vector<float> q{1, 0, 0, 0};
  // No index of that name: no Search-LSM state either.
  EXPECT_TRUE(std::holds_alternative<Outcome::NotSearchLsm>(
                  vector_search(*snapshot, {"other", q, {}, 5, 64}).variant) ||
              std::holds_alternative<Outcome::Unavailable>(
                  vector_search(*snapshot, {"other", q, {}, 5, 64}).variant));
  // A property the segments do not index as a native filter, and a value without filter form.
  EXPECT_TRUE(std::holds_alternative<Outcome::NativeFilterUnusable>(
      vector_search(*snapshot, {"emb", q, {{"vec", {core::Value::boolean(true)}}}, 5, 64})
          .variant));
  EXPECT_TRUE(std::holds_alternative<Outcome::NativeFilterUnusable>(
      vector_search(*snapshot, {"emb", q, {{"tag", {core::Value::null()}}}, 5, 64}).variant));
  // k = 0 answers no hits with every count known.
  const Outcome none = vector_search(*snapshot, {"emb", q, {}, 0, 64});
  ASSERT_TRUE(std::holds_alternative<Outcome::Hits>(none.variant));
  EXPECT_EQ(std::get<Outcome::Hits>(none.variant).eligible, 0u);
  EXPECT_EQ(std::get<Outcome::Hits>(none.variant).live, 50u);
  // k above the live count: every live row, complete.
  const Outcome all = vector_search(*snapshot, {"emb", q, {}, 80, 64});
  ASSERT_TRUE(std::holds_alternative<Outcome::Hits>(all.variant));
  EXPECT_EQ(std::get<Outcome::Hits>(all.variant).hits.size(), 50u);
  EXPECT_EQ(std::get<Outcome::Hits>(all.variant).eligible, 50u);
}

// The base of the index read through the search-index cache: the second read is the cached
// segment; a base heavier than the cache's budget is refused (counted), served uncached, and
// the search still answers.
TEST(VectorSegmentRead, CachesTheBaseAndServesOneTooHeavyUncached) {
  VectorIndexStore s(8);
  fill(s, 300, true, 11);
  const auto snapshot = s.snapshot();
  const catalog::SearchLsmState& state = snapshot->state().manifest().search_lsm.at(0);
  const catalog::SstDescriptor* base = nullptr;
  for (const auto& d : snapshot->state().manifest().ssts) {
    if (d.id == state.segments[0].sst_id) base = &d;
  }
  ASSERT_NE(base, nullptr);
  for (const uint64_t budget : {uint64_t{1} << 24, uint64_t{256}}) {
    StorageCacheBudgets budgets;
    budgets.registry = 1 << 20;
    budgets.search_segments = budget;
    const auto caches = StorageCaches::create(budgets);
    SnapshotSetup::state(*snapshot).attach_storage_caches(caches);
    const auto refusals = [&] {
      return caches->counters().at(StorageCacheCounters::kVectorRefusals);
    };
    const auto first = read_vector_segment(*snapshot, *base);
    const auto second = read_vector_segment(*snapshot, *base);
    ASSERT_TRUE(first && second && first->v5() && second->v5());
    if (budget > 256) {
      EXPECT_EQ(first->v5()->get(), second->v5()->get()) << "served from the cache";
      EXPECT_EQ(refusals(), 0u);
    } else {
      EXPECT_NE(first->v5()->get(), second->v5()->get()) << "read again";
      EXPECT_EQ(refusals(), 2u);
    }
    std::mt19937 rng(5);
    const Outcome outcome = vector_search(*snapshot, {"emb", s.random_vector(rng), {}, 10, 64});
    ASSERT_TRUE(std::holds_alternative<Outcome::Hits>(outcome.variant));
    EXPECT_EQ(std::get<Outcome::Hits>(outcome.variant).hits.size(), 10u);
  }
  // A descriptor without vector statistics, and an object of another size, read as none.
  catalog::SstDescriptor other = *base;
  other.kind_specific.variant = catalog::TextIndexStats{};
  EXPECT_FALSE(read_vector_segment(*snapshot, other).has_value());
  other = *base;
  other.size_bytes += 1;
  SnapshotSetup::state(*snapshot).attach_storage_caches(nullptr);
  EXPECT_FALSE(read_vector_segment(*snapshot, other).has_value());
}

}  // namespace
}  // namespace zelkra::storage::vector_read
