// SET items for one row against a writer session: the counters of each form, the NOT NULL
// refusal of a null assignment, every alias rebound, and an entity deleted earlier in the
// statement.
#include "zelkra/query/exec/write/set_items.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {
namespace {

using plan::SetItem;
using testing::parse_expression;

// This and the three builders below target `n`, one of the two aliases in the fixture's row. The
// value is query text, so "null" reaches the item as a parsed null literal.
SetItem property_item(std::string key, std::string_view value) {
  return {SetItem::Property{"n", std::move(key), parse_expression(value)}};
}
SetItem replace_item(std::string_view value) {
  return {SetItem::Replace{"n", parse_expression(value)}};
}
SetItem merge_item(std::string_view value) {
  return {SetItem::Merge{"n", parse_expression(value)}};
}
SetItem labels_item(std::vector<std::string> labels) {
  return {SetItem::Labels{"n", std::move(labels)}};
}

// The stored node has properties `a` and `b` while the row's copies have none, so a SET that
// staged the row's copy instead of reading the node again would lose keys and miss the expected
// lists.
class SetItemsTest : public ::testing::Test {
 protected:
  // The table test also calls this by hand for each case: a new session over its own store drops
  // whatever the previous case staged. The statistics are not reset here.
  void SetUp() override {
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
    core::PropertyMap properties{{"a", core::Value::i64(1)}, {"b", core::Value::str("x")}};
    // Staged but not committed, so only a view that includes staged writes finds the node.
    session_->upsert_node_with_labels(labels_, id_, {properties, 1, {}});
  }

  // The row binds the node under `n` and `m` with no properties, as a projecting read leaves it.
  Row row() const {
    const RuntimeValue node = RuntimeValue::node({id_, {"P", "Q"}, {}});
    return {{"n", node}, {"m", node}};
  }

  Row set(const SetItem& item) {
    return execute_set_item(item, row(), {*session_, params_, stats_});
  }

  std::string error(const SetItem& item) {
    try {
      set(item);
    } catch (const plan::ExecError& e) {
      return e.what();
    }
    // Reached when nothing was thrown, so a missing refusal shows up as a text mismatch.
    return "(set)";
  }

  core::PropertyMap stored() const {
    return session_->snapshot_with_staged()->nodes().lookup_by_id(id_).value().properties;
  }

  const core::NodeId id_ = storage::test_node_id(1);
  const std::vector<std::string> labels_ = {"P", "Q"};
  std::unique_ptr<storage::WriterSession> session_;
  Params params_;
  WriteStats stats_;
};

TEST_F(SetItemsTest, CountsStagesTheWholeNodeAndRebindsEveryAlias) {
  struct Case {
    const char* name;
    SetItem item;
    std::vector<std::string> keys;  // stored afterwards
    // Counts entries written, not keys changed: merging `{a: null, c: 3}` gives 2 although `a`
    // disappears, and replacing by `{}` gives 0 although `a` and `b` both go.
    uint64_t properties_set;
    // Counts labels really added: `R` given twice counts 1, and `P`, which the node already has,
    // counts 0.
    uint64_t labels_changed;
  };
  const Case cases[] = {
      {"assignment", property_item("c", "2"), {"a", "b", "c"}, 1, 0},
      {"assignment of null", property_item("a", "null"), {"b"}, 1, 0},
      {"merge", merge_item("{a: null, c: 3}"), {"b", "c"}, 2, 0},
      {"merge of null", merge_item("null"), {"a", "b"}, 0, 0},
      {"replace", replace_item("{c: 3}"), {"c"}, 1, 0},
      {"replace by an empty map", replace_item("{}"), {}, 0, 0},
      {"replace by null", replace_item("null"), {}, 0, 0},
      {"a repeated new label", labels_item({"R", "R"}), {"a", "b"}, 0, 1},
      {"labels present", labels_item({"P"}), {"a", "b"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    stats_ = {};
    const Row out = set(c.item);
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored()) keys.push_back(key);
    // The comparison is ordered, so a case must list its keys in the map's iteration order.
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(stats_.properties_set, c.properties_set);
    EXPECT_EQ(stats_.labels_changed, c.labels_changed);
    const NodeValue* n = out.at("n").as_node();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->properties.size(), c.keys.size());
    EXPECT_EQ(testing::describe(out.at("m")), testing::describe(out.at("n")));
  }
}

TEST_F(SetItemsTest, NullAssignmentToANotNullKeyNamesTheFirstDeclaringLabel) {
  catalog::Schema schema = session_->manifest().manifest.schema;
  // `Q` is declared before `P`, yet the refusals name `P`, so the order of insertion does not
  // decide.
  for (const char* label : {"Q", "P"}) {
    schema.labels[label] = {label, {{"a", {catalog::DataType::Kind::Int64}, false, false, false}}};
  }
  session_->publish_catalog_change(schema);
  EXPECT_EQ(error(property_item("a", "null")),
            "constraint violation: P.a is declared NOT NULL and cannot be "
            "set to null (not-null constraint)");
  // A merge is refused with a different text from a direct assignment: the key is reported as
  // missing, not as set to null.
  EXPECT_EQ(error(merge_item("{a: null}")),
            "constraint violation: P.a is declared NOT NULL but is "
            "missing (not-null constraint)");
  // Both properties are still there, so neither refused item staged anything.
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(SetItemsTest, ANodeDeletedEarlierIsRefused) {
  // The row still carries the node, so the refusal has to come from the staged view.
  session_->tombstone_node(id_);
  EXPECT_EQ(error(property_item("c", "1")),
            "runtime: SET target `n` was deleted earlier in this "
            "transaction");
}

}  // namespace
}  // namespace zelkra::query::exec::write
