// Lookups by property value over an indexed property holding values of every scalar kind, run by
// the executor over flushed tables with the memtable on top: the rows equal those of the label
// scan filtered by `=` (1 meets 1.0, a date never meets an integer), and the lookup reads back
// only the nodes the index names, for one value of any kind, for a tuple mixing kinds and text,
// and for a list of unwound values of every kind read in one batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zelkra/catalog/schema/schema_changes.h"
#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/testing/test_rows.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec {
namespace {

using plan::box;
using plan::PlanBox;
using testing::parse_expression;
using LP = plan::LogicalPlan;
using RV = RuntimeValue;

// Each of the three tables rewrites about a third of these node numbers, so many nodes have
// versions in several tables.
constexpr uint64_t kNodes = 400;

// Stored values of every scalar kind, numbers sharing values across integers and floats.
std::vector<core::Value> stored_pool() {
  // Zero is stored as an integer, 0.0 and -0.0, and 7 as an integer, a date and a datetime. A
  // lookup that mixes up kinds, or fails to join equal numbers, gives different rows from the
  // scan.
  return {core::Value::i64(0),        core::Value::i64(1),         core::Value::i64(2),
          core::Value::i64(7),        core::Value::f64(0.0),       core::Value::f64(-0.0),
          core::Value::f64(1.0),      core::Value::f64(1.5),       core::Value::f64(2.0),
          core::Value::boolean(true), core::Value::boolean(false), core::Value::date(7),
          core::Value::date(19782),   core::Value::datetime(7),    core::Value::str("1"),
          core::Value::str("a"),      core::Value::str("")};
}

std::vector<RV> probes() {
  // The values 3, "b" and 2.5 are not in the stored pool: for them the scan finds nothing and the
  // lookup must read no node at all.
  return {RV::integer(0),     RV::integer(1),    RV::floating(1.0), RV::integer(2),
          RV::floating(-0.0), RV::floating(1.5), RV::integer(7),    RV::boolean(true),
          RV::boolean(false), RV::date(7),       RV::date(19782),   RV::datetime(7),
          RV::string("1"),    RV::string("a"),   RV::string(""),    RV::integer(3),
          RV::string("b"),    RV::floating(2.5)};
}

// Three flushed tables, then newer versions, new nodes and deletions in the memtable.
std::unique_ptr<storage::WriterSession> write_mixed_graph(uint32_t seed) {
  auto session = storage::WriterSession::open(
      storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
  // This is a copy of the session's schema. Both indexes are added to it and published before the
  // first write, so that every table flushed below is written with them declared.
  catalog::Schema schema = session->manifest().manifest.schema;
  // Declared numeric, so that the flushed side-cars key numbers beside booleans and texts.
  catalog::upsert_label_property(schema.labels, "L", "k",
                                 catalog::DataType{catalog::DataType::Kind::Int64}, false, true);
  // The index over j and then k serves the tuple lookup; the flag on k serves the lookup by a
  // single value.
  schema.indexes.push_back(
      catalog::make_index_def("l_j_k", "L", std::vector<std::string>{"j", "k"}));
  session->publish_catalog_change(schema);
  // The graph depends on the seed and on the order of the draws below; adding or moving a draw
  // changes every later node.
  std::mt19937 rng(seed);
  const std::vector<core::Value> pool = stored_pool();
  const std::vector<std::string> labels{"L"};
  const std::vector<std::string> other{"M"};
  const auto write = [&](uint64_t n) {
    core::NodeWriteRecord record;
    // The node number is stored as i, so that a result row tells which node it came from.
    record.properties["i"] = core::Value::i64(static_cast<int64_t>(n));
    // About one write in eight leaves k out; such a node must not match any probe.
    if (rng() % 8 != 0) record.properties["k"] = pool[rng() % pool.size()];
    // Half the nodes hold an integer in j, so the first part of the tuple mixes kinds too; the
    // test only looks for "x".
    record.properties["j"] = rng() % 2 == 0 ? core::Value::str("x") : core::Value::i64(1);
    // About one write in ten goes under M, so a number can be written under L in one table and
    // under M in a later one.
    session->upsert_node_with_labels(rng() % 10 == 0 ? other : labels, storage::test_node_id(n),
                                     record);
  };
  for (int table = 0; table < 3; ++table) {
    for (uint64_t n = 0; n < kNodes; ++n) {
      if (rng() % 3 == 0) write(n);
    }
    session->flush(session->manifest().manifest.schema);
  }
  for (uint64_t n = 0; n < kNodes; ++n) {
    // One draw decides for each node: 0 writes a version, 1 deletes it, and the other eight values
    // leave it as the tables have it.
    const uint32_t pick = rng() % 10;
    if (pick == 0) write(n);
    if (pick == 1) session->tombstone_node(storage::test_node_id(n));
  }
  // No flush follows, so these writes and deletions stay in the memtable above the three tables.
  session->commit_batch();
  return session;
}

// Puts the same projection on each plan, so that rows from a lookup and from a scan can be
// compared as text.
PlanBox returned(PlanBox input) {
  return box(LP::Project{std::move(input),
                         {{parse_expression("n.i"), "i"}, {parse_expression("n.k"), "k"}},
                         false,
                         true});
}

// The reference side: it visits the nodes of the label and applies the predicate to each, without
// a property lookup.
PlanBox scan_where(const std::string& predicate) {
  return returned(
      box(LP::Filter{box(LP::NodeScan{"L", "n", {}, std::nullopt}), parse_expression(predicate)}));
}

std::vector<std::string> sorted_rows(const PlanBox& plan, const GraphReads& reads,
                                     const Params& params) {
  const PlanVariables variables = analyze_plan_variables(*plan);
  std::vector<std::string> rows =
      testing::row_texts(execute_read_plan(*plan, ReadContext{reads, params, variables}));
  // Lookups and scans may give rows in different orders; sorting leaves only the content to
  // compare, duplicates included.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(EqualityIndexRoads, LookupsEqualTheFilteredScanAndReadOnlyTheMatches) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const auto session = write_mixed_graph(seed);
    const auto snapshot = session->snapshot();
    const SnapshotGraphReads label_reads(*snapshot);
    const size_t label_size = sorted_rows(scan_where("true"), label_reads, {}).size();
    // With more than 100 nodes under the label, reading only the matches is clearly different from
    // reading the whole label.
    ASSERT_GT(label_size, 100u);
    for (const RV& probe : probes()) {
      const std::string context =
          "seed " + std::to_string(seed) + " probe " + testing::describe(probe);
      const Params params{{"v", probe}, {"w", RV::string("x")}};

      const SnapshotGraphReads scan(*snapshot);
      const std::vector<std::string> want = sorted_rows(scan_where("n.k = $v"), scan, params);
      // A new reader for each lookup, because the counters checked below must cover this lookup
      // alone. The scan reader can be reused, as its counters are not checked.
      const SnapshotGraphReads lookup(*snapshot);
      const PlanBox by_value = returned(box(
          LP::NodeByPropertyValue{box(LP::Empty{}), "L", "n", "k", parse_expression("$v"), true}));
      EXPECT_EQ(sorted_rows(by_value, lookup, params), want) << context;
      // The index named the nodes: each read back is a row.
      EXPECT_EQ(lookup.lookup_scans(), 0u) << context;
      // Exact equality, not an upper bound: an outdated index entry that was read back and then
      // dropped would raise the count above the number of rows.
      EXPECT_EQ(lookup.node_records_read(), want.size()) << context;

      // The same check for the pair: j must equal the text "x" while k takes each probe in turn.
      const std::vector<std::string> tuple_want =
          sorted_rows(scan_where("n.j = $w AND n.k = $v"), scan, params);
      const SnapshotGraphReads tuple_lookup(*snapshot);
      const PlanBox by_tuple =
          returned(box(LP::NodeByPropertyTuple{box(LP::Empty{}),
                                               "L",
                                               "n",
                                               {"j", "k"},
                                               {parse_expression("$w"), parse_expression("$v")}}));
      EXPECT_EQ(sorted_rows(by_tuple, tuple_lookup, params), tuple_want) << context;
      EXPECT_EQ(tuple_lookup.lookup_scans(), 0u) << context;
      EXPECT_EQ(tuple_lookup.node_records_read(), tuple_want.size()) << context;
    }

    // The unwound values, numbers of both kinds and other kinds mixed: the texts in one batch,
    // the other kinds in another.
    const std::string list =
        "[1, 2.0, true, 'a', 7, 0.0, 3, 1.5, '1', false, date('1970-01-08'), "
        "datetime('1970-01-01T00:00:00.000007Z'), null]";
    const SnapshotGraphReads per_row(*snapshot);
    const PlanBox unwound = returned(box(LP::NodeByPropertyValue{
        testing::unwind_plan(list, "v"), "L", "n", "k", parse_expression("v"), true}));
    const std::vector<std::string> got = sorted_rows(unwound, per_row, {});
    const SnapshotGraphReads scan(*snapshot);
    // The reference for the batch pairs each list value with each node of the label and keeps the
    // equal pairs. The null in the list equals nothing, so it adds no row on either side.
    const PlanBox joined = returned(
        box(LP::Filter{box(LP::CrossProduct{testing::unwind_plan(list, "v"),
                                            box(LP::NodeScan{"L", "n", {}, std::nullopt})}),
                       parse_expression("n.k = v")}));
    EXPECT_EQ(got, sorted_rows(joined, scan, {})) << "seed " << seed;
    EXPECT_EQ(per_row.lookup_scans(), 0u) << "seed " << seed;
    // No two values in the list are equal, so a node matches at most one of them and is read once
    // for its one row.
    EXPECT_EQ(per_row.node_records_read(), got.size()) << "seed " << seed;
  }
}

TEST(EqualityIndexRoads, ABatchTheIndexesDeclineIsReadInOneScan) {
  // Tables flushed before the index was declared carry no side-car for it.
  auto session = storage::WriterSession::open(
      storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
  const std::vector<core::Value> pool = stored_pool();
  const std::vector<std::string> labels{"L"};
  for (uint64_t n = 0; n < 60; ++n) {
    core::NodeWriteRecord record;
    record.properties["i"] = core::Value::i64(static_cast<int64_t>(n));
    // The pool has 17 values, so 60 nodes give each of the first nine values four nodes and the
    // others three.
    record.properties["k"] = pool[n % pool.size()];
    session->upsert_node_with_labels(labels, storage::test_node_id(n), record);
    // Nodes 0 to 40 go into a table; nodes 41 to 59 stay in the memtable.
    if (n == 40) session->flush(session->manifest().manifest.schema);
  }
  session->commit_batch();
  // The index is declared only now and nothing is flushed again, so the table with the first 41
  // nodes stays without a side-car.
  catalog::Schema schema = session->manifest().manifest.schema;
  catalog::upsert_label_property(schema.labels, "L", "k",
                                 catalog::DataType{catalog::DataType::Kind::Utf8}, false, true);
  session->publish_catalog_change(schema);
  const auto snapshot = session->snapshot();

  // 1 and 1.0 are equal, so a node holding either gives two rows, and the batch must keep both.
  // The matches are 8 for 1, 8 for 2.0, 3 for true, 4 for 7, 3 for the date, 8 for 1.0 and none
  // for 99: 34 rows.
  const std::string list = "[1, 2.0, true, 7, date('1970-01-08'), 1.0, 99]";
  const SnapshotGraphReads batch(*snapshot);
  const PlanBox unwound = returned(box(LP::NodeByPropertyValue{
      testing::unwind_plan(list, "v"), "L", "n", "k", parse_expression("v"), true}));
  const std::vector<std::string> got = sorted_rows(unwound, batch, {});
  const SnapshotGraphReads scan(*snapshot);
  const PlanBox joined =
      returned(box(LP::Filter{box(LP::CrossProduct{testing::unwind_plan(list, "v"),
                                                   box(LP::NodeScan{"L", "n", {}, std::nullopt})}),
                              parse_expression("n.k = v")}));
  const std::vector<std::string> want = sorted_rows(joined, scan, {});
  // Guards against two nearly empty results that agree without showing anything.
  EXPECT_GT(want.size(), 10u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(batch.lookup_scans(), 1u) << "one scan for the whole batch, not one per value";
}

}  // namespace
}  // namespace zelkra::query::exec
