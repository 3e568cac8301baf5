// REMOVE items for one row against a writer session: the counters (an absent property still
// counts, an absent label does not), the rest of the stored node kept, and the NOT NULL
// refusal, which holds whether or not the node has the property.
#include "zelkra/query/exec/write/remove_items.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {
namespace {

using plan::RemoveItem;

// Both helpers build items that target the variable `n`; the alias `m` is never named, so changes
// to it can come only from rebinding.
RemoveItem remove_property(std::string key) { return {RemoveItem::Property{"n", std::move(key)}}; }
RemoveItem remove_labels(std::vector<std::string> labels) {
  return {RemoveItem::Labels{"n", std::move(labels)}};
}

// Holds one staged node with labels P and Q and properties a = 1 and b = "x", plus the counters
// that execute_remove updates through the context.
class RemoveItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
    const std::vector<std::string> labels = {"P", "Q"};
    session_->upsert_node_with_labels(
        labels, id_, {{{"a", core::Value::i64(1)}, {"b", core::Value::str("x")}}, 1, {}});
    // The counters are cleared here because the table test calls SetUp again for each case.
    stats_ = {};
  }

  // The node bound with no properties, as a projecting read leaves it.
  Row remove(const std::vector<RemoveItem>& items) {
    const RuntimeValue node = RuntimeValue::node({id_, {"P", "Q"}, {}});
    // The same node is bound twice, so the tests can see whether an alias follows the change.
    return execute_remove(items, {{"n", node}, {"m", node}}, {*session_, params_, stats_});
  }

  storage::NodeRecord stored() const {
    // Reads the node back through a new snapshot with the staged writes, not from the returned
    // row; value() throws if the node is gone.
    return session_->snapshot_with_staged()->nodes().lookup_by_id(id_).value();
  }

  const core::NodeId id_ = storage::test_node_id(1);
  std::unique_ptr<storage::WriterSession> session_;
  Params params_;
  WriteStats stats_;
};

// Each case checks three places: the stored record, the counters and the alias `m`. In "both
// forms", removing label Q and then property b must leave key a and label P with one change in
// each counter, which also shows that the second item keeps the first one's result.
TEST_F(RemoveItemsTest, CountsAndKeepsTheRestOfTheNode) {
  struct Case {
    const char* name;
    std::vector<RemoveItem> items;
    std::vector<std::string> keys;
    std::set<std::string> labels;
    uint64_t properties_set;
    uint64_t labels_changed;
  };
  const Case cases[] = {
      {"a property", {remove_property("a")}, {"b"}, {"P", "Q"}, 1, 0},
      {"an absent property", {remove_property("z")}, {"a", "b"}, {"P", "Q"}, 1, 0},
      {"two labels", {remove_labels({"P", "Q"})}, {"a", "b"}, {}, 0, 2},
      {"an absent label", {remove_labels({"R"})}, {"a", "b"}, {"P", "Q"}, 0, 0},
      {"both forms", {remove_labels({"Q"}), remove_property("b")}, {"a"}, {"P"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opens a new session over a new empty store, so no case sees the removals of the one before.
    SetUp();
    const Row out = remove(c.items);
    const storage::NodeRecord record = stored();
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.properties) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(record.labels, c.labels);
    EXPECT_EQ(stats_.properties_set, c.properties_set);
    EXPECT_EQ(stats_.labels_changed, c.labels_changed);
    const NodeValue* m = out.at("m").as_node();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->labels, c.labels);
    // `m` was bound without properties, so a matching size shows that rebinding filled in the
    // stored ones.
    EXPECT_EQ(m->properties.size(), c.keys.size());
  }
}

TEST_F(RemoveItemsTest, ANotNullKeyCannotBeRemovedEvenWhenAbsent) {
  catalog::Schema schema = session_->manifest().manifest.schema;
  // The rule is published after the node was staged without z. The node carries Q, so the
  // declaration applies to it although there is no value to remove.
  schema.labels["Q"] = {"Q", {{"z", {catalog::DataType::Kind::Int64}, false, false, false}}};
  session_->publish_catalog_change(schema);
  try {
    remove({remove_property("z")});
    // Reached only when no error was thrown; without it the test would pass on a missing refusal.
    ADD_FAILURE() << "removed";
  } catch (const plan::ExecError& e) {
    EXPECT_STREQ(e.what(),
                 "constraint violation: Q.z is declared NOT NULL and cannot be removed (not-null "
                 "constraint)");
  }
  // The refusal is thrown before the counter is raised.
  EXPECT_EQ(stats_.properties_set, 0u);
}

}  // namespace
}  // namespace zelkra::query::exec::write
