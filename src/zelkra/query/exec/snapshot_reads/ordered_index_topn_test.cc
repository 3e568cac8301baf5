// ORDER BY n.name LIMIT k over a labelled scan, run by both executors over a namespace written
// through a writer session: several flushed tables with the side-cars the flush writes, newer
// versions, deletions and removed names in the memtable on top. The rows with the ordered
// index answering equal the rows with it declining (the executor then sorts the scan).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zelkra/catalog/schema/schema_changes.h"
#include "zelkra/query/exec/read/factorized_executor.h"
#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/testing/test_rows.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec {
namespace {

using plan::box;
using plan::PlanBox;
using testing::parse_expression;
using LP = plan::LogicalPlan;

// The snapshot reads with the ordered index declining, or counting its answers.
class OrderedRoadReads : public SnapshotGraphReads {
 public:
  OrderedRoadReads(const storage::Snapshot& snapshot, bool road)
      : SnapshotGraphReads(snapshot), road_(road) {}
  // With the flag false this gives no answer at once, which leaves the executor to sort the scan
  // itself. With it true the base class decides, and a declined request is passed on without being
  // counted.
  std::optional<std::vector<core::NodeId>> ordered_node_ids_by_string_property(
      const std::string& label, const std::string& property, uint64_t n) const override {
    if (!road_) return std::nullopt;
    auto ids = SnapshotGraphReads::ordered_node_ids_by_string_property(label, property, n);
    if (ids) ++answered;
    return ids;
  }
  // Mutable because the count changes inside a const override; the test reads it after both
  // executors have used the same object.
  mutable uint64_t answered = 0;

 private:
  bool road_;
};

// Names repeat; some nodes have none.
std::optional<std::string> random_name(std::mt19937& rng) {
  static const char* const names[] = {"Ann", "Bo", "ann", "bo", "cy", "Cy", "an", "", "dee"};
  // One value beyond the nine names stands for a missing name: the pick runs from 0 to 9, and 9
  // returns nothing, so about one write in ten leaves the property out.
  const size_t pick = rng() % (std::size(names) + 1);
  if (pick == std::size(names)) return std::nullopt;
  return names[pick];
}

// The same seed gives the same graph, since every choice is drawn from one generator in a fixed
// order. Adding or removing a draw changes everything that follows it.
std::unique_ptr<storage::WriterSession> write_named_graph(uint32_t seed, bool unique) {
  auto session = storage::WriterSession::open(
      storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
  catalog::Schema schema = session->manifest().manifest.schema;
  // Exactly one of the last two flags is set, so the test's odd and even seeds cover both
  // declarations of the property.
  catalog::upsert_label_property(schema.labels, "L", "name",
                                 catalog::DataType{catalog::DataType::Kind::Utf8}, unique, !unique);
  session->publish_catalog_change(schema);
  std::mt19937 rng(seed);
  const std::vector<std::string> labels{"L"};
  uint32_t unique_suffix = 0;
  const auto write = [&](uint64_t n) {
    core::NodeWriteRecord record;
    record.properties["i"] = core::Value::i64(static_cast<int64_t>(n));
    if (auto name = random_name(rng)) {
      // The suffix grows over all named writes, rewrites included, so no two names collide: Ann
      // drawn by the first two writes becomes Ann0 and then Ann1.
      if (unique) *name += std::to_string(unique_suffix++);
      record.properties["name"] = core::Value::str(*name);
    }
    session->upsert_node_with_labels(labels, storage::test_node_id(n), record);
  };
  for (int table = 0; table < 3; ++table) {
    for (uint64_t n = 0; n < 120; ++n) {
      // About a third of the 120 ids go into each table, so one id may have versions in several
      // tables, with different names or with none.
      if (rng() % 3 == 0) write(n);
    }
    session->flush(session->manifest().manifest.schema);
  }
  for (uint64_t n = 0; n < 120; ++n) {
    // Pick 0 rewrites the node, 1 deletes it and 2 to 7 leave it alone. A deletion may also hit an
    // id that was never written.
    const uint32_t pick = rng() % 8;
    if (pick == 0) write(n);
    if (pick == 1) session->tombstone_node(storage::test_node_id(n));
  }
  session->commit_batch();
  return session;
}

PlanBox ordered_names(uint64_t skip, uint64_t limit) {
  PlanBox top = box(LP::TopN{box(LP::NodeScan{"L", "n", {}, std::nullopt}),
                             {plan::SortKey{parse_expression("n.name"), false}},
                             plan::CountValue::literal(skip),
                             plan::CountValue::literal(limit)});
  // Projecting i beside the name shows which node a row came from, so a different order among
  // equal names fails the comparison too.
  return box(LP::Project{std::move(top),
                         {{parse_expression("n.name"), "name"}, {parse_expression("n.i"), "i"}},
                         false,
                         true});
}

TEST(OrderedIndexTopN, RowsEqualThoseOfTheSortedScan) {
  uint64_t answered = 0;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    const bool unique = seed % 2 == 0;
    const auto session = write_named_graph(seed, unique);
    const auto snapshot = session->snapshot();
    for (const auto& [skip, limit] : std::vector<std::pair<uint64_t, uint64_t>>{
             {0, 1}, {0, 5}, {3, 4}, {10, 20}, {25, 30}, {0, 1000}}) {
      const PlanBox plan = ordered_names(skip, limit);
      const PlanVariables variables = analyze_plan_variables(*plan);
      const Params params;
      const OrderedRoadReads road(*snapshot, true);
      const OrderedRoadReads sorted(*snapshot, false);
      const auto expected =
          testing::row_texts(execute_read_plan(*plan, ReadContext{sorted, params, variables}));
      const std::string context = "seed " + std::to_string(seed) + " skip " + std::to_string(skip) +
                                  " limit " + std::to_string(limit);
      EXPECT_EQ(testing::row_texts(execute_read_plan(*plan, ReadContext{road, params, variables})),
                expected)
          << context;
      EXPECT_EQ(
          testing::row_texts(execute_factorized_rows(*plan, ReadContext{road, params, variables})),
          expected)
          << context;
      // Both executors ran on this object, so their answers add up here. Four seeds with six
      // windows make 24 plans and 48 runs, against which the minimum below is set.
      answered += road.answered;
    }
  }
  // The index answered the limits it could (not the one beyond the named nodes).
  EXPECT_GE(answered, 30u);
}

}  // namespace
}  // namespace zelkra::query::exec
