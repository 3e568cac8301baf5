/*
 * Checks snapshot reads against a brute-force model that holds the newest write of each key.
 * `Workload` sends every random write to a memtable map and to the model in the same step, and
 * `expect_reads_match` then compares lookups, scans and Arrow columns with the model as text. The
 * later tests pin down single rules: parallel and direct column building, staged writes, cache
 * keys, failures on bad payloads, the choice of tables, and cache budgets. Snapshots take copies
 * of the memtable and the dictionary, so they must be built after the writes they are meant to
 * see.
 */
#include "zelkra/storage/read/snapshot.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/labels/label_scan_direct.h"
#include "zelkra/storage/read/labels/label_scan_table.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;

// Sets all bytes to `fill` first and the last byte afterwards; the other way round the fill would
// overwrite `last`.
NodeId node_id(uint8_t last, uint8_t fill = 0) {
  NodeId id;
  id.bytes.fill(fill);
  id.bytes[15] = last;
  return id;
}

// Records compare through their full debug text (values have no equality of their own).
std::string text(const NodeRecord& r) {
  // LSN and schema version are part of the text, so a read that returns equal properties from an
  // older write still fails the comparison.
  std::string out = r.id.to_string() + " [";
  for (const std::string& label : r.labels) out += label + ",";
  out += "] " + core::Value::map(r.properties).debug();
  return out + " lsn=" + std::to_string(r.lsn) + " sv=" + std::to_string(r.schema_version);
}
// The text of the NodeRecord with the same content; "unordered" unless the names ascend strictly.
std::string text(const FlatNodeRecord& r) {
  // The order is checked before the conversion below, because building a map would sort the names
  // and drop duplicates, hiding both mistakes.
  for (size_t i = 1; i < r.properties.size(); ++i) {
    if (!(r.properties[i - 1].first < r.properties[i].first)) return "unordered";
  }
  return text(NodeRecord{
      r.id, r.labels, {r.properties.begin(), r.properties.end()}, r.lsn, r.schema_version});
}
std::string text(const EdgeRecord& r) {
  // The schema version of an edge does not appear here, so edge comparisons cover type, endpoints,
  // properties and LSN.
  return r.edge_type + " " + r.src.to_string() + "->" + r.dst.to_string() + " " +
         core::Value::map(r.properties).debug() + " lsn=" + std::to_string(r.lsn);
}
template <class R>
std::string text(const std::optional<R>& r) {
  // An absent record becomes "none", so a missing answer and a wrong one both show up as a plain
  // text difference.
  return r ? text(*r) : "none";
}
template <class R>
std::string text(const std::vector<R>& records) {
  std::string out;
  for (const R& r : records) out += text(r) + "\n";
  return out;
}

const std::vector<std::string> kLabels = {"A", "B", "C"};
// Each type is a prefix of the next. A scan that matched keys by a bare prefix would return KNOWS
// edges for "K" and fail the comparison.
const std::vector<std::string> kEdgeTypes = {"K", "KNOWS", "KNOWS_OF"};

// The brute-force model: the newest write of every key, as plain records.
struct Model {
  // A deleted key stays in the map with nullopt, while a key never written has no entry. The reads
  // below treat the two alike.
  std::map<NodeId, std::optional<NodeRecord>> nodes;
  std::map<std::tuple<std::string, NodeId, NodeId>, std::optional<EdgeRecord>> edges;

  // An empty label means no label filter, so the node is returned whatever it carries.
  std::optional<NodeRecord> lookup(const std::string& label, NodeId id) const {
    auto it = nodes.find(id);
    if (it == nodes.end() || !it->second) return std::nullopt;
    if (!label.empty() && !it->second->labels.contains(label)) return std::nullopt;
    return it->second;
  }
  // Here nullopt means every live node, whereas an empty string is compared like any other name
  // and matches no node of the workload. This differs from `lookup`, where the empty label
  // switches the filter off.
  std::vector<NodeRecord> scan(const std::optional<std::string>& label) const {
    std::vector<NodeRecord> out;
    for (const auto& [id, record] : nodes) {
      if (record && (!label || record->labels.contains(*label))) out.push_back(*record);
    }
    return out;
  }
  std::vector<EdgeRecord> edges_of(const std::string& type, NodeId node, bool incoming) const {
    // Orders the result by the node at the other end. With type and `node` fixed, each partner
    // occurs at most once, so `emplace` drops nothing. A self-loop is found in both directions,
    // with the node as its own partner.
    std::map<NodeId, EdgeRecord> by_partner;
    for (const auto& [key, record] : edges) {
      const auto& [t, src, dst] = key;
      if (t != type || !record || (incoming ? dst : src) != node) continue;
      by_partner.emplace(incoming ? src : dst, *record);
    }
    std::vector<EdgeRecord> out;
    for (auto& [partner, record] : by_partner) out.push_back(record);
    return out;
  }
  std::vector<EdgeRecord> scan_type(const std::string& type) const {
    std::vector<EdgeRecord> out;
    // The map key puts the type first, so the edges of one type come out ordered by source and
    // then destination.
    for (const auto& [key, record] : edges) {
      if (std::get<0>(key) == type && record) out.push_back(*record);
    }
    return out;
  }
};

// Applies random writes to a memtable map and to the model alike.
class Workload {
 public:
  // The pool is kept small so that random writes often hit the same key again, giving overwrites,
  // deletions and re-creations. For example, i = 4 gives a last byte of 28 with the other bytes
  // 0x80.
  explicit Workload(uint32_t seed) : rng_(seed) {
    for (uint8_t i = 0; i < 10; ++i) ids_.push_back(node_id(i * 7, i % 3 == 0 ? 0 : 0x80));
    ids_.push_back(node_id(0, 0));        // all zeros
    ids_.push_back(node_id(0xFF, 0xFF));  // all ones
  }

  const std::vector<NodeId>& ids() const { return ids_; }
  // A reference to the live dictionary: later writes may add labels to it. A test that needs the
  // state at one moment must take a copy.
  catalog::LabelDict& dict() { return dict_; }
  // One counter serves all maps filled by the workload, starting at 1. Writes applied to a second
  // map therefore have greater LSNs than those already in the first.
  uint64_t next_lsn() { return ++lsn_; }

  // Of ten equally likely draws, four write a node, one deletes a node, four write an edge and one
  // deletes an edge. Deletions may hit keys that were never written, and deleting a node leaves
  // its edges in place, in the map and in the model alike.
  void apply_random(MemtableMap& map, Model& model, int count) {
    for (int i = 0; i < count; ++i) {
      const int op = pick(10);
      if (op < 4) {
        upsert_node(map, model);
      } else if (op < 5) {
        const NodeId id = ids_[pick(ids_.size())];
        // The LSN is drawn for deletions as well, so a tombstone ranks as newer than every earlier
        // write.
        const uint64_t lsn = next_lsn();
        map.insert(MemKey::node(id), MemtableEntry{nullptr, lsn});
        model.nodes[id] = std::nullopt;
      } else if (op < 9) {
        upsert_edge(map, model);
      } else {
        const std::string& type = kEdgeTypes[pick(kEdgeTypes.size())];
        const NodeId src = ids_[pick(ids_.size())], dst = ids_[pick(ids_.size())];
        map.insert(MemKey::edge(type, src, dst), MemtableEntry{nullptr, next_lsn()});
        model.edges[{type, src, dst}] = std::nullopt;
      }
    }
  }

 private:
  // Returns a value from 0 to n - 1. `n` must not be 0, since n - 1 would wrap around to the
  // largest size.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Makes up to three draws from the four names p to s. A repeated name overwrites the earlier
  // value, so the result can hold fewer properties than draws.
  core::PropertyMap random_properties() {
    core::PropertyMap properties;
    const size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      const std::string name = std::string(1, static_cast<char>('p' + pick(4)));
      switch (pick(4)) {
        case 0:
          // The cast comes before the subtraction, because `pick` is unsigned; the values run from
          // -500 to 499.
          properties[name] = Value::i64(static_cast<int64_t>(pick(1000)) - 500);
          break;
        case 1:
          properties[name] = Value::str("s" + std::to_string(pick(50)));
          break;
        case 2:
          properties[name] = Value::f64(0.5 * static_cast<double>(pick(9)));
          break;
        default:
          properties[name] = Value::boolean(pick(2) == 1);
          break;
      }
    }
    return properties;
  }

  // Writes the same node twice over: as label ids in a JSON payload for the map, and as a set of
  // label names for the model. Both share one LSN, which the comparison checks.
  void upsert_node(MemtableMap& map, Model& model) {
    const NodeId id = ids_[pick(ids_.size())];
    core::NodeWriteRecord record;
    record.properties = random_properties();
    record.schema_version = pick(3);
    std::set<std::string> labels;
    // The same label may be drawn twice. The payload then holds its id twice while the model's set
    // holds the name once, so reads must merge duplicates.
    for (size_t n = pick(3); n > 0; --n) {
      const std::string& label = kLabels[pick(kLabels.size())];
      // `intern` gives a label its id on first use, which is why a manifest has to take the
      // dictionary after the writes.
      record.labels.push_back(dict_.intern(label));
      labels.insert(label);
    }
    if (pick(8) == 0) record.labels.push_back(999);  // beyond the dictionary: skipped
    const uint64_t lsn = next_lsn();
    map.insert(MemKey::node(id),
               MemtableEntry{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), lsn});
    model.nodes[id] = NodeRecord{id, labels, record.properties, lsn, record.schema_version};
  }

  void upsert_edge(MemtableMap& map, Model& model) {
    const std::string& type = kEdgeTypes[pick(kEdgeTypes.size())];
    const NodeId src = ids_[pick(ids_.size())];
    const NodeId dst = pick(6) == 0 ? src : ids_[pick(ids_.size())];  // self-loops too
    // The schema version goes into the payload but not into the model's edge, as `EdgeRecord` is
    // filled here without one.
    core::EdgeWriteRecord record{random_properties(), pick(3)};
    const uint64_t lsn = next_lsn();
    map.insert(MemKey::edge(type, src, dst),
               MemtableEntry{SharedBytes::copy_of(core::EdgeWriteRecord::to_json(record)), lsn});
    model.edges[{type, src, dst}] = EdgeRecord{type, src, dst, record.properties, lsn};
  }

  // Seeded once in the constructor, so with the same standard library a failing seed replays the
  // same writes.
  std::mt19937 rng_;
  std::vector<NodeId> ids_;
  catalog::LabelDict dict_;
  uint64_t lsn_ = 0;
};

// The version is put in both the pointer and the manifest. It also keys the node caches when no
// memtable generation is set, so tests choose it with care.
LoadedManifest manifest_with(const catalog::LabelDict& dict, uint64_t version,
                             std::vector<catalog::SstDescriptor> ssts = {}) {
  catalog::Manifest manifest;
  manifest.version = version;
  manifest.label_dict = dict;
  manifest.ssts = std::move(ssts);
  return LoadedManifest::make(catalog::ManifestPointer{version, 1, "p"}, std::move(manifest),
                              std::nullopt, std::nullopt);
}

// There is no object store behind this handle, so it suits only snapshots whose reads are answered
// from the memtable.
StoreHandle test_store() { return StoreHandle{nullptr, NamespacePaths{"root", "ns"}}; }

// Copies the map. Later inserts into `map` do not reach the view, and the tests on old snapshots
// and shared caches depend on that.
MemtableView view_of(const MemtableMap& map) { return std::make_shared<const MemtableMap>(map); }

// Every read of the snapshot equals the model.
void expect_reads_match(const Snapshot& snapshot, const Model& model,
                        const std::vector<NodeId>& ids, const std::string& context) {
  SCOPED_TRACE(context);
  std::vector<std::string> labels = kLabels;
  // With the empty label, lookups are expected to ignore labels, while scans are expected to find
  // nothing.
  labels.push_back("");
  labels.push_back("Z");  // a label nobody carries
  for (const NodeId& id : ids) {
    EXPECT_EQ(text(snapshot.nodes().lookup_by_id(id)), text(model.lookup("", id)))
        << id.to_string();
    for (const std::string& label : labels) {
      EXPECT_EQ(text(snapshot.nodes().lookup(label, id)), text(model.lookup(label, id)))
          << label << " " << id.to_string();
    }
    for (const std::string& type : kEdgeTypes) {
      EXPECT_EQ(text(snapshot.edges().lookup(type, id, EdgeDirection::Outgoing)),
                text(model.edges_of(type, id, false)))
          << type << " out " << id.to_string();
      EXPECT_EQ(text(snapshot.edges().lookup(type, id, EdgeDirection::Incoming)),
                text(model.edges_of(type, id, true)))
          << type << " in " << id.to_string();
    }
  }
  for (const std::string& label : labels) {
    EXPECT_EQ(text(snapshot.labels().scan(label)), text(model.scan(label))) << label;
    EXPECT_EQ(text(snapshot.labels().scan_flat(label)), text(model.scan(label))) << label;
  }
  EXPECT_EQ(text(snapshot.labels().scan(std::nullopt)), text(model.scan(std::nullopt)));
  for (const std::string& label : labels) {
    // The Arrow columns of the scan, without properties.
    const auto columns =
        label_scan_columns(snapshot.labels().scan(label, std::vector<std::string>{}));
    // The empty property list leaves only the fixed columns. The assertion also guards the access
    // to `columns[0]` below.
    ASSERT_EQ(columns.size(), kLabelScanFixedColumns);
    std::string rows;
    for (int64_t row = 0; row < columns[0].array->length(); ++row) {
      for (const LabelScanColumn& column : columns) {
        rows += column.array->GetScalar(row).ValueOrDie()->ToString() + "|";
      }
      rows += "\n";
    }
    std::string expected;
    for (const NodeRecord& r : model.scan(label)) {
      // Rebuilds a row in column order: id, first label by name or an empty text, all labels, LSN
      // and schema version. The list is spelled the way Arrow prints a list scalar, so a node with
      // labels A and B gives `list<item: string>[A, B]`.
      expected += r.id.to_string() + "|" + (r.labels.empty() ? "" : *r.labels.begin()) + "|";
      std::string list;
      for (const std::string& l : r.labels) list += (list.empty() ? "" : ", ") + l;
      expected += "list<item: string>[" + list + "]|" + std::to_string(r.lsn) + "|" +
                  std::to_string(r.schema_version) + "|\n";
    }
    EXPECT_EQ(rows, expected) << "arrow " << label;
  }
  for (const std::string& type : kEdgeTypes) {
    EXPECT_EQ(text(snapshot.edges().scan(type)), text(model.scan_type(type))) << type;
  }
  EXPECT_TRUE(snapshot.edges().scan("NONE").empty());
}

// The number of writes grows with the seed, from 50 for seed 1 to 160 for seed 12, so both sparse
// and heavily overwritten maps are covered.
TEST(Snapshot, EveryReadEqualsTheModelOverRandomWrites) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    Workload workload(seed);
    MemtableMap memtable;
    Model model;
    workload.apply_random(memtable, model, 40 + static_cast<int>(seed) * 10);
    Snapshot snapshot(manifest_with(workload.dict(), 3), view_of(memtable), test_store());
    expect_reads_match(snapshot, model, workload.ids(), "seed " + std::to_string(seed));
    // A second pass is answered by the level-1 cache and must not differ.
    expect_reads_match(snapshot, model, workload.ids(), "cached, seed " + std::to_string(seed));
  }
}

// Large enough that the committed flat scan and the Arrow columns are built in parallel parts:
// both must equal the plain road (the version-merging scan, columns built row by row here).
TEST(Snapshot, ParallelFlatScanAndColumnsEqualThePlainRoad) {
  std::mt19937 rng(21);
  const catalog::LabelDict dict = catalog::LabelDict::from_names({"A", "B"});
  MemtableMap memtable;
  // Three full parts and a remainder, so that the last part is uneven. About one row in eleven is
  // a tombstone, which leaves roughly 2.7 parts of live nodes, two thirds of them with label A.
  const size_t rows = LabelScanReader::kScanPartRows * 3 + 123;
  for (size_t i = 0; i < rows; ++i) {
    NodeId id;
    for (uint8_t& b : id.bytes) b = static_cast<uint8_t>(rng());
    if (rng() % 11 == 0) {
      memtable.insert(MemKey::node(id), MemtableEntry{nullptr, i + 1});
      continue;
    }
    core::NodeWriteRecord record;
    // Every live node carries B (id 1), and about two in three carry A as well. Z is in no
    // dictionary and gives the empty scan.
    record.labels = rng() % 3 == 0 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{0, 1};
    record.properties["n"] = Value::i64(static_cast<int64_t>(rng() % 1000));
    // Missing texts and empty texts both occur, and the columns must keep them apart as null and
    // "".
    if (rng() % 4 != 0) record.properties["s"] = Value::str(std::string(rng() % 20, 'x'));
    record.properties["mixed"] = rng() % 2 ? Value::f64(0.5) : Value::boolean(true);
    record.schema_version = rng() % 3;
    memtable.insert(
        MemKey::node(id),
        MemtableEntry{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), i + 1});
  }
  Snapshot snapshot(manifest_with(dict, 1), view_of(memtable), test_store());
  for (const std::string label : {"A", "B", "Z"}) {
    SCOPED_TRACE(label);
    const std::vector<FlatNodeRecord> flat = snapshot.labels().scan_flat(label);
    ASSERT_EQ(text(flat), text(snapshot.labels().scan(label)));
    const std::vector<LabelScanColumn> columns = label_scan_columns(flat);
    // Property columns follow the five fixed ones in name order: "mixed" at 5, "n" at 6 and "s" at
    // 7. An empty scan has seen no property names, so it has the fixed columns alone.
    ASSERT_EQ(columns.size(), flat.empty() ? kLabelScanFixedColumns : kLabelScanFixedColumns + 3);
    if (flat.empty()) continue;
    arrow::StringBuilder ids, texts;
    arrow::Int64Builder numbers;
    for (const FlatNodeRecord& r : flat) {
      ASSERT_TRUE(ids.Append(r.id.to_string()).ok());
      // The properties of a flat record are sorted by name, so index 0 is "mixed" and index 1 is
      // "n"; both are written for every live node. Only "s" can be missing, hence the size of 3 as
      // the test for it.
      ASSERT_TRUE(numbers.Append(*r.properties[1].second.get_if<int64_t>()).ok());
      const bool has_s = r.properties.size() == 3;
      ASSERT_TRUE(
          (has_s ? texts.Append(*r.properties[2].second.get_if<std::string>()) : texts.AppendNull())
              .ok());
    }
    EXPECT_TRUE(columns[0].array->Equals(*ids.Finish().ValueOrDie()));
    EXPECT_EQ(columns[5].name, "mixed");
    EXPECT_EQ(columns[5].array, nullptr);  // two kinds: no direct array, cells instead
    EXPECT_EQ(columns[5].cells.size(), flat.size());
    EXPECT_TRUE(columns[6].array->Equals(*numbers.Finish().ValueOrDie()));
    EXPECT_TRUE(columns[7].array->Equals(*texts.Finish().ValueOrDie()));
  }
}

// The columns decoded without records equal those built from the records (the record road)
// wherever the direct road answers, over random memtables: missing keys, Null values, empty
// texts, tombstones, nodes without the label, and parts whose key sets differ; and it gives
// up on what only the record road can shape.
TEST(Snapshot, DirectScanColumnsEqualTheRecordRoad) {
  const catalog::LabelDict dict = catalog::LabelDict::from_names({"A", "B", "C"});
  struct Case {
    const char* name;
    size_t rows;
    bool mixed;    // one column holds two kinds: the direct road gives up
    bool bytes;    // a Bytes column: no direct road either
    bool answers;  // whether the direct road answers for label "A"
  };
  const Case cases[] = {
      {"one part", 500, false, false, true},
      {"parallel parts", kDirectScanPartRows * 3 + 77, false, false, true},
      {"mixed kinds", kDirectScanPartRows * 2 + 5, true, false, false},
      {"bytes", 300, false, true, false},
  };
  std::mt19937 rng(33);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemtableMap memtable;
    for (size_t i = 0; i < c.rows; ++i) {
      NodeId id;
      for (uint8_t& b : id.bytes) b = static_cast<uint8_t>(rng());
      if (rng() % 13 == 0) {
        memtable.insert(MemKey::node(id), MemtableEntry{nullptr, i + 1});
        continue;
      }
      core::NodeWriteRecord record;
      // A quarter of the live nodes carry only B and must be left out of the scan for A. The
      // others list C before A, so the first label has to be found by name, not by position in the
      // payload.
      record.labels = rng() % 4 == 0 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{2, 0};
      if (rng() % 3 != 0) record.properties["n"] = Value::i64(static_cast<int64_t>(rng() % 100));
      if (rng() % 5 != 0) record.properties["s"] = Value::str(std::string(rng() % 3, 'x'));
      // A stored Null and a missing key are different payloads; "b" supplies the first, "n" and
      // "s" the second.
      record.properties["b"] = rng() % 7 == 0 ? Value::null() : Value::boolean(rng() % 2 == 0);
      // In the mixed case one row in a hundred holds an integer among the floats, enough to make
      // the direct road decline the whole scan.
      record.properties["f"] = c.mixed && i % 100 == 0 ? Value::i64(1) : Value::f64(0.25);
      if (i > c.rows / 2) record.properties["late"] = Value::str("tail");  // later parts only
      // This property holds nothing but Null, so its column must get a type without any value to
      // take it from, and the same type on both roads.
      if (rng() % 9 == 0) record.properties["nothing"] = Value::null();
      if (c.bytes) record.properties["raw"] = Value::bytes({1, 2});
      record.schema_version = rng() % 3;
      memtable.insert(
          MemKey::node(id),
          MemtableEntry{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), i + 1});
    }
    Snapshot snapshot(manifest_with(dict, 1), view_of(memtable), test_store());
    EXPECT_FALSE(snapshot.labels().scan_columns("Z"));  // unknown label: the record road reads all
    const std::optional<std::vector<LabelScanColumn>> direct = snapshot.labels().scan_columns("A");
    // Checks the refusals as well as the answers: a direct result for mixed kinds or bytes fails
    // the test just as a missing one does for the plain cases.
    ASSERT_EQ(direct.has_value(), c.answers);
    if (!direct) continue;
    const std::vector<FlatNodeRecord> flat = snapshot.labels().scan_flat("A");
    const std::vector<LabelScanColumn> expected = label_scan_columns(flat);
    ASSERT_EQ(direct->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ((*direct)[i].name, expected[i].name);
      // None of the cases that get this far mixes kinds in a column, so the record road must have
      // built an array and not fallen back to cells.
      ASSERT_NE(expected[i].array, nullptr);
      ASSERT_NE((*direct)[i].array, nullptr);
      EXPECT_TRUE((*direct)[i].array->Equals(*expected[i].array))
          << (*direct)[i].array->ToString().substr(0, 300) << "\nvs\n"
          << expected[i].array->ToString().substr(0, 300);
    }
  }
}

TEST(Snapshot, StagedWritesAreVisibleOnlyInTheStagedView) {
  for (uint32_t seed = 100; seed < 106; ++seed) {
    Workload workload(seed);
    MemtableMap memtable;
    Model committed;
    workload.apply_random(memtable, committed, 60);
    // A copy is needed because the staged writes below may add labels to the workload's
    // dictionary, and the committed view must not know them.
    const catalog::LabelDict committed_dict = workload.dict();
    MemtableMap staged;
    // Starts from the committed state, since a staged view shows staged writes on top of committed
    // ones.
    Model combined = committed;
    workload.apply_random(staged, combined, 30);  // may intern new labels: the working dict
    const MemtableView view = view_of(memtable);
    auto l2 = std::make_shared<NodeCache>(1 << 20);

    // Reading through this view first fills `l2` with committed answers under version 5, the same
    // version the staged view uses next.
    auto plain = Snapshot::committed(manifest_with(committed_dict, 5), test_store(), view, l2);
    expect_reads_match(*plain, committed, workload.ids(), "committed view");

    auto with = Snapshot::with_staged(manifest_with(committed_dict, 5), test_store(), view, l2,
                                      staged, workload.dict(), /*staged_nodes=*/true);
    // With staged nodes the shared cache must be detached. Both views have version 5, so the
    // staged view would otherwise read committed records and leave its own uncommitted ones for
    // others.
    EXPECT_EQ(with->state().node_cache_l2(), nullptr);
    expect_reads_match(*with, combined, workload.ids(), "staged view");
    // The committed view is unchanged by the staged one (l2 holds committed answers only).
    auto again = Snapshot::committed(manifest_with(committed_dict, 5), test_store(), view, l2);
    expect_reads_match(*again, committed, workload.ids(), "committed view after staged reads");
  }
}

// Three cases: nothing staged, edges only, and nodes. An empty staged map is ignored together with
// its dictionary. Staged edges bring in the working dictionary but keep the shared node cache, as
// node answers stay the same. Staged nodes drop that cache.
TEST(Snapshot, StagedConstructionFollowsWhatIsStaged) {
  Workload workload(7);
  MemtableMap memtable;
  Model model;
  workload.apply_random(memtable, model, 10);
  const MemtableView view = view_of(memtable);
  auto l2 = std::make_shared<NodeCache>(1 << 20);
  catalog::LabelDict working = workload.dict();
  // Added to the working dictionary only, so finding "Fresh" tells which dictionary a snapshot
  // took.
  working.intern("Fresh");

  auto nothing = Snapshot::with_staged(manifest_with(workload.dict(), 9), test_store(), view, l2,
                                       MemtableMap{}, working, false);
  EXPECT_EQ(nothing->state().staged(), nullptr);
  EXPECT_EQ(nothing->state().node_cache_l2(), l2);
  EXPECT_FALSE(nothing->state().label_dict().id_of("Fresh"));

  MemtableMap edges_only;
  edges_only.insert(MemKey::edge("K", node_id(1), node_id(2)), MemtableEntry{nullptr, 99});
  auto edge_view = Snapshot::with_staged(manifest_with(workload.dict(), 9), test_store(), view, l2,
                                         edges_only, working, false);
  ASSERT_NE(edge_view->state().staged(), nullptr);
  EXPECT_EQ(edge_view->state().node_cache_l2(), l2);
  EXPECT_TRUE(edge_view->state().label_dict().id_of("Fresh"));
  EXPECT_FALSE(edge_view->state().staged_nodes());

  // Once set, the memtable generation replaces the manifest version, here 9, as the cache version.
  SnapshotSetup::state(*edge_view).set_memtable_generation(41);
  EXPECT_EQ(edge_view->state().cache_version(), 41u);
  MemtableMap node_write;
  node_write.insert(MemKey::node(node_id(1)), MemtableEntry{nullptr, 99});
  auto node_view = Snapshot::with_staged(manifest_with(workload.dict(), 9), test_store(), view, l2,
                                         node_write, working, true);
  EXPECT_TRUE(node_view->state().staged_nodes());
  EXPECT_EQ(node_view->state().node_cache_l2(), nullptr);
  EXPECT_EQ(node_view->state().cache_version(), 9u);  // no generation: the manifest version
  EXPECT_EQ(*node_view->state().root_path(), "root/ns");
}

// The first comparison runs before the later writes, the second after them, so both the copied map
// and the filled caches of the old snapshot are shown to be unaffected.
TEST(Snapshot, KeepsItsViewAcrossLaterCommits) {
  Workload workload(21);
  MemtableMap memtable;
  Model before;
  workload.apply_random(memtable, before, 80);
  Snapshot old(manifest_with(workload.dict(), 2), view_of(memtable), test_store());
  expect_reads_match(old, before, workload.ids(), "before");  // fills its caches too

  Model after = before;
  // Writes into the same map and dictionary objects the old snapshot was built from; it stays
  // unchanged because it holds copies.
  workload.apply_random(memtable, after, 80);  // the session goes on committing
  Snapshot fresh(manifest_with(workload.dict(), 3), view_of(memtable), test_store());
  expect_reads_match(old, before, workload.ids(), "old snapshot after commits");
  expect_reads_match(fresh, after, workload.ids(), "new snapshot");
}

TEST(Snapshot, SharedNodeCacheIsKeyedByVersion) {
  auto l2 = std::make_shared<NodeCache>(1 << 20);
  catalog::LabelDict dict;
  const uint32_t a = dict.intern("A");
  MemtableMap memtable;
  const NodeId id = node_id(5);
  auto put = [&](uint64_t lsn, int64_t v) {
    core::NodeWriteRecord record{{{"v", Value::i64(v)}}, 0, {a}};
    memtable.insert(
        MemKey::node(id),
        MemtableEntry{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), lsn});
  };
  put(1, 1);
  auto first = Snapshot::committed(manifest_with(dict, 1), test_store(), view_of(memtable), l2);
  // This lookup is what puts the record with v = 1 into the shared cache under version 1; without
  // it the next snapshot would find nothing cached there.
  ASSERT_TRUE(first->nodes().lookup("A", id));
  put(2, 2);
  // Same version word: the shared cache answers with the older record. A commit always
  // publishes a new manifest version, which is why versions key the cache.
  auto same = Snapshot::committed(manifest_with(dict, 1), test_store(), view_of(memtable), l2);
  EXPECT_EQ(same->nodes().lookup("A", id)->properties.at("v").debug(), "I64(1)");
  auto next = Snapshot::committed(manifest_with(dict, 2), test_store(), view_of(memtable), l2);
  EXPECT_EQ(next->nodes().lookup("A", id)->properties.at("v").debug(), "I64(2)");
  // The absent answer for a label the node lacks is cached too.
  EXPECT_FALSE(next->nodes().lookup("B", id));
  // The key holds version 2 and label B, and the entry is present although the lookup found no
  // node. A hit must therefore be told apart from the absent record it may contain.
  EXPECT_TRUE(next->state().node_cache_l1().get(
      NodeCacheKey{next->state().root_path(), next->state().namespace_identity(), 2, "B", id}));
}

TEST(Snapshot, MemtableNodeEntryPrefersTheGreaterLsnAndStagedOnATie) {
  const NodeId id = node_id(3);
  auto payload = [](int64_t v) {
    return SharedBytes::copy_of(core::NodeWriteRecord::to_json({{{"v", Value::i64(v)}}, 0, {}}));
  };
  struct Case {
    uint64_t committed_lsn, staged_lsn;
    int64_t expected;
  };
  // The committed payload has v = 1 and the staged one v = 2. LSNs 5 and 7 give 2, 7 and 5 give 1,
  // and the tie at 6 gives 2, so being staged decides only between equal LSNs.
  for (const Case& c : {Case{5, 7, 2}, Case{7, 5, 1}, Case{6, 6, 2}}) {
    MemtableMap memtable, staged;
    memtable.insert(MemKey::node(id), MemtableEntry{payload(1), c.committed_lsn});
    staged.insert(MemKey::node(id), MemtableEntry{payload(2), c.staged_lsn});
    auto snapshot = Snapshot::with_staged(manifest_with({}, 1), test_store(), view_of(memtable),
                                          nullptr, staged, {}, true);
    EXPECT_EQ(snapshot->nodes().lookup_by_id(id)->properties.at("v").debug(),
              Value::i64(c.expected).debug())
        << c.committed_lsn << " vs " << c.staged_lsn;
  }
}

TEST(Snapshot, BadPayloadFailsTheReadAndIsNotCached) {
  MemtableMap memtable;
  const NodeId id = node_id(9);
  // Both payloads are cut-off JSON, so decoding fails as soon as a read reaches them.
  memtable.insert(MemKey::node(id), MemtableEntry{SharedBytes::copy_of("{"), 1});
  memtable.insert(MemKey::edge("K", id, id), MemtableEntry{SharedBytes::copy_of("[1,"), 2});
  Snapshot snapshot(manifest_with({}, 1), view_of(memtable), test_store());
  // The second attempt shows that the failure was not stored as an absent node, which would make
  // the read succeed with no result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      snapshot.nodes().lookup("", id);
      ADD_FAILURE() << "no error";
    } catch (const core::StorageError& e) {
      EXPECT_EQ(e.kind(), core::StorageError::Kind::Json);
    }
  }
  EXPECT_EQ(snapshot.state().node_cache_l1().entry_count(), 0u);
  // The dictionary is empty, so no node can have label A, yet the scans must fail: an unknown
  // label does not excuse a payload that cannot be decoded.
  EXPECT_THROW(snapshot.labels().scan("A"), core::StorageError);
  EXPECT_THROW(snapshot.labels().scan_flat("A"), core::StorageError);
  EXPECT_THROW(snapshot.edges().lookup("K", id, EdgeDirection::Incoming), core::StorageError);
  EXPECT_THROW(snapshot.edges().scan("K"), core::StorageError);
  // The damaged edge has type K, so a scan of another type does not touch it and still succeeds.
  EXPECT_TRUE(snapshot.edges().scan("KNOWS").empty());
}

// A requested name the node lacks, here "z", is left out and not returned as Null. An empty list
// keeps no property at all, while the fixed fields such as the schema version survive any
// projection.
TEST(Snapshot, ProjectionKeepsOnlyTheNamedProperties) {
  catalog::LabelDict dict;
  const uint32_t a = dict.intern("A");
  MemtableMap memtable;
  core::NodeWriteRecord record{{{"x", Value::i64(1)}, {"y", Value::str("b")}}, 4, {a}};
  memtable.insert(MemKey::node(node_id(1)),
                  MemtableEntry{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), 8});
  Snapshot snapshot(manifest_with(dict, 1), view_of(memtable), test_store());
  const std::vector<NodeRecord> all =
      snapshot.labels().scan("A", std::vector<std::string>{"y", "z"});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(Value::map(all[0].properties).debug(), R"(Map({"y": Str("b")}))");
  EXPECT_EQ(all[0].schema_version, 4u);
  EXPECT_TRUE(snapshot.labels().scan("A", std::vector<std::string>{})[0].properties.empty());
}

// Sets no path, only kind, scope, row count and key bounds, which is what a read needs to decide
// whether a table can matter.
catalog::SstDescriptor bounded_table(catalog::SstKind kind, std::string scope, uint8_t min,
                                     uint8_t max) {
  catalog::SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.row_count = 1;
  d.min_key = node_id(min).bytes;
  d.max_key = node_id(max).bytes;
  return d;
}

// The object store is empty, so a read that tries to open a table cannot succeed. Each empty
// answer therefore also proves that the table was ruled out by its kind, scope or key range.
TEST(Snapshot, ScansReadTheTablesTheyNeed) {
  std::vector<catalog::SstDescriptor> ssts = {
      bounded_table(catalog::SstKind::Nodes, "A", 10, 20),
      bounded_table(catalog::SstKind::EdgesFwd, "K", 10, 20),
      bounded_table(catalog::SstKind::EdgesInv, "K", 30, 40),
  };
  MemtableMap memtable;
  Snapshot snapshot(
      manifest_with({}, 1, ssts), view_of(memtable),
      StoreHandle{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}});
  // A label the dictionary lacks has no node in disjoint tables: nothing is read.
  EXPECT_TRUE(snapshot.labels().scan("B").empty());
  EXPECT_TRUE(snapshot.labels().scan_flat("B").empty());
  // Every node is read from the table, which is not in the store: the scan fails, never
  // answers partially.
  try {
    snapshot.labels().scan(std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const core::StorageError& e) {
    EXPECT_EQ(e.kind(), core::StorageError::Kind::ObjectStore) << e.what();
  }
  // Tables that cannot hold the answer leave the memtable answer complete (node lookups and
  // edge reads read the tables that can: node_lookup_test.cc, snapshot_edge_tables_test.cc).
  EXPECT_FALSE(snapshot.nodes().lookup("A", node_id(25)));
  EXPECT_TRUE(snapshot.edges().lookup("K", node_id(25), EdgeDirection::Outgoing).empty());
  // Key 15 lies within the forward table's range of 10 to 20, but incoming edges are read from the
  // inverse table, whose keys start at 30.
  EXPECT_TRUE(snapshot.edges().lookup("K", node_id(15), EdgeDirection::Incoming).empty());
  EXPECT_TRUE(snapshot.edges().lookup("OTHER", node_id(15), EdgeDirection::Outgoing).empty());
  EXPECT_TRUE(snapshot.edges().scan("OTHER").empty());
}

TEST(SnapshotCacheBudgets, FollowTheEnvironment) {
  const char* name = "ZELKRA_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES";
  struct Case {
    std::map<std::string, std::string> env;
    uint64_t expected;
  };
  // A value that is no valid unsigned 64-bit number, such as -1, abc or 2^64, gives a budget of 0,
  // not the default. When only the overall limit is set, the row group cache gets one 64th of it:
  // 33554432 / 64 = 524288. With neither variable the budget is 1048576.
  const Case cases[] = {
      {{{name, "+4096"}}, 4096},
      {{{name, "-1"}}, 0},
      {{{name, "abc"}}, 0},
      {{{name, ""}}, 0},
      {{{name, "18446744073709551616"}}, 0},
      {{{"ZELKRA_CACHE_MAX_BYTES", "33554432"}}, 524288},
      {{}, 1048576},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SnapshotCacheBudgets::from_env(core::env_from_map(c.env)).row_group, c.expected);
  }
}

}  // namespace
}  // namespace zelkra::storage
