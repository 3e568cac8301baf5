// The far-side gather against the batch lookups of the same snapshot, over random write
// histories: the memtable alone, two flushes of overlapping id ranges, relabels, rewrites and
// deletes in the memtable over tables, staged writes over all of that; ids that no node has,
// nodes without a label. Each gather runs on both roads: the label scan (without a label, the
// scans of every label) and the lookups.
#include "zelkra/storage/read/labels/gather_columns.h"

#include <gtest/gtest.h>

#include <random>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::Value;

constexpr uint64_t kNodes = 240;
const std::vector<std::string> kProperties{"f", "s", "x"};

enum class History { Memtable, OverlappingFlushes, MemtableOverTables, Staged };

class GatherStore {
 public:
  explicit GatherStore(uint32_t seed) : rng_(seed) {
    session_ = WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>()));
    // "x" and "s" typed, "f" left to the records' overflow.
    session_->publish_manifest_change([&](catalog::Manifest& next) {
      next.schema.labels["A"] = catalog::LabelDef{
          "A",
          {catalog::PropertyDef{"x", catalog::DataType{catalog::DataType::Kind::Int64}, true, false,
                                true},
           catalog::PropertyDef{"s", catalog::DataType{catalog::DataType::Kind::Utf8}, true, false,
                                true}}};
    });
  }

  // Upserts of random nodes among `count` draws: labels A, B, both or none; properties
  // sometimes missing, "f" of changing kinds.
  void write(size_t count) {
    for (size_t k = 0; k < count; ++k) {
      const uint64_t n = 1 + rng_() % kNodes;
      core::PropertyMap properties;
      if (rng_() % 5 != 0) properties["x"] = Value::i64(static_cast<int64_t>(rng_() % 50) - 9);
      if (rng_() % 4 != 0) properties["s"] = Value::str(rng_() % 2 ? "é" + std::to_string(n) : "");
      switch (rng_() % 4) {
        case 0:
          properties["f"] = Value::f64(0.5 * static_cast<double>(rng_() % 9));
          break;
        case 1:
          properties["f"] = Value::i64(static_cast<int64_t>(n));
          break;
        case 2:
          properties["f"] = Value::str("t");
          break;
        default:
          properties["f"] = Value::null();  // staged as absent
          break;
      }
      static const std::vector<std::vector<std::string>> kLabelSets{{"A"}, {"B"}, {"A", "B"},
                                                                    {"A"}, {"B"}, {}};
      session_->upsert_node_with_labels(kLabelSets[rng_() % 6], test_node_id(n),
                                        core::NodeWriteRecord{properties, 0, {}});
    }
  }
  void remove(size_t count) {
    for (size_t k = 0; k < count; ++k) session_->tombstone_node(test_node_id(1 + rng_() % kNodes));
  }
  void commit() { session_->commit_batch(); }
  void flush() { session_->flush(session_->manifest().manifest.schema); }
  std::unique_ptr<Snapshot> snapshot() const { return session_->snapshot_with_staged(); }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::unique_ptr<WriterSession> session_;
};

void build(GatherStore& store, History history) {
  store.write(160);
  store.commit();
  if (history == History::Memtable) return;
  store.flush();
  store.write(160);  // random ids: the second table's key range overlaps the first's
  store.commit();
  store.flush();
  if (history == History::OverlappingFlushes) return;
  store.write(60);  // relabels and rewrites of flushed nodes
  store.remove(25);
  store.commit();
  if (history == History::MemtableOverTables) return;
  store.write(30);
  store.remove(10);
}

std::string slot_text(const GatheredNodeColumns& out, size_t i) {
  if (out.found[i] == 0) return "none";
  std::string text = "[";
  for (const std::string& label : out.label_sets.at(out.label_set[i])) text += label + ",";
  text += "]";
  for (size_t p = 0; p < kProperties.size(); ++p) {
    text += " " + kProperties[p] + "=" + out.columns[p][i].debug();
  }
  return text;
}

std::string record_text(const std::optional<NodeRecord>& record) {
  if (!record) return "none";
  std::string text = "[";
  for (const std::string& label : record->labels) text += label + ",";
  text += "]";
  for (const std::string& name : kProperties) {
    const auto it = record->properties.find(name);
    text +=
        " " + name + "=" + (it == record->properties.end() ? Value::null() : it->second).debug();
  }
  return text;
}

TEST(GatherNodeColumns, AnswersAsTheBatchLookupOverRandomHistories) {
  const std::vector<std::pair<const char*, History>> histories{
      {"memtable", History::Memtable},
      {"overlapping flushes", History::OverlappingFlushes},
      {"memtable over tables", History::MemtableOverTables},
      {"staged", History::Staged}};
  bool scanned = false;
  for (const auto& [name, history] : histories) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      GatherStore store(seed * 31 + static_cast<uint32_t>(history));
      build(store, history);
      const std::unique_ptr<Snapshot> snapshot = store.snapshot();
      // Ids beyond the written ones have no node.
      std::vector<core::NodeId> ids;
      for (uint64_t n = 1; n <= kNodes + 30; ++n) {
        if (store.rng()() % 3 != 0) ids.push_back(test_node_id(n));
      }
      std::sort(ids.begin(), ids.end());
      for (const std::optional<std::string>& label :
           {std::optional<std::string>(), std::optional<std::string>("A"),
            std::optional<std::string>("B")}) {
        // 0: the scan road where a label allows it; the largest minimum: the lookups.
        for (const uint64_t scan_minimum : {uint64_t{0}, UINT64_MAX}) {
          SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed) + " label " +
                       label.value_or("-") + " minimum " + std::to_string(scan_minimum));
          GatheredNodeColumns out;
          ASSERT_TRUE(
              gather_node_columns(snapshot->state(), label, ids, kProperties, scan_minimum, out));
          scanned = scanned || out.scanned;
          EXPECT_FALSE(scan_minimum != 0 && out.scanned);
          // Without a label the asked ids are most of the nodes: every label's scan reads them.
          EXPECT_TRUE(scan_minimum != 0 || label || out.scanned);
          const std::vector<std::optional<NodeRecord>> want =
              NodeReader(snapshot->state()).batch_lookup(label.value_or(""), ids, &kProperties);
          ASSERT_EQ(out.found.size(), ids.size());
          for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(slot_text(out, i), record_text(want[i]))
                << "node " << test_node_number(ids[i]);
          }
        }
      }
    }
  }
  EXPECT_TRUE(scanned);  // the label scan road was taken somewhere
}

TEST(GatherNodeColumns, DeclinesIdsOutOfOrderAndAnswersNone) {
  GatherStore store(7);
  build(store, History::Memtable);
  const std::unique_ptr<Snapshot> snapshot = store.snapshot();
  GatheredNodeColumns out;
  const std::vector<core::NodeId> descending{test_node_id(5), test_node_id(2)};
  EXPECT_FALSE(
      gather_node_columns(snapshot->state(), std::nullopt, descending, kProperties, 0, out));
  const std::vector<core::NodeId> repeated{test_node_id(2), test_node_id(2)};
  EXPECT_FALSE(gather_node_columns(snapshot->state(), std::nullopt, repeated, kProperties, 0, out));
  ASSERT_TRUE(gather_node_columns(snapshot->state(), std::string("A"), {}, kProperties, 0, out));
  EXPECT_TRUE(out.found.empty());
  EXPECT_EQ(out.columns.size(), kProperties.size());
}

}  // namespace
}  // namespace zelkra::storage
