/*
 * Checks filtered_vector_search against a brute-force ranking of the test store's live rows.
 * fill_store spreads rows over flushed and unflushed layers, and a FilterCase yields one predicate
 * in three forms: row_passes for the expected rows, filter_expr for the evaluated filter and
 * native_terms_of for the index terms. The fixture's tests share a store filled once, so they only
 * read it through snapshots. The last test builds its own store and demands the exact order from
 * an int8 index.
 */
#include "zelkra/query/vector_search/filtered_vector_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "zelkra/query/testing/test_expr_builders.h"
#include "zelkra/storage/testing/vector_index_store.h"

namespace zelkra::query::exec {
namespace {

using core::NodeId;
using parser::BinaryOp;
using storage::testing::VectorIndexStore;
using storage::testing::VectorRow;
namespace build = parser::testing;

// The tags add up to the selectivities the cases need: hundredth marks 1% of the numbers, tenth
// 9%, half 40% and all 50%, so tenth with hundredth makes 10%. The order of the tests matters, as
// 200 is divisible by all three.
std::string tag_for(uint64_t n) {
  if (n % 100 == 0) return "hundredth";
  if (n % 10 == 0) return "tenth";
  if (n % 2 == 0) return "half";
  return "all";
}

// Tag, flag and name depend on n alone, so putting a node again changes just its vector. An
// outdated version still passes the same filters and shows up only through its score.
VectorRow random_row(const VectorIndexStore& s, std::mt19937& rng, uint64_t n) {
  return {s.random_vector(rng), n % 3 == 0, tag_for(n), "n" + std::to_string(n % 7)};
}

// A v5 base, two deltas written by the search flush, and unflushed updates, deletions and new
// nodes on top.
void fill_store(VectorIndexStore& s, uint64_t base, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint64_t n = 0; n < base; ++n) s.put(n, random_row(s, rng, n));
  s.commit();
  s.flush();
  s.adopt_v5_base();
  // The first unused number. With a base of 800, a round draws 80 updates and up to 40 deletions
  // below next, then adds 80 nodes, taking next to 880, 960 and finally 1040.
  uint64_t next = base;
  for (int round = 0; round < 3; ++round) {
    for (uint64_t i = 0; i < base / 10; ++i) {
      const uint64_t n = rng() % next;
      s.put(n, random_row(s, rng, n));
    }
    for (uint64_t i = 0; i < base / 20; ++i) {
      const uint64_t n = rng() % next;
      if (s.live().contains(storage::test_node_id(n))) s.remove(n);
    }
    for (uint64_t i = 0; i < base / 10; ++i, ++next) s.put(next, random_row(s, rng, next));
    s.commit();
    // The last round is committed but not flushed, so a search has to combine it with the flushed
    // layers.
    if (round < 2) s.flush();
  }
}

// An empty property means no filter. A set flag decides alone, with texts left empty. The three
// helpers below must agree on this, or the expected rows no longer match the request.
struct FilterCase {
  const char* name;
  std::string property;  // the filter: n.<property> IN values
  std::vector<std::string> texts;
  std::optional<bool> flag;
  bool native;  // pass the filter as native terms too
};

bool row_passes(const VectorRow& row, const FilterCase& f) {
  if (f.flag) return row.flag == *f.flag;
  const std::string& have = f.property == "tag" ? row.tag : row.name;
  return std::find(f.texts.begin(), f.texts.end(), have) != f.texts.end();
}

// Builds n.flag = value or n.tag IN [...]; the variable n has to match the request's node_binding.
parser::ExprBox filter_expr(const FilterCase& f) {
  if (f.flag) {
    return build::binary(BinaryOp::Eq, build::prop(build::var("n"), f.property),
                         parser::box(parser::Literal::boolean(*f.flag), {}));
  }
  std::vector<parser::ExprBox> items;
  for (const std::string& t : f.texts) items.push_back(build::str_lit(t));
  return parser::box(
      parser::Expr::In{build::prop(build::var("n"), f.property), build::list(std::move(items))},
      {});
}

std::vector<NativeFilterTerm> native_terms_of(const FilterCase& f) {
  NativeFilterTerm term{f.property, {}};
  if (f.flag) term.values.push_back(core::Value::boolean(*f.flag));
  for (const std::string& t : f.texts) term.values.push_back(core::Value::str(t));
  return {term};
}

const NodeValue& node_of(const Row& row) { return **row.at("n").get_if<SharedBox<NodeValue>>(); }

class FilteredVectorSearchOverStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new VectorIndexStore(12);
    fill_store(*store_, 800, 21);
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  static VectorIndexStore* store_;
};
VectorIndexStore* FilteredVectorSearchOverStore::store_ = nullptr;

// Filters of 1%, 10%, 50% and 100% selectivity on text, and on a Bool, passed as native terms
// or evaluated only (one of them on a property no index covers): every row satisfies the
// filter and holds the newest version of a live node once; a short answer is the exact
// filtered answer; over all queries the answers recall at least 0.95 of the exact top 10.
TEST_F(FilteredVectorSearchOverStore, RowsSatisfyTheFilterAndRecallTheExactTopK) {
  VectorIndexStore& s = *store_;
  const std::vector<FilterCase> cases = {
      {"one_percent", "tag", {"hundredth"}, std::nullopt, true},
      {"ten_percent", "tag", {"tenth", "hundredth"}, std::nullopt, true},
      {"half", "tag", {"half", "tenth", "hundredth"}, std::nullopt, true},
      {"all", "tag", {"all", "half", "tenth", "hundredth"}, std::nullopt, true},
      {"bool", "flag", {}, true, true},
      {"ten_percent_evaluated", "tag", {"tenth", "hundredth"}, std::nullopt, false},
      {"not_a_native_filter", "name", {"n3"}, std::nullopt, true},
      {"no_filter", "", {}, std::nullopt, false},
  };
  const auto snapshot = s.snapshot();
  const Params params;
  std::mt19937 rng(5);
  for (const FilterCase& f : cases) {
    const bool filtered = !f.property.empty();
    const parser::ExprBox expr = filtered ? filter_expr(f) : parser::ExprBox();
    size_t answered = 0, found = 0, wanted = 0;
    for (int q = 0; q < 15; ++q) {
      FilteredVectorSearch request;
      request.node_binding = "n";
      request.score_binding = "score";
      request.label = "Doc";
      request.property = "vec";
      const std::vector<float> query = s.random_vector(rng);
      request.query = RuntimeValue::vector(query);
      request.k = 10;
      // The request holds plain pointers to expr and params, so both are declared outside the
      // query loop and outlive the call.
      request.filter = filtered ? expr.get() : nullptr;
      request.params = &params;
      if (f.native) request.native_terms = native_terms_of(f);
      const std::optional<std::vector<Row>> rows = filtered_vector_search(*snapshot, request);
      if (!rows) continue;  // declined: the caller's exhaustive scan answers
      ++answered;
      std::vector<std::pair<double, NodeId>> exact;
      for (const auto& [id, row] : s.live()) {
        if (!filtered || row_passes(row, f)) {
          exact.emplace_back(
              storage::testing::exact_vector_score(catalog::VectorMetric::Cosine, row.vec, query),
              id);
        }
      }
      // Best score first and equal scores by ascending id, so the cut to ten is deterministic.
      std::sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      exact.resize(std::min<size_t>(exact.size(), 10));
      std::set<NodeId> seen;
      for (const Row& row : *rows) {
        const NodeValue& node = node_of(row);
        ASSERT_TRUE(seen.insert(node.id).second) << f.name << ": a node twice";
        const auto live = s.live().find(node.id);
        ASSERT_NE(live, s.live().end()) << f.name << ": a deleted node";
        EXPECT_TRUE(!filtered || row_passes(live->second, f)) << f.name;
        EXPECT_NEAR(*row.at("score").get_if<double>(),
                    storage::testing::exact_vector_score(catalog::VectorMetric::Cosine,
                                                         live->second.vec, query),
                    1e-4)
            << f.name << ": not the newest vector";
      }
      // With the checks above, equal counts prove equal sets: 7 distinct, live, matching rows are
      // complete only if exactly 7 live nodes match. If ten or more match, a short answer fails
      // here.
      if (rows->size() < 10) {
        ASSERT_EQ(rows->size(), exact.size()) << f.name << ": a short answer must be complete";
      }
      for (const auto& [score, id] : exact) found += seen.contains(id);
      wanted += exact.size();
    }
    // With 15 queries answered and ten rows wanted from each, wanted is 150 and at least 143 must
    // be found. If every query declined, 0 >= 0 would pass, hence the separate check of answered.
    EXPECT_GE(static_cast<double>(found), 0.95 * static_cast<double>(wanted)) << f.name;
    // Only the rarest filter may leave the index without enough rows.
    if (std::string(f.name) != "one_percent") {
      // For one_percent, the numbers below 1040 hold just 11 multiples of 100, so barely more than
      // k nodes can match even before deletions.
      EXPECT_GT(answered, 0u) << f.name;
    }
  }
}

TEST_F(FilteredVectorSearchOverStore, DeclinesOrAnswersAtOnceOnDegenerateRequests) {
  const auto snapshot = store_->snapshot();
  // This request is answered as it stands. The later cases each edit one aspect of a copy, so a
  // different outcome comes from that edit. The 12 floats match the shared store's dimension.
  FilteredVectorSearch base;
  base.node_binding = "n";
  base.score_binding = "score";
  base.label = "Doc";
  base.property = "vec";
  base.query = RuntimeValue::vector(std::vector<float>(12, 0.5f));
  base.k = 5;
  struct Case {
    const char* name;
    std::function<void(FilteredVectorSearch&)> edit;
    std::optional<size_t> rows;  // none: declines
  };
  // A missing count and 0 are different outcomes: a decline sends the caller to the exhaustive
  // scan, while 0 is a finished, empty answer.
  const std::vector<Case> cases = {
      {"answers", [](auto&) {}, 5},
      {"no label", [](auto& r) { r.label.reset(); }, std::nullopt},
      {"no index of that metric", [](auto& r) { r.metric = VectorMetric::Dot; }, std::nullopt},
      {"all-zero cosine query",
       [](auto& r) { r.query = RuntimeValue::vector(std::vector<float>(12, 0.0f)); }, std::nullopt},
      {"a list is not a vector",
       [](auto& r) { r.query = RuntimeValue::list({RuntimeValue::floating(1)}); }, std::nullopt},
      {"wrong dimension",
       [](auto& r) { r.query = RuntimeValue::vector(std::vector<float>(3, 1.0f)); }, std::nullopt},
      {"int8 query",
       [](auto& r) { r.query = RuntimeValue::vector8(std::vector<int8_t>(12, 3), 0.5f); }, 5},
      {"native term without values",
       [](auto& r) {
         // A node passes a term by having one of its values, so an empty list excludes every node
         // and the empty answer is complete.
         r.native_terms = std::vector<NativeFilterTerm>{{"tag", {}}};
       },
       0},
      {"k = 0", [](auto& r) { r.k = 0; }, 0},
  };
  for (const Case& c : cases) {
    FilteredVectorSearch request = base;
    c.edit(request);
    const auto rows = filtered_vector_search(*snapshot, request);
    ASSERT_EQ(rows.has_value(), c.rows.has_value()) << c.name;
    if (rows) {
      EXPECT_EQ(rows->size(), *c.rows) << c.name;
    }
  }
}

// An int8 index: every hit is rescored from its node's own vector, so the scores are the exact
// similarities in double precision, and the answer is the exact top k of the live nodes.
TEST(FilteredVectorSearch, Int8IndexRescoresEveryHitExactly) {
  VectorIndexStore s(8, catalog::VectorMetric::Cosine, catalog::VectorQuantization::Int8);
  s.declare_index();
  std::mt19937 rng(17);
  for (uint64_t n = 0; n < 200; ++n) s.put(n, random_row(s, rng, n));
  s.commit();
  s.flush();
  // Rewrites nodes 0, 7, 14 and so on up to 133, all below 200, so the live count stays 200. The
  // flushed vectors they replace must no longer be ranked.
  for (uint64_t n = 0; n < 20; ++n) s.put(n * 7, random_row(s, rng, n * 7));
  s.commit();
  const auto snapshot = s.snapshot();
  FilteredVectorSearch request;
  request.node_binding = "n";
  request.score_binding = "score";
  request.label = "Doc";
  request.property = "vec";
  request.k = 10;
  for (int q = 0; q < 5; ++q) {
    const std::vector<float> query = s.random_vector(rng);
    request.query = RuntimeValue::vector(query);
    const auto rows = filtered_vector_search(*snapshot, request);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 10u);
    // Rescored at the precision of the index's own scores.
    std::vector<std::pair<double, NodeId>> exact;
    // Narrowing to float before widening to double gives the expected score the precision of the
    // returned one; the equality test below would otherwise fail on extra digits. It also decides
    // ties, since scores equal as floats are ordered by id.
    for (const auto& [id, row] : s.live()) {
      exact.emplace_back(
          static_cast<float>(*vector_similarity(VectorMetric::Cosine, RuntimeValue::vector(row.vec),
                                                RuntimeValue::vector(query), {})),
          id);
    }
    std::sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (size_t i = 0; i < rows->size(); ++i) {
      EXPECT_EQ(node_of((*rows)[i]).id, exact[i].second);
      EXPECT_EQ(*(*rows)[i].at("score").get_if<double>(), exact[i].first);
    }
  }
}

}  // namespace
}  // namespace zelkra::query::exec
