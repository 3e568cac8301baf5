#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "zelkra/ann/graph_body_test_writer.h"
#include "zelkra/ann/vector_graph_index.h"
#include "zelkra/core/value/quantize.h"

namespace zelkra::ann {
namespace {

using testing::GraphBodyFields;
using testing::test_node_id;
using testing::write_graph_body;
using Points = std::vector<std::vector<float>>;

float cosine_between(const std::vector<float>& a, const std::vector<float>& b) {
  return space::cosine_distance(a, b);
}

// An f32 table over `points` whose graph links each point to its nearest under the navigation
// distance of `metric` (for "dot-mips", the cosine of the extended vectors), plus random links.
VectorGraphIndex graph_table(const Points& points, const std::string& metric, size_t nearest,
                             FilterPostings filters = {}) {
  GraphBodyFields fields;
  fields.dim = static_cast<uint32_t>(points.front().size());
  fields.metric = metric;
  fields.vectors = points;
  for (uint32_t i = 0; i < points.size(); ++i) fields.ids.push_back(test_node_id(i));
  fields.adjacency = testing::metric_neighbour_graph(points, metric, nearest, 4, 1);
  fields.filters = std::move(filters);
  return VectorGraphIndex::decode(write_graph_body(fields));
}

// The k best ordinals by the exact score, in the hit order of the metric.
std::vector<VectorHit> exact_top(const VectorGraphIndex& index, const Points& points,
                                 const std::vector<float>& q, size_t k,
                                 const std::vector<bool>* allowed = nullptr) {
  std::vector<VectorHit> all;
  for (uint32_t i = 0; i < points.size(); ++i) {
    if (allowed != nullptr && !(*allowed)[i]) continue;
    all.push_back({index.node_ids()[i], vector_metric_score(index.metric(), points[i], q)});
  }
  sort_vector_hits_for_metric(all, index.metric());
  if (all.size() > k) all.resize(k);
  return all;
}

double recall(const std::vector<VectorHit>& found, const std::vector<VectorHit>& exact) {
  size_t hit = 0;
  for (const VectorHit& e : exact) {
    hit += std::count_if(found.begin(), found.end(),
                         [&](const VectorHit& f) { return f.node == e.node; });
  }
  return static_cast<double>(hit) / static_cast<double>(exact.size());
}

TEST(VectorGraphSearch, RecallAtTenOnTwoThousandPoints) {
  const Points points = testing::random_points(2000, 24, 21);
  for (const char* metric : {"euclidean", "cosine"}) {
    const VectorGraphIndex index = graph_table(points, metric, 12);
    double total = 0;
    const Points queries = testing::random_points(50, 24, 99);
    for (const auto& q : queries) {
      const std::vector<VectorHit> found = index.search(q, 10, 100);
      ASSERT_EQ(found.size(), 10u);
      total += recall(found, exact_top(index, points, q, 10));
    }
    EXPECT_GE(total / 50, 0.95) << metric;
  }
  // Int8 rows quantised from the same points navigate and score by the int8 cosine; against the
  // exact cosine neighbours of the f32 points.
  GraphBodyFields fields;
  fields.dim = 24;
  fields.int8 = true;
  for (uint32_t i = 0; i < points.size(); ++i) {
    const core::VecI8 q = core::quantize_i8(points[i]);
    fields.ids.push_back(test_node_id(i));
    fields.codes.push_back(q.codes);
    fields.scales.push_back(q.scale);
  }
  fields.adjacency = testing::neighbour_graph(points, 12, 4, 1, cosine_between);
  const VectorGraphIndex int8 = VectorGraphIndex::decode(write_graph_body(fields));
  double total = 0;
  for (const auto& q : testing::random_points(50, 24, 99)) {
    total += recall(int8.search(q, 10, 100), exact_top(int8, points, q, 10));
  }
  EXPECT_GE(total / 50, 0.95) << "int8";
}

// "dot-mips" navigates by the cosine of extended vectors and ranks by the plain inner product
// over dim components; with a beam over the whole corpus it finds the exact inner-product order.
TEST(VectorGraphSearch, DotMipsRanksByInnerProduct) {
  Points points = testing::random_points(400, 8, 5);
  std::mt19937 rng(6);
  for (auto& p : points) {
    const float stretch = 0.2f + static_cast<float>(rng() % 100) / 20.0f;  // norms differ
    for (float& x : p) x *= stretch;
  }
  const VectorGraphIndex index = graph_table(points, "dot-mips", 10);
  for (const auto& q : testing::random_points(10, 8, 77)) {
    const std::vector<VectorHit> found = index.search(q, 10, 400);
    EXPECT_EQ(found, exact_top(index, points, q, 10));
    for (size_t i = 1; i < found.size(); ++i) EXPECT_GE(found[i - 1].score, found[i].score);
  }
}

TEST(VectorGraphSearch, ScoresAndDegenerateQueries) {
  const Points points = {{1, 0}, {0, 1}, {1, 1}, {-1, 0}};
  const VectorGraphIndex cosine = graph_table(points, "cosine", 3);
  const std::vector<float> q = {1, 0.5f};
  EXPECT_TRUE(cosine.search(q, 0, 10).empty());
  EXPECT_TRUE(cosine.search(std::vector<float>{1, 0, 0}, 3, 10).empty());
  const std::vector<VectorHit> hits = cosine.search(q, 9, 1);  // k past n: n hits
  ASSERT_EQ(hits.size(), 4u);
  // Scores are the exact cosine rounded to f32, best first.
  EXPECT_EQ(hits[0].node, test_node_id(2));
  EXPECT_EQ(std::bit_cast<uint32_t>(hits[0].score),
            std::bit_cast<uint32_t>(static_cast<float>(1.5 / (std::sqrt(2.0) * std::sqrt(1.25)))));
  EXPECT_EQ(hits[3].node, test_node_id(3));

  const VectorGraphIndex euclidean = graph_table(points, "euclidean", 3);
  const std::vector<VectorHit> near = euclidean.search(q, 2, 4);
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0].node, test_node_id(0));  // distance 0.5, nearest first
  EXPECT_FLOAT_EQ(near[0].score, 0.5f);

  // Int8 rows: the score is 1 minus the int8 cosine distance, never recomputed.
  GraphBodyFields fields;
  fields.dim = 2;
  fields.ids = {test_node_id(0), test_node_id(1)};
  fields.int8 = true;
  fields.codes = {{127, 0}, {50, 100}};
  fields.scales = {0.5f, 0.25f};
  fields.adjacency = {{1}, {0}};
  const VectorGraphIndex int8 = VectorGraphIndex::decode(write_graph_body(fields));
  const std::vector<VectorHit> coded = int8.search(q, 2, 2);
  ASSERT_EQ(coded.size(), 2u);
  for (const VectorHit& h : coded) {
    const size_t o = h.node == test_node_id(0) ? 0 : 1;
    EXPECT_EQ(h.score, 1.0f - space::cosine_distance_int8(q, fields.codes[o], fields.scales[o]));
  }

  GraphBodyFields empty;
  empty.dim = 2;
  EXPECT_TRUE(VectorGraphIndex::decode(write_graph_body(empty)).search(q, 3, 3).empty());
}

// Random postings and terms: the allowed count equals a brute-force evaluation of the terms, and
// with a beam over the whole corpus the hits are the exact best among the allowed nodes.
TEST(VectorGraphSearch, FilteredSearchAgreesWithBruteForce) {
  const uint32_t n = 300;
  const Points points = testing::random_points(n, 6, 8);
  std::mt19937 rng(12);
  const std::vector<std::string> keys = {"b:0", "b:1", "s:red", "s:blue"};
  std::vector<std::vector<std::vector<bool>>> truth(3);  // property -> key -> ordinal
  FilterPostings filters;
  for (int p = 0; p < 3; ++p) {
    for (size_t k = 0; k < keys.size(); ++k) {
      std::vector<bool> members(n);
      FilterPosting posting;
      posting.kind = rng() % 2 == 0 ? FilterPosting::Kind::Sparse : FilterPosting::Kind::Dense;
      if (posting.kind == FilterPosting::Kind::Dense) posting.words.resize((n + 63) / 64 - (k % 2));
      for (uint32_t o = 0; o < n; ++o) {
        if (rng() % 3 != 0) continue;
        if (posting.kind == FilterPosting::Kind::Sparse) {
          posting.ordinals.push_back(o);
        } else if (o / 64 < posting.words.size()) {
          posting.words[o / 64] |= uint64_t{1} << (o % 64);
        } else {
          continue;  // a short dense posting covers only its words
        }
        members[o] = true;
      }
      truth[p].push_back(members);
      filters["p" + std::to_string(p)][keys[k]] = posting;
    }
  }
  const VectorGraphIndex index = graph_table(points, "cosine", 8, filters);
  const std::vector<core::Value> values = {core::Value::boolean(false), core::Value::boolean(true),
                                           core::Value::str("red"), core::Value::str("blue")};
  for (int trial = 0; trial < 100; ++trial) {
    std::vector<NativeFilterTerm> terms;
    std::vector<bool> allowed(n, true);
    const size_t term_count = 1 + rng() % 3;
    for (size_t t = 0; t < term_count; ++t) {
      const int p = static_cast<int>(rng() % 3);
      NativeFilterTerm term{"p" + std::to_string(p), {}};
      std::vector<bool> either(n, false);
      for (size_t k = 0; k < keys.size(); ++k) {
        if (rng() % 2 != 0) continue;
        term.values.push_back(values[k]);
        for (uint32_t o = 0; o < n; ++o) either[o] = either[o] || truth[p][k][o];
      }
      for (uint32_t o = 0; o < n; ++o) allowed[o] = allowed[o] && either[o];
      terms.push_back(term);
    }
    const uint64_t want_count =
        static_cast<uint64_t>(std::count(allowed.begin(), allowed.end(), true));
    const std::vector<float> q = testing::random_points(1, 6, 500 + trial)[0];
    const std::optional<FilteredVectorHits> got = index.filtered_search(q, 7, n, terms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->allowed_count, want_count) << trial;
    EXPECT_EQ(got->hits, exact_top(index, points, q, 7, &allowed)) << trial;
  }
}

TEST(VectorGraphSearch, FilterTermCases) {
  const Points points = {{1, 0}, {0, 1}, {1, 1}, {-1, 0}, {0, -1}};
  FilterPostings filters;
  filters["flag"]["b:1"] = FilterPosting{FilterPosting::Kind::Sparse, {0, 2}, {}};
  filters["flag"]["b:0"] = FilterPosting{FilterPosting::Kind::Dense, {}, {0b11010}};
  filters["color"]["s:red"] = FilterPosting{FilterPosting::Kind::Sparse, {1, 2, 3}, {}};
  filters["color"]["i:1"] = FilterPosting{FilterPosting::Kind::Sparse, {4}, {}};
  const VectorGraphIndex index = graph_table(points, "cosine", 4, filters);
  const std::vector<float> q = {1, 0};
  using V = core::Value;
  struct Case {
    const char* name;
    std::vector<NativeFilterTerm> terms;
    std::optional<uint64_t> allowed;  // none: nothing evaluated
    std::vector<uint32_t> hits;
  };
  const Case cases[] = {
      {"no terms", {}, std::nullopt, {}},
      {"unknown property", {{"size", {V::str("red")}}}, std::nullopt, {}},
      {"one numeric value", {{"color", {V::i64(1)}}}, std::nullopt, {}},
      {"keyless value among others", {{"flag", {V::boolean(true), V::f64(1)}}}, std::nullopt, {}},
      {"empty value list", {{"flag", {}}}, 0, {}},
      {"true or false",
       {{"flag", {V::boolean(true), V::boolean(false)}}},
       5,
       {0, 2, 4, 1, 3}},  // 4 and 1 tie: NodeId order
      {"true and red", {{"flag", {V::boolean(true)}}, {"color", {V::str("red")}}}, 1, {2}},
      {"missing key adds nothing", {{"color", {V::str("blue"), V::str("red")}}}, 3, {2, 1, 3}},
      {"ignored term then an evaluated one",
       {{"size", {V::str("x")}}, {"flag", {V::boolean(true)}}},
       2,
       {0, 2}},
      {"nothing left stops the terms",
       {{"color", {V::str("blue")}}, {"flag", {V::boolean(true)}}},
       0,
       {}},
  };
  for (const Case& c : cases) {
    const std::optional<FilteredVectorHits> got = index.filtered_search(q, 5, 5, c.terms);
    ASSERT_EQ(got.has_value(), c.allowed.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->allowed_count, *c.allowed) << c.name;
    std::vector<core::NodeId> want;
    for (const uint32_t o : c.hits) want.push_back(test_node_id(o));
    std::vector<core::NodeId> nodes;
    for (const VectorHit& h : got->hits) nodes.push_back(h.node);
    EXPECT_EQ(nodes, want) << c.name;
  }
  // Early exits of the search still report the allowed count.
  const std::vector<NativeFilterTerm> red = {{"color", {V::str("red")}}};
  EXPECT_EQ(index.filtered_search(q, 0, 5, red)->allowed_count, 3u);
  EXPECT_TRUE(index.filtered_search(std::vector<float>{1}, 3, 5, red)->hits.empty());
  EXPECT_EQ(index.filtered_search(std::vector<float>{1}, 3, 5, red)->allowed_count, 3u);
  // A table without postings evaluates nothing.
  EXPECT_FALSE(graph_table(points, "cosine", 4).filtered_search(q, 3, 5, red).has_value());
}

// The search by an allowed node set filters after navigation: with a full beam it is the exact
// best among the allowed nodes; an empty set gives nothing.
TEST(VectorGraphSearch, AllowedNodeSet) {
  const Points points = testing::random_points(200, 5, 31);
  const VectorGraphIndex index = graph_table(points, "euclidean", 8);
  std::vector<bool> allowed(points.size());
  std::set<core::NodeId> ids;
  for (uint32_t o = 0; o < points.size(); o += 3) {
    allowed[o] = true;
    ids.insert(test_node_id(o));
  }
  for (const auto& q : testing::random_points(5, 5, 32)) {
    EXPECT_EQ(index.filtered_search(q, 6, points.size(), ids),
              exact_top(index, points, q, 6, &allowed));
    // A narrow beam only sees its own candidates: fewer hits, all allowed.
    for (const VectorHit& h : index.filtered_search(q, 6, 6, ids))
      EXPECT_TRUE(ids.contains(h.node));
  }
  EXPECT_TRUE(index.filtered_search(points[0], 6, 50, std::set<core::NodeId>{}).empty());
}

}  // namespace
}  // namespace zelkra::ann
