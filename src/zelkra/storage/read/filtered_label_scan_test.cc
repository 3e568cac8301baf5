// LabelScanReader::scan_filtered against the cut merged scan: disjoint node tables (with and
// without label side-cars), a memtable that forces the general road, limits inside and across
// tables.

#include <gtest/gtest.h>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::Value;
using Predicate = sst::predicates::PropertyPredicate;

// All test data follows from n: v is n % 5 and w is unique to the node, while a multiple of 4 has
// label 1 (Q) instead of label 0 (P), never both. Node 8 gives Q, v 3 and w8.
SharedBytes filtered_payload(uint64_t n) {
  core::NodeWriteRecord record;
  record.labels = n % 4 == 0 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{0};
  record.properties["v"] = Value::i64(static_cast<int64_t>(n % 5));
  record.properties["w"] = Value::str("w" + std::to_string(n));
  return SharedBytes::copy_of(core::NodeWriteRecord::to_json(record));
}

// Three tables of 30 consecutive nodes each, disjoint; a tombstone in the second.
struct FilteredNamespace {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  std::vector<catalog::SstDescriptor> ssts;

  explicit FilteredNamespace(bool label_index) {
    const catalog::LabelDef written{"", {}};
    for (uint64_t t = 0; t < 3; ++t) {
      std::vector<sst::nodes::NodeSstRow> rows;
      for (uint64_t n = t * 30; n < (t + 1) * 30; ++n) {
        // A null payload is the tombstone. LSN 1 serves for all rows because no node is in two
        // tables. Node 40 would be in Q, so P keeps its 67 nodes and an unlabelled scan gives 89.
        rows.push_back({n == 40 ? nullptr : filtered_payload(n), test_node_id(n), 1});
      }
      testing::NodeTableContent content{"f" + std::to_string(t), written, rows, 0, 8};
      content.label_index = label_index;
      ssts.push_back(testing::put_node_table(store, content));
    }
  }

  std::unique_ptr<Snapshot> snapshot(MemtableView memtable = nullptr) const {
    if (!memtable) memtable = std::make_shared<const MemtableMap>();
    return std::make_unique<Snapshot>(testing::manifest_of(ssts, {}, {"P", "Q"}), memtable, store,
                                      SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
  }
};

// Keeps the order of the records, so comparing two of these texts also fails on a wrong order or a
// duplicate. Properties are not compared.
std::string filtered_ids(const std::vector<NodeRecord>& records) {
  std::string out;
  for (const NodeRecord& r : records) out += std::to_string(test_node_number(r.id)) + " ";
  return out;
}

TEST(FilteredLabelScan, EqualsTheCutScanOnEveryRoad) {
  using T = catalog::StatScalar::Type;
  const std::vector<std::vector<Predicate>> predicate_sets = {
      {},
      {Predicate::compare(Predicate::Op::Eq, "v", catalog::StatScalar::of<T::Int64>(2))},
      {Predicate::compare(Predicate::Op::Ge, "v", catalog::StatScalar::of<T::Int64>(3))}};
  MemtableMap held;
  // Node 7 gets the payload of node 8 at LSN 5, above the tables' LSN 1. It moves from P to Q and
  // its v from 2 to 3, so the scans for v = 2 must lose it and the unlabelled scan for v >= 3 must
  // gain it.
  held.insert(MemKey::node(test_node_id(7)), MemtableEntry{filtered_payload(8), 5});
  const MemtableView memtable = std::make_shared<const MemtableMap>(std::move(held));
  for (bool label_index : {false, true}) {
    const FilteredNamespace ns(label_index);
    for (const MemtableView& view : {MemtableView{}, memtable}) {
      const auto snapshot = ns.snapshot(view);
      for (const std::optional<std::string>& label :
           {std::optional<std::string>("P"), std::optional<std::string>()}) {
        for (const auto& predicates : predicate_sets) {
          // The reference is the merged scan without a limit; for each limit below, the expected
          // rows are a prefix of it.
          const std::vector<NodeRecord> all =
              snapshot->labels().scan(label, std::nullopt, predicates);
          // Without the memtable P has 22 nodes in the first table and 23 in the second, so with
          // no predicate 25 and 40 end inside the second. 200 exceeds all rows, and 0 must give
          // none.
          for (uint64_t limit : {0, 1, 5, 25, 40, 200}) {
            const std::string context =
                std::string(label_index ? "label index" : "plain") + (view ? " +memtable" : "") +
                " label " + label.value_or("-") + " preds " + std::to_string(predicates.size()) +
                " limit " + std::to_string(limit);
            std::vector<NodeRecord> want(all.begin(),
                                         all.begin() + std::min<size_t>(limit, all.size()));
            EXPECT_EQ(filtered_ids(
                          snapshot->labels().scan_filtered(label, std::nullopt, predicates, limit)),
                      filtered_ids(want))
                << context;
            // An extra test that drops rows: the scan carries on past them.
            std::vector<NodeRecord> odd;
            // The limit counts accepted rows. For P with no predicate, no memtable and limit 5
            // this gives 1 3 5 7 9; a cut before the test would stop at 1 2 3 5 6 and keep just
            // three.
            for (const NodeRecord& r : all) {
              if (test_node_number(r.id) % 2 == 1 && odd.size() < limit) odd.push_back(r);
            }
            const auto accept = [](const NodeRecord& r) { return test_node_number(r.id) % 2 == 1; };
            EXPECT_EQ(filtered_ids(snapshot->labels().scan_filtered(label, std::nullopt, predicates,
                                                                    limit, accept)),
                      filtered_ids(odd))
                << context;
          }
        }
      }
    }
  }
}

TEST(FilteredLabelScan, RowsKeepTheRequestedPropertiesOnly) {
  using T = catalog::StatScalar::Type;
  const FilteredNamespace ns(false);
  const auto snapshot = ns.snapshot();
  const Predicate pushed[] = {
      Predicate::compare(Predicate::Op::Eq, "v", catalog::StatScalar::of<T::Int64>(1))};
  const std::vector<std::string> requested{"w"};
  // v is needed for the predicate but not requested, so it must be tested and still be left out of
  // the result. The rows are nodes 1, 6 and 11.
  const auto rows = snapshot->labels().scan_filtered(std::string("P"), requested, pushed, 3);
  ASSERT_EQ(rows.size(), 3u);
  for (const NodeRecord& r : rows) {
    EXPECT_EQ(r.properties.size(), 1u);
    EXPECT_EQ(r.properties.count("w"), 1u);
  }
  // Without a property list the row, node 1, keeps both v and w.
  const auto full = snapshot->labels().scan_filtered(std::nullopt, std::nullopt, pushed, 1);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].properties.size(), 2u);
}

// A limit met inside the first table never opens the next: their objects are gone and nothing
// fails; a limit beyond the first table then reaches the missing object.
TEST(FilteredLabelScan, StopsAtTheTableThatMeetsTheLimit) {
  const FilteredNamespace ns(false);
  for (size_t t = 1; t < 3; ++t) {
    ns.store.store->remove(
        ObjectPath::from_text(ns.store.paths.join().text() + "/" + ns.ssts[t].path));
  }
  const auto snapshot = ns.snapshot();
  EXPECT_EQ(snapshot->labels().scan_filtered(std::string("P"), std::nullopt, {}, 10).size(), 10u);
  // All 30 rows of the first table are live. A limit of 30 uses them up exactly and must still not
  // open the second table; 31 needs one row from it.
  EXPECT_EQ(snapshot->labels().scan_filtered(std::nullopt, std::nullopt, {}, 30).size(), 30u);
  EXPECT_THROW(snapshot->labels().scan_filtered(std::nullopt, std::nullopt, {}, 31),
               core::StorageError);
}

}  // namespace
}  // namespace zelkra::storage
