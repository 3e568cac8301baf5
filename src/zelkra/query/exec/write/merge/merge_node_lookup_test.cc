// The MERGE node-pattern lookup: the value rule of every match, the probing order of unique
// keys, and the roads (identifier, unique key, scan) giving the same answer for one pattern.
#include "zelkra/query/exec/write/merge/merge_node_lookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_schemas.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {
namespace {

using storage::test_node_id;
using RV = RuntimeValue;

RV list(RV::List items) { return RV::list(std::move(items)); }

// Every case is compared in one direction only, so the mixed integer and float pair is listed both
// ways. At the top level the two number kinds compare by value, while inside a list or map the
// kinds must agree as well: 1 equals 1.0, but [1] does not equal [1.0].
TEST(MergeValueEquals, FollowsCypherEqualityForNumbersAndContentOtherwise) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The two node values share an identifier and differ in labels and properties, so the expected
  // equality below holds only if nothing but the identifier is compared.
  const RV node_a = RV::node({test_node_id(1), {"A"}, {{"p", RV::integer(1)}}});
  const RV node_a_other_labels = RV::node({test_node_id(1), {"B"}, {}});
  struct Case {
    const char* name;
    RV left;
    RV right;
    bool equal;
  };
  // The equality is not transitive. The integer 2^53 + 1 equals the float 2^53 because it rounds
  // to it as a double, yet two integers compare exactly, so 2^53 + 1 and 2^53 stay different. Two
  // Nulls count as equal here, unlike under Cypher's `=`, and a path does not equal even a path
  // built from the same node.
  const Case cases[] = {
      {"integers", RV::integer(1), RV::integer(1), true},
      {"integer and float", RV::integer(1), RV::floating(1.0), true},
      {"float and integer", RV::floating(1.0), RV::integer(1), true},
      {"2^53 + 1 and the float it rounds to", RV::integer(9007199254740993),
       RV::floating(9007199254740992.0), true},
      {"2^53 + 1 and 2^53", RV::integer(9007199254740993), RV::integer(9007199254740992), false},
      {"integer and another float", RV::integer(1), RV::floating(1.5), false},
      {"zeros", RV::floating(-0.0), RV::floating(0.0), true},
      {"NaN", RV::floating(nan), RV::floating(nan), false},
      {"nulls", RV::null(), RV::null(), true},
      {"null and a value", RV::null(), RV::integer(0), false},
      {"string and integer", RV::string("1"), RV::integer(1), false},
      {"lists with null", list({RV::integer(1), RV::null()}), list({RV::integer(1), RV::null()}),
       true},
      {"lists of mixed numbers", list({RV::integer(1)}), list({RV::floating(1.0)}), false},
      {"maps of mixed numbers", RV::map({{"a", RV::integer(1)}}),
       RV::map({{"a", RV::floating(1.0)}}), false},
      {"lists of other length", list({RV::integer(1)}), list({RV::integer(1), RV::integer(1)}),
       false},
      {"maps", RV::map({{"a", RV::string("x")}}), RV::map({{"a", RV::string("x")}}), true},
      {"maps with another key", RV::map({{"a", RV::null()}}), RV::map({{"b", RV::null()}}), false},
      {"nodes by identifier", node_a, node_a_other_labels, true},
      {"dates", RV::date(3), RV::date(3), true},
      {"date and integer", RV::date(3), RV::integer(3), false},
      {"bytes", RV::bytes({1, 2}), RV::bytes({1, 2}), true},
      {"vectors", RV::vector({1.0f, -0.0f}), RV::vector({1.0f, 0.0f}), true},
      {"paths", RV::path({node_a}), RV::path({node_a}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_value_equals(c.left, c.right), c.equal) << c.name;
  }
  // The pattern is the first argument. An empty one matches anything, and properties that only the
  // node has do not count against the match.
  EXPECT_TRUE(properties_match({}, {{"p", RV::integer(1)}}));
  // Two Nulls compare equal in the table above, but a name missing from the node fails before any
  // value is compared.
  EXPECT_FALSE(properties_match({{"p", RV::null()}}, {}));  // a Null is stored as absent
}

// A fresh in-memory store and session per test. Nodes are written and read back as small numbers,
// translated by test_node_id and test_node_number, so expectations can be plain lists such as {1,
// 2}.
class MergeNodeLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
  }

  void declare(catalog::Schema schema) { session_->publish_catalog_change(std::move(schema)); }

  // Stages the node without committing it. Most tests here never commit, so the lookup has to see
  // staged nodes to find anything.
  void stage(uint64_t n, std::vector<std::string> labels, core::PropertyMap properties) {
    session_->upsert_node_with_labels(labels, test_node_id(n), {std::move(properties), 1, {}});
  }

  // Runs the lookup with a pattern given in runtime values and returns the node numbers in the
  // order the lookup gave them. Callers compare whole vectors, so a changed order fails a test
  // just as a missing node does. The pattern's identifier stays unset, which leaves the unique-key
  // and scan roads.
  std::vector<uint64_t> found(std::vector<std::string> labels, RV::Map runtime,
                              const MergeNodeCache* cache = nullptr) {
    EvaluatedNodePattern pattern;
    for (const auto& [name, value] : runtime) {
      pattern.stored.emplace(name, stored_value(value));
    }
    // The move has to follow the loop, which still reads `runtime` to build the stored form.
    pattern.runtime = std::move(runtime);
    std::vector<uint64_t> out;
    for (const NodeValue& node : find_pattern_nodes(cache, labels, pattern, *session_)) {
      out.push_back(storage::test_node_number(node.id));
    }
    return out;
  }

  // Keeps the number kind, so 1 becomes i64(1) and 1.0 becomes f64(1.0). Any other kind, Null
  // included, turns into a stored Null, so a test that needs dates or lists in a pattern must
  // extend this first.
  static core::Value stored_value(const RV& value) {
    if (const auto* i = value.get_if<int64_t>()) return core::Value::i64(*i);
    if (const auto* f = value.get_if<double>()) return core::Value::f64(*f);
    if (const auto* s = value.get_if<std::string>()) return core::Value::str(*s);
    return core::Value::null();
  }

  std::unique_ptr<storage::WriterSession> session_;
};

// The same two keys are covered in both halves of the test; only the kind of the email value
// changes. As a string it puts the single-property key first, as the integer 7 it sends that key
// behind the wider one.
TEST_F(MergeNodeLookupTest, ProbesASingleStringKeyFirstThenWiderKeys) {
  declare(storage::unique_person_schema());
  // Flattens each key to its property names, for example "first,last,". The vector shows the order
  // between keys and each string the order of the pairs within one key.
  const auto order = [&](core::PropertyMap stored) {
    std::vector<std::string> out;
    for (const CoveredUniqueKey& key : covered_unique_keys(*session_, {"Person"}, stored)) {
      std::string names;
      for (const auto& pair : key.pairs) names += pair.first + ",";
      out.push_back(names);
    }
    return out;
  };
  const core::PropertyMap text{{"email", core::Value::str("a")},
                               {"first", core::Value::str("f")},
                               {"last", core::Value::str("l")}};
  EXPECT_EQ(order(text), (std::vector<std::string>{"email,", "first,last,"}));
  core::PropertyMap number = text;
  // insert_or_assign is needed to replace the copied "a"; a plain insert would keep it and leave
  // the order unchanged.
  number.insert_or_assign("email", core::Value::i64(7));
  EXPECT_EQ(order(number), (std::vector<std::string>{"first,last,", "email,"}));
  // Holding the right properties is not enough: without a label, or with a label that has no
  // constraint, there is no key to probe.
  EXPECT_TRUE(covered_unique_keys(*session_, {}, text).empty());
  EXPECT_TRUE(covered_unique_keys(*session_, {"Other"}, text).empty());
}

// Numbers match as under `=` on every road: the unique-key road (Person.email is unique), the
// exact-value road (Copy has no constraint and repeats values) and a plain scan find the same
// nodes for every pattern value, beyond 2^53 too (where a float cannot be probed by kind).
TEST_F(MergeNodeLookupTest, EveryRoadAgreesWithTheScanOnEveryValue) {
  declare(storage::unique_person_schema());
  const std::vector<core::Value> stored = {core::Value::i64(1),
                                           core::Value::f64(1.0),
                                           core::Value::f64(0.0),
                                           core::Value::str("1"),
                                           core::Value::i64(2),
                                           core::Value::f64(2.5),
                                           core::Value::i64(9007199254740993),
                                           core::Value::f64(9007199254740992.0)};
  // The value at index i goes to Person i+1 and to Copy i+101 and i+201. The integer 1 at index 0
  // is therefore held by nodes 1, 101 and 201.
  for (size_t i = 0; i < stored.size(); ++i) {
    stage(i + 1, {"Person"}, {{"email", stored[i]}});
    stage(i + 101, {"Copy"}, {{"email", stored[i]}});
    stage(i + 201, {"Copy"}, {{"email", stored[i]}});
  }
  // One snapshot serves all patterns, because nothing is staged after this point.
  const auto snapshot = session_->snapshot_with_staged();
  // Some patterns differ in kind from what is stored: the integer 0 has to find the float 0.0. The
  // integer 2^53 finds the float 2^53 but not the integer 2^53 + 1, while the float 2^53 finds
  // both. NaN and 3 find nothing.
  const RV patterns[] = {RV::integer(1),
                         RV::floating(1.0),
                         RV::floating(-0.0),
                         RV::string("1"),
                         RV::integer(0),
                         RV::floating(2.5),
                         RV::floating(NAN),
                         RV::integer(3),
                         RV::integer(9007199254740993),
                         RV::integer(9007199254740992),
                         RV::floating(9007199254740992.0)};
  for (const RV& value : patterns) {
    std::vector<uint64_t> scanned;
    // The expected answer is worked out without the lookup: every Copy node is read and tested
    // with properties_match alone.
    for (storage::NodeRecord& record : snapshot->labels().scan(std::string("Copy"))) {
      const NodeValue node = NodeValue::from_node_record(std::move(record));
      if (properties_match({{"email", value}}, node.properties)) {
        scanned.push_back(storage::test_node_number(node.id));
      }
    }
    EXPECT_EQ(found({"Copy"}, {{"email", value}}), scanned) << RV::type_name(value);
    std::vector<uint64_t> unique;
    // Each value has two Copy nodes and one Person, so the first copy stands for the Person. For
    // the pattern 1 the scan gives 101, 102, 201 and 202, which leaves Persons 1 and 2, holding 1
    // and 1.0.
    for (uint64_t n : scanned) {
      if (n < 200) unique.push_back(n - 100);
    }
    EXPECT_EQ(found({"Person"}, {{"email", value}}), unique) << RV::type_name(value);
  }
  // Agreement alone would also hold if both sides came back empty, so one result is pinned: -0.0
  // finds node 3, which stores 0.0.
  EXPECT_EQ(found({"Person"}, {{"email", RV::floating(-0.0)}}), (std::vector<uint64_t>{3}));
}

// All three nodes have age 5 and only node 1 has an email, so the age separates nothing by itself
// and the labels decide.
TEST_F(MergeNodeLookupTest, ChecksLabelsIdentifierAndEveryProperty) {
  declare(storage::unique_person_schema());
  stage(1, {"Person", "Admin"}, {{"email", core::Value::str("a")}, {"age", core::Value::i64(5)}});
  stage(2, {"Person"}, {{"age", core::Value::i64(5)}});
  stage(3, {"Other"}, {{"age", core::Value::i64(5)}});
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    RV::Map pattern;
    std::vector<uint64_t> nodes;
  };
  // A unique key yields a candidate, not a match. Email "a" leads to node 1, which is still
  // refused when the pattern asks for the label Guest or for age 6.
  const Case cases[] = {
      {"unique key and a further property",
       {"Person", "Admin"},
       {{"email", RV::string("a")}, {"age", RV::integer(5)}},
       {1}},
      {"unique key, a label the node lacks", {"Person", "Guest"}, {{"email", RV::string("a")}}, {}},
      {"unique key, another value",
       {"Person"},
       {{"email", RV::string("a")}, {"age", RV::integer(6)}},
       {}},
      {"free unique key", {"Person"}, {{"email", RV::string("b")}}, {}},
      {"scan of the first label", {"Person"}, {{"age", RV::integer(5)}}, {1, 2}},
      {"no label: every node", {}, {{"age", RV::integer(5)}}, {1, 2, 3}},
      {"no label, no property", {}, {}, {1, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.labels, c.pattern), c.nodes) << c.name;

  // An identifier in the pattern does not bypass the other checks: node 2 is refused under the
  // label Other, and again under Person once the pattern asks for age 6 while it holds 5.
  EvaluatedNodePattern by_id;
  by_id.id = test_node_id(2);
  EXPECT_EQ(find_pattern_nodes(nullptr, {"Person"}, by_id, *session_).size(), 1u);
  EXPECT_TRUE(find_pattern_nodes(nullptr, {"Other"}, by_id, *session_).empty());
  by_id.runtime = {{"age", RV::integer(6)}};
  EXPECT_TRUE(find_pattern_nodes(nullptr, {"Person"}, by_id, *session_).empty());
}

// A batch's node cache answers unique-key candidates before storage, unless the statement staged
// the node since: the staged version wins over a stale entry.
TEST_F(MergeNodeLookupTest, TheNodeCacheAnswersUnlessTheNodeWasStagedSince) {
  catalog::Schema schema;
  // The constraint lists b before a, while the node and the pattern are written with a first, so
  // the values have to be paired with the key by name.
  schema.constraints.push_back({"pair", "P", {"b", "a"}, {}});
  declare(schema);
  stage(1, {"P"}, {{"a", core::Value::i64(1)}, {"b", core::Value::i64(2)}});
  // After the commit node 1 is stored but no longer staged. Without this the staged version would
  // win and the cache entry below would not be used.
  session_->commit_batch();
  const RV::Map pattern{{"a", RV::integer(1)}, {"b", RV::integer(2)}};
  MergeNodeCache cache;
  // An empty cache falls through to storage.
  EXPECT_EQ(found({"P"}, pattern, &cache), (std::vector<uint64_t>{1}));
  // The entry disagrees with storage on b, 3 against 2. The key still leads to node 1, but the
  // cached version is the one compared with the pattern, so the match fails.
  cache.emplace(test_node_id(1),
                NodeValue{test_node_id(1), {"P"}, {{"a", RV::integer(1)}, {"b", RV::integer(3)}}});
  EXPECT_TRUE(found({"P"}, pattern, &cache).empty());
  // The same pattern without the cache still matches, so the empty result above came from the
  // cache entry.
  EXPECT_EQ(found({"P"}, pattern), (std::vector<uint64_t>{1}));

  // The cached copy lacks Q and has b = 3, so this match can only come from the version staged
  // here.
  stage(1, {"P", "Q"}, {{"a", core::Value::i64(1)}, {"b", core::Value::i64(2)}});
  EXPECT_EQ(found({"P", "Q"}, pattern, &cache), (std::vector<uint64_t>{1}));
  session_->tombstone_node(test_node_id(1));
  EXPECT_TRUE(found({"P"}, pattern, &cache).empty());
}

}  // namespace
}  // namespace zelkra::query::exec::write
