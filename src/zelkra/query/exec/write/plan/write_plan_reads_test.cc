// The unique-index road of write plans' lookups by one property value: the same nodes as the
// snapshot's own road for every kind of value, the newest version first.
#include "zelkra/query/exec/write/plan/write_plan_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_schemas.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {
namespace {

using storage::test_node_id;
using RV = RuntimeValue;

// Two labels with the same key `k`: U declares it unique in its label definition, C only through
// the schema's constraint list, so the same data can be read over both roads.
class WritePlanReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
    catalog::Schema schema;
    catalog::LabelDef label{"U", {}};
    label.properties.push_back(
        storage::declared_property("k", catalog::DataType::Kind::Int64, true, false));
    schema.labels.emplace("U", label);
    // C gets no entry in schema.labels, so declared_unique finds no definition for it and returns
    // false.
    schema.constraints.push_back({"only_listed", "C", {"k"}, {}});
    session_->publish_catalog_change(schema);
  }

  // Writes are staged and left uncommitted, because the index road opens only while node writes
  // are staged.
  void stage(uint64_t n, const std::string& label, core::Value k) {
    session_->upsert_node(label, test_node_id(n), {{{"k", std::move(k)}}, 1, {}});
  }

  static std::vector<uint64_t> numbers(const std::vector<NodeValue>& nodes) {
    std::vector<uint64_t> out;
    for (const NodeValue& node : nodes) out.push_back(storage::test_node_number(node.id));
    return out;
  }

  std::unique_ptr<storage::WriterSession> session_;
};

// Runs each lookup through both readers over one snapshot; the plain reader's answer is the
// expected one, so the index road may differ in order but not in the nodes found.
TEST_F(WritePlanReadsTest, UniqueRoadFindsWhatTheSnapshotFinds) {
  const core::Value stored[] = {core::Value::i64(1),
                                core::Value::f64(2.0),
                                core::Value::f64(2.5),
                                core::Value::str("1"),
                                core::Value::f64(9007199254740992.0),
                                core::Value::boolean(true)};
  for (size_t i = 0; i < std::size(stored); ++i) {
    stage(i + 1, "U", stored[i]);
    // The offset keeps the identifiers apart: U holds nodes 1 to 6 and C holds nodes 11 to 16,
    // with the same values in the same order.
    stage(i + 11, "C", stored[i]);
  }
  const auto snapshot = session_->snapshot_with_staged();
  // Without staged nodes the override would fall through to its base class, and the comparison
  // below would test one road against itself.
  ASSERT_TRUE(snapshot->state().staged_nodes());
  const WritePlanGraphReads unique(*snapshot, *session_);
  const SnapshotGraphReads plain(*snapshot);
  // The probes cross number kinds on purpose: integer 2 has to find the stored 2.0 (node 2), and
  // both 1 and 1.0 find node 1 but not the string "1". Integer 4 matches nothing, so an empty
  // answer is compared as well.
  const RV values[] = {RV::integer(1),
                       RV::floating(1.0),
                       RV::integer(2),
                       RV::floating(2.5),
                       RV::string("1"),
                       RV::floating(NAN),
                       RV::null(),
                       RV::boolean(true),
                       RV::integer(9007199254740992),
                       RV::floating(9007199254740992.0),
                       RV::integer(4)};
  for (const RV& value : values) {
    for (const std::string label : {"U", "C"}) {
      std::vector<uint64_t> got = numbers(unique.nodes_by_properties(label, {"k"}, {value}));
      std::vector<uint64_t> want = numbers(plain.nodes_by_properties(label, {"k"}, {value}));
      // Only `got` is sorted, as the index road orders by version; `want` is compared in the order
      // the snapshot road returns it.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << label << " " << RV::type_name(value);
    }
  }
  EXPECT_EQ(numbers(unique.nodes_by_properties("U", {"k"}, {RV::floating(1.0)})),
            (std::vector<uint64_t>{1}));
  // Declared unique only in the constraint list: the snapshot road answers.
  EXPECT_FALSE(unique_property_holders(*session_, *snapshot, "C", "k", RV::integer(1)));
  EXPECT_FALSE(unique_property_holders(*session_, *snapshot, "", "k", RV::integer(1)));
  EXPECT_FALSE(unique_property_holders(*session_, *snapshot, "U", "k", RV::floating(NAN)));
}

// The index keeps 1.0 and 1 under separate keys, yet they are equal to the lookup, so a probe for
// 1 must gather node 5 and node 3 into one ordered list.
TEST_F(WritePlanReadsTest, TheNewestHolderComesFirst) {
  stage(5, "U", core::Value::f64(1.0));
  stage(3, "U", core::Value::i64(1));  // staged later: a higher LSN
  const auto snapshot = session_->snapshot_with_staged();
  const auto holders = unique_property_holders(*session_, *snapshot, "U", "k", RV::integer(1));
  ASSERT_TRUE(holders);
  ASSERT_EQ(holders->size(), 2u);
  EXPECT_EQ(storage::test_node_number((*holders)[0].id), 3u);
  EXPECT_EQ(storage::test_node_number((*holders)[1].id), 5u);
}

}  // namespace
}  // namespace zelkra::query::exec::write
