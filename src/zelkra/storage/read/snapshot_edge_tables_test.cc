// Edge reads over the memtable, the staged overlay and three pairs of edge tables, checked
// against an oracle that keeps every version of every edge: the newest version by LSN wins and
// a tombstone hides the edge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/edge_table_fixture.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using testing_edges::EdgeTableOptions;
using testing_edges::EdgeTablePair;
using testing_edges::TableEdge;

constexpr const char* kEdgeType = "KNOWS";

// One version of one edge, wherever it lies.
struct EdgeVersionSpec {
  NodeId src;
  NodeId dst;
  uint64_t lsn = 0;
  bool tombstone = false;
  std::string note;               // an undeclared property, "" for none
  std::optional<int64_t> weight;  // the declared property "w"
};

core::PropertyMap edge_spec_properties(const EdgeVersionSpec& v) {
  core::PropertyMap map;
  if (!v.note.empty()) map["note"] = core::Value::str(v.note);
  if (v.weight) map["w"] = core::Value::i64(*v.weight);
  return map;
}

TableEdge edge_spec_table_row(const EdgeVersionSpec& v) {
  TableEdge e{v.src, v.dst, v.lsn, v.tombstone, std::nullopt, {std::nullopt}};
  if (!v.tombstone) {
    if (!v.note.empty()) e.overflow_json = R"({"note":")" + v.note + R"("})";
    if (v.weight) e.declared[0] = std::to_string(*v.weight);
  }
  return e;
}

void edge_spec_insert(MemtableMap& map, const EdgeVersionSpec& v) {
  MemtableEntry entry{nullptr, v.lsn};
  if (!v.tombstone) {
    core::EdgeWriteRecord record{edge_spec_properties(v), 0};
    entry.payload = SharedBytes::copy_of(core::EdgeWriteRecord::to_json(record));
  }
  map.insert(MemKey::edge(kEdgeType, v.src, v.dst), std::move(entry));
}

// The graph in its sources: three table batches (a level-1 one and two level-0 ones), the
// committed memtable and the staged overlay; every edge version also in the oracle.
struct EdgeTablesWorld {
  std::shared_ptr<CountingObjectStore> store =
      std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  StoreHandle handle{store, NamespacePaths{"root", "ns"}};
  std::string root = "root/ns";
  std::vector<EdgeTablePair> tables;
  MemtableMap memtable;
  MemtableMap staged;
  std::map<std::pair<NodeId, NodeId>, std::vector<EdgeVersionSpec>> versions;
  std::vector<NodeId> nodes;

  void add_batch(const std::vector<EdgeVersionSpec>& batch, uint32_t level) {
    std::vector<TableEdge> rows;
    for (const EdgeVersionSpec& v : batch) {
      rows.push_back(edge_spec_table_row(v));
      versions[{v.src, v.dst}].push_back(v);
    }
    EdgeTableOptions options;
    options.level = level;
    options.fence_min_keys = 8;  // a fence over the keys, as large tables have
    options.fence_stride = 4;
    tables.push_back(
        testing_edges::write_edge_tables(*store, root, kEdgeType, {"w"}, rows, options));
  }
  void add_memtable(const EdgeVersionSpec& v, bool to_staged) {
    edge_spec_insert(to_staged ? staged : memtable, v);
    versions[{v.src, v.dst}].push_back(v);
  }

  catalog::Manifest manifest() const {
    catalog::Manifest m;
    m.version = 7;
    catalog::EdgeTypeDef def;
    def.name = kEdgeType;
    def.src_label = "P";
    def.dst_label = "P";
    catalog::PropertyDef w;
    w.name = "w";
    w.data_type = catalog::DataType{catalog::DataType::Kind::Int64};
    def.properties.push_back(w);
    m.schema.edge_types[kEdgeType] = def;
    for (const EdgeTablePair& pair : tables) {
      m.ssts.push_back(pair.forward);
      m.ssts.push_back(pair.inverse);
    }
    return m;
  }
  std::unique_ptr<Snapshot> snapshot(bool with_staged,
                                     std::shared_ptr<StorageCaches> caches = nullptr) const {
    auto snapshot =
        std::make_unique<Snapshot>(LoadedManifest::make(catalog::ManifestPointer{7, 1, "p"},
                                                        manifest(), std::nullopt, std::nullopt),
                                   std::make_shared<const MemtableMap>(memtable), handle);
    if (with_staged && !staged.empty())
      SnapshotSetup::state(*snapshot).attach_staged(staged, {}, false);
    SnapshotSetup::state(*snapshot).attach_storage_caches(std::move(caches));
    return snapshot;
  }

  // The newest version of each edge, when live.
  std::map<std::pair<NodeId, NodeId>, EdgeVersionSpec> live(bool with_staged) const {
    std::map<std::pair<NodeId, NodeId>, EdgeVersionSpec> out;
    for (const auto& [key, list] : versions) {
      const EdgeVersionSpec* best = nullptr;
      for (const EdgeVersionSpec& v : list) {
        const bool staged_version = staged.get(MemKey::edge(kEdgeType, v.src, v.dst)) &&
                                    staged.get(MemKey::edge(kEdgeType, v.src, v.dst))->lsn == v.lsn;
        if (staged_version && !with_staged) continue;
        if (!best || v.lsn > best->lsn) best = &v;
      }
      if (best && !best->tombstone) out.emplace(key, *best);
    }
    return out;
  }
};

// Random versions of edges among `node_count` nodes (power-law-ish sources), spread over three
// table batches, the memtable and the overlay; LSNs are distinct and random, so a deeper table
// may hold a newer version than a shallower one.
EdgeTablesWorld random_edge_world(uint64_t seed, size_t node_count, size_t edge_count) {
  std::mt19937_64 rng(seed);
  EdgeTablesWorld w;
  for (size_t i = 0; i < node_count; ++i) w.nodes.push_back(test_node_id(i * 3 + 1, 5));
  std::vector<uint64_t> lsns(edge_count * 3);
  for (size_t i = 0; i < lsns.size(); ++i) lsns[i] = i + 1;
  std::shuffle(lsns.begin(), lsns.end(), rng);
  size_t next_lsn = 0;
  std::vector<std::vector<EdgeVersionSpec>> batches(3);
  std::set<std::pair<NodeId, NodeId>> in_batch[3];
  for (size_t e = 0; e < edge_count; ++e) {
    const NodeId src = w.nodes[std::min<size_t>(node_count - 1, rng() % (1 + rng() % node_count))];
    const NodeId dst = w.nodes[rng() % node_count];
    const size_t copies = 1 + rng() % 3;
    for (size_t c = 0; c < copies; ++c) {
      EdgeVersionSpec v{src, dst, lsns[next_lsn++], rng() % 5 == 0, "", std::nullopt};
      if (!v.tombstone) {
        if (rng() % 2) v.note = "n" + std::to_string(rng() % 50);
        if (rng() % 3) v.weight = static_cast<int64_t>(rng() % 1000);
      }
      const size_t where = rng() % 5;
      if (where < 3) {
        if (!in_batch[where].insert({src, dst}).second) continue;  // one version per table
        batches[where].push_back(v);
      } else {
        const bool to_staged = where == 4;
        const MemtableMap& part = to_staged ? w.staged : w.memtable;
        if (part.get(MemKey::edge(kEdgeType, src, dst))) continue;  // one version per map
        w.add_memtable(v, to_staged);
      }
    }
  }
  w.add_batch(batches[0], 1);
  w.add_batch(batches[1], 0);
  w.add_batch(batches[2], 0);
  return w;
}

StorageCacheBudgets edge_tables_budgets() {
  StorageCacheBudgets b;
  b.object_bytes = b.decoded_row_groups = b.property_sidecars = b.sst_metadata = 8 << 20;
  b.edge_streams = b.edge_readers = b.bloom_filters = b.search_segments = 8 << 20;
  b.registry = 8 << 20;
  return b;
}

std::string edge_props_text(const core::PropertyMap& map) {
  std::string out;
  core::json::serialize_property_map(map, out);
  return out;
}

bool edge_records_equal(const EdgeRecord& a, const EdgeRecord& b) {
  return a.edge_type == b.edge_type && a.src == b.src && a.dst == b.dst &&
         edge_props_text(a.properties) == edge_props_text(b.properties) && a.lsn == b.lsn;
}

EdgeRecord edge_spec_record(const EdgeVersionSpec& v) {
  return EdgeRecord{kEdgeType, v.src, v.dst, edge_spec_properties(v), v.lsn};
}

void expect_edges_equal(const std::vector<EdgeRecord>& got, const std::vector<EdgeRecord>& want,
                        const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(edge_records_equal(got[i], want[i]))
        << what << " #" << i << " lsn " << got[i].lsn << " vs " << want[i].lsn;
  }
}

// Every read of the snapshot against the oracle.
void check_edge_reads(const EdgeTablesWorld& w, const Snapshot& s, bool with_staged) {
  const auto live = w.live(with_staged);
  std::vector<EdgeRecord> all;
  for (const auto& [key, v] : live) all.push_back(edge_spec_record(v));
  expect_edges_equal(s.edges().scan(kEdgeType), all, "scan");
  EXPECT_EQ(s.edges().count(kEdgeType), all.size());
  // The ends-only scan: the same edges, with the declared integer "w" as a number, the string
  // "note" as none, and nothing read when no property is asked for.
  for (const std::optional<std::string_view> property :
       {std::optional<std::string_view>("w"), std::optional<std::string_view>("note"),
        std::optional<std::string_view>()}) {
    std::vector<MergedEdgeVersion> ends;
    s.edges().scan_ends(kEdgeType, property,
                        [&](const MergedEdgeVersion& e) { ends.push_back(e); });
    ASSERT_EQ(ends.size(), all.size());
    size_t i = 0;
    for (const auto& [key, v] : live) {
      EXPECT_EQ(std::make_pair(ends[i].src, ends[i].dst), key);
      std::optional<double> want;
      if (property == "w" && v.weight) want = static_cast<double>(*v.weight);
      EXPECT_EQ(ends[i].number, want) << i;
      ++i;
    }
  }

  // The distinct values of the declared "w" and the overflow's "note": those of the versions
  // the snapshot sees (the live edges' among them), a lack among them where a version lacks
  // one; none past the limit.
  for (const std::string property : {"w", "note"}) {
    SCOPED_TRACE(property);
    std::set<std::string> stored;
    bool lacking = false;
    for (const auto& [key, list] : w.versions) {
      for (const EdgeVersionSpec& v : list) {
        const bool staged_version =
            w.staged.get(MemKey::edge(kEdgeType, v.src, v.dst)) &&
            w.staged.get(MemKey::edge(kEdgeType, v.src, v.dst))->lsn == v.lsn;
        if (staged_version && !with_staged) continue;
        const core::PropertyMap map = edge_spec_properties(v);
        const auto it = map.find(property);
        if (it == map.end()) {
          lacking = true;
        } else {
          stored.insert(edge_props_text({{property, it->second}}));
        }
      }
    }
    // A read that stops at one stored value (or at a lack) returns it among values met before
    // it, and keeps no table's values cut short: the full reads below see every value.
    if (!stored.empty()) {
      const std::string wanted = *stored.rbegin();
      const std::optional<EdgePropertyValues> cut = s.edges().property_values(
          kEdgeType, property, stored.size(), false, [&](const core::Value* value) {
            return value != nullptr && edge_props_text({{property, *value}}) == wanted;
          });
      ASSERT_TRUE(cut.has_value());
      ASSERT_FALSE(cut->values.empty());
      EXPECT_EQ(edge_props_text({{property, cut->values.back()}}), wanted);
      for (const core::Value& value : cut->values) {
        EXPECT_TRUE(stored.count(edge_props_text({{property, value}})) == 1);
      }
    }
    if (lacking) {
      const std::optional<EdgePropertyValues> cut =
          s.edges().property_values(kEdgeType, property, stored.size(), false,
                                    [](const core::Value* value) { return value == nullptr; });
      ASSERT_TRUE(cut.has_value());
      EXPECT_TRUE(cut->missing);
    }
    const std::optional<EdgePropertyValues> found =
        s.edges().property_values(kEdgeType, property, stored.size());
    ASSERT_TRUE(found.has_value());
    std::set<std::string> got;
    for (const core::Value& value : found->values) got.insert(edge_props_text({{property, value}}));
    EXPECT_EQ(got.size(), found->values.size());  // each once
    EXPECT_EQ(got, stored);
    EXPECT_EQ(found->missing, lacking);
    EXPECT_FALSE(s.edges().property_values(kEdgeType, property, stored.size() / 2).has_value());
    // A stop that holds of no value reads them all.
    const std::optional<EdgePropertyValues> uncut = s.edges().property_values(
        kEdgeType, property, stored.size(), false, [](const core::Value*) { return false; });
    ASSERT_TRUE(uncut.has_value());
    EXPECT_EQ(uncut->values.size(), stored.size());
    EXPECT_EQ(uncut->missing, lacking);
    // The same from each table's whole object as from the property's own pages.
    setenv("ZELKRA_EDGE_VALUES_PAGES", "0", 1);
    const std::optional<EdgePropertyValues> whole =
        s.edges().property_values(kEdgeType, property, stored.size());
    const bool whole_past_limit =
        s.edges().property_values(kEdgeType, property, stored.size() / 2).has_value();
    unsetenv("ZELKRA_EDGE_VALUES_PAGES");
    ASSERT_TRUE(whole.has_value());
    std::set<std::string> whole_got;
    for (const core::Value& value : whole->values) {
      whole_got.insert(edge_props_text({{property, value}}));
    }
    EXPECT_EQ(whole_got, stored);
    EXPECT_EQ(whole->missing, lacking);
    EXPECT_FALSE(whole_past_limit);
  }

  for (const NodeId& node : w.nodes) {
    std::vector<EdgeRecord> out, in;
    for (const auto& [key, v] : live) {
      if (v.src == node) out.push_back(edge_spec_record(v));
    }
    for (const auto& [key, v] : live) {
      if (v.dst == node) in.push_back(edge_spec_record(v));
    }
    std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) { return a.src < b.src; });
    expect_edges_equal(s.edges().lookup(kEdgeType, node, EdgeDirection::Outgoing), out, "out");
    expect_edges_equal(s.edges().lookup(kEdgeType, node, EdgeDirection::Incoming), in, "in");
  }

  // Every stored key, absent ones and repeats, in a shuffled batch.
  std::vector<EdgePointKey> keys;
  for (const auto& [key, list] : w.versions) keys.push_back({key.first, key.second});
  for (size_t i = 0; i < 20; ++i) keys.push_back({w.nodes[i], w.nodes[(i * 7) % w.nodes.size()]});
  for (size_t i = 0; i < keys.size(); i += 5) keys.push_back(keys[i]);
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(3));
  for (const bool with_properties : {false, true}) {
    const auto answers = s.edges().batch_point_lookup(kEdgeType, keys, with_properties);
    ASSERT_EQ(answers.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto it = live.find({keys[i].src, keys[i].dst});
      ASSERT_EQ(answers[i].has_value(), it != live.end()) << i;
      if (!answers[i]) continue;
      EXPECT_EQ(answers[i]->lsn, it->second.lsn);
      EXPECT_EQ(edge_props_text(answers[i]->properties),
                with_properties ? edge_props_text(edge_spec_properties(it->second)) : "{}");
    }
  }
}

TEST(SnapshotEdgeTables, EveryReadEqualsTheOracle) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const EdgeTablesWorld w = random_edge_world(seed, 60, 400);
    for (const bool with_staged : {false, true}) {
      SCOPED_TRACE(with_staged);
      check_edge_reads(w, *w.snapshot(with_staged), with_staged);
      const auto caches = StorageCaches::create(edge_tables_budgets());
      check_edge_reads(w, *w.snapshot(with_staged, caches), with_staged);
      // The point lookups went through the side-cars.
      EXPECT_GT(caches->edge_point_counters().lookups.load(), 0u);
      EXPECT_GT(caches->edge_point_counters().bytes_read.load(), 0u);
    }
  }
}

TEST(SnapshotEdgeTables, DamagedOrMissingSidecarsGiveTheSameAnswers) {
  // The side-car fallback: each damage leaves the answers as they were.
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;  // null: the object is removed
  } cases[] = {
      {"missing", nullptr},
      {"a flipped page byte", [](std::string& b) { b[64 + 200] ^= 0x55; }},
      {"a flipped value byte", [](std::string& b) { b[b.size() - 3] ^= 0x01; }},
      {"a foreign header", [](std::string& b) { b[0] = 'X'; }},
      {"truncated", [](std::string& b) { b.resize(b.size() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeTablesWorld w = random_edge_world(11, 40, 300);
    for (const EdgeTablePair& pair : w.tables) {
      ASSERT_FALSE(pair.sidecar_path.empty());
      const ObjectPath path = ObjectPath::from_text(w.root + "/" + pair.sidecar_path);
      if (!c.damage) {
        w.store->remove(path);
        continue;
      }
      std::string bytes = get_object_bytes(*w.store, path);
      c.damage(bytes);
      w.store->put(path, bytes);
    }
    check_edge_reads(w, *w.snapshot(false), false);
  }
}

// One forward table of edges 1->2 (live, LSN 3), 1->3 (tombstone, LSN 4) and 1->4 (live, LSN
// 5), whose side-car is replaced by one made of `values` (key 1->2, 1->3, 1->4 in order).
struct EdgePointProbeWorld {
  EdgeTablesWorld w;
  EdgeTablePair pair;
  explicit EdgePointProbeWorld(const std::vector<std::string>& values) {
    w.add_batch({{test_node_id(1), test_node_id(2), 3, false, "a", 7},
                 {test_node_id(1), test_node_id(3), 4, true, "", std::nullopt},
                 {test_node_id(1), test_node_id(4), 5, false, "", std::nullopt}},
                0);
    pair = w.tables.back();
    testing_edges::PagedEdgePointSink sink;
    for (size_t i = 0; i < values.size(); ++i) {
      const std::array<uint8_t, 32> key =
          EdgePointKey{test_node_id(1), test_node_id(2 + i)}.bytes();
      sink.push(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), values[i]);
    }
    sink.finish();
    w.store->put(ObjectPath::from_text(w.root + "/" + pair.sidecar_path), sink.bytes);
  }
  std::vector<EdgePointKey> keys() const {
    return {{test_node_id(1), test_node_id(2)},
            {test_node_id(1), test_node_id(3)},
            {test_node_id(1), test_node_id(4)}};
  }
};

std::string edge_point_value(uint64_t lsn, bool tombstone, std::string payload) {
  std::string out;
  sst::edges::EdgePointEntry{lsn, tombstone, std::move(payload)}.encode(out);
  return out;
}

TEST(SnapshotEdgeTables, SidecarProbeTrustsOnlyAWholeSidecar) {
  const std::string live = edge_point_value(3, false, R"({"note":"a","w":7})");
  const std::string dead = edge_point_value(4, true, "");
  const std::string bare = edge_point_value(5, false, "");
  const std::string not_json = edge_point_value(5, false, "not json");
  struct Case {
    const char* name;
    std::vector<std::string> values;
    bool usable_without_properties;
    bool usable_with_properties;
  };
  const Case cases[] = {
      {"well formed", {live, dead, edge_point_value(5, false, "{}")}, true, true},
      {"an empty live payload", {live, dead, bare}, true, false},
      {"a payload that is no JSON", {live, dead, not_json}, true, false},
      {"trailing characters", {live, dead, edge_point_value(5, false, "{} x")}, true, false},
      {"one entry short of the table", {live, dead}, false, false},
      {"a malformed record", {live, dead.substr(0, 20), bare}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgePointProbeWorld p(c.values);
    const auto s = p.w.snapshot(false);
    for (const bool with_properties : {false, true}) {
      const SidecarProbe probe =
          s->edges().probe_point_sidecar(p.pair.forward, p.keys(), with_properties);
      EXPECT_EQ(probe.usable,
                with_properties ? c.usable_with_properties : c.usable_without_properties);
      if (!probe.usable) continue;
      ASSERT_EQ(probe.versions.size(), 3u);
      EXPECT_EQ(probe.versions[1].second.lsn, 4u);
      EXPECT_TRUE(std::holds_alternative<EdgePointTombstone>(probe.versions[1].second.payload));
      const auto& first = std::get<core::PropertyMap>(probe.versions[0].second.payload);
      EXPECT_EQ(edge_props_text(first), with_properties ? R"({"note":"a","w":7})" : "{}");
      // Whatever the side-car gave, the lookup answers as the table does.
      const auto answers = s->edges().batch_point_lookup(kEdgeType, p.keys(), with_properties);
      EXPECT_TRUE(answers[0] && !answers[1] && answers[2]);
    }
    const auto answers = s->edges().batch_point_lookup(kEdgeType, p.keys(), true);
    ASSERT_TRUE(answers[0] && !answers[1] && answers[2]);
    EXPECT_EQ(edge_props_text(answers[0]->properties), R"({"note":"a","w":7})");
    EXPECT_EQ(answers[2]->lsn, 5u);
  }
}

TEST(SnapshotEdgeTables, SidecarErrorsOtherThanItsOwnFailTheLookup) {
  EdgePointProbeWorld p({edge_point_value(3, false, "{}"), edge_point_value(4, true, ""),
                         edge_point_value(5, false, "{}")});
  auto faulty = std::make_shared<FaultyObjectStore>(p.w.store);
  faulty->fail(FaultyObjectStore::Match::op(FaultyObjectStore::Op::Head).key_contains(".epidx"), 1);
  p.w.handle.store = faulty;
  const auto s = p.w.snapshot(false);
  try {
    s->edges().point_exists(kEdgeType, p.keys()[0]);
    ADD_FAILURE() << "a store failure of the side-car was taken for a fallback";
  } catch (const core::StorageError& e) {
    EXPECT_EQ(e.kind(), core::StorageError::Kind::ObjectStore) << e.what();
  }
  // A missing side-car is a fallback.
  p.w.store->remove(ObjectPath::from_text(p.w.root + "/" + p.pair.sidecar_path));
  EXPECT_TRUE(s->edges().point_exists(kEdgeType, p.keys()[0]));
  EXPECT_FALSE(s->edges().point_exists(kEdgeType, p.keys()[1]));
}

TEST(SnapshotEdgeTables, OneHeadPerTablePerSnapshot) {
  const EdgeTablesWorld w = random_edge_world(5, 50, 400);
  const auto snapshot = w.snapshot(false, StorageCaches::create(edge_tables_budgets()));
  for (const NodeId& node : w.nodes) {
    snapshot->edges().lookup(kEdgeType, node, EdgeDirection::Outgoing);
    snapshot->edges().lookup(kEdgeType, node, EdgeDirection::Incoming);
  }
  // Six tables, each bound once; blooms and whole objects are GETs, never HEADs.
  EXPECT_EQ(w.store->heads.load(), 6u);
  EXPECT_EQ(snapshot->state().edge_reader_cache().size(), 6u);
  const auto next = w.snapshot(false);
  next->edges().lookup(kEdgeType, w.nodes[0], EdgeDirection::Outgoing);
  EXPECT_GT(w.store->heads.load(), 6u);
}

// A store whose HEAD answers for another object.
class RelocatingHeadStore : public CountingObjectStore {
 public:
  using CountingObjectStore::CountingObjectStore;
  ObjectMeta head(const ObjectPath& key) override {
    ObjectMeta meta = CountingObjectStore::head(key);
    meta.location = ObjectPath::from_text(key.text() + ".elsewhere");
    return meta;
  }
};

TEST(SnapshotEdgeTables, EdgeReaderCacheKeepsReadersWithinItsBudget) {
  EdgeTablesWorld w;
  w.add_batch({{test_node_id(1), test_node_id(2), 1, false, "", std::nullopt}}, 0);
  const std::string path = w.root + "/" + w.tables[0].forward.path;
  auto snapshot_with = [&](uint64_t budget) {
    SnapshotCacheBudgets budgets;
    budgets.edge_reader = budget;
    return std::make_unique<Snapshot>(
        std::make_shared<const LoadedManifest>(LoadedManifest::make(
            catalog::ManifestPointer{7, 1, "p"}, w.manifest(), std::nullopt, std::nullopt)),
        nullptr, w.handle, budgets);
  };
  const auto kept = snapshot_with(1 << 20);
  const auto first = kept->edges().paged_reader(path);
  EXPECT_EQ(kept->edges().paged_reader(path), first);
  EXPECT_EQ(w.store->heads.load(), 1u);
  EXPECT_GT(kept->state().edge_reader_cache().used_bytes(), 256 + path.size() + 536);
  // A doubled "/" is another key for the same object.
  const std::string doubled = w.root + "//" + w.tables[0].forward.path;
  EXPECT_NE(kept->edges().paged_reader(doubled), first);
  EXPECT_EQ(kept->state().edge_reader_cache().size(), 2u);

  const auto none = snapshot_with(0);  // also what an unparsable budget gives
  EXPECT_NE(none->edges().paged_reader(path), none->edges().paged_reader(path));
  EXPECT_EQ(w.store->heads.load(), 4u);
  EXPECT_EQ(none->state().edge_reader_cache().size(), 0u);

  auto relocating = std::make_shared<RelocatingHeadStore>(w.store->inner());
  w.handle.store = relocating;
  const auto moved = snapshot_with(1 << 20);
  EXPECT_THROW_MESSAGE(moved->edges().paged_reader(path), core::StorageError,
                       "corrupted artefact at " + path +
                           ": edge HEAD returned metadata for unexpected location " + path +
                           ".elsewhere");
  EXPECT_EQ(moved->state().edge_reader_cache().size(), 0u);
}

TEST(SnapshotEdgeTables, EqualLsnsGoToTheFirstSource) {
  // The same edge with LSN 5 in the memtable and in two tables with distinct properties: the
  // memtable wins; without it, the table met first (level 0 before level 1; for edge points
  // the larger max_lsn, then the later position).
  const NodeId a = test_node_id(1), b = test_node_id(2);
  for (const bool in_memtable : {true, false}) {
    EdgeTablesWorld w;
    w.nodes = {a, b};
    w.add_batch({{a, b, 5, false, "deep", 1}, {b, a, 9, false, "", std::nullopt}}, 1);
    w.add_batch({{a, b, 5, false, "shallow", 2}}, 0);
    if (in_memtable) edge_spec_insert(w.memtable, {a, b, 5, false, "mem", 3});
    const auto s = w.snapshot(false);
    const std::string want = in_memtable ? "mem" : "shallow";
    const auto out = s->edges().lookup(kEdgeType, a, EdgeDirection::Outgoing);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(*out[0].properties.at("note").get_if<std::string>(), want);
    const auto in = s->edges().lookup(kEdgeType, b, EdgeDirection::Incoming);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(*in[0].properties.at("note").get_if<std::string>(), want);
    // Scans read the tables in the group's order: by key range, the narrower shallow one first.
    EXPECT_EQ(*s->edges().scan(kEdgeType)[0].properties.at("note").get_if<std::string>(), want);
    // So does the ends-only scan: its number is that of the same version.
    std::vector<std::optional<double>> numbers;
    s->edges().scan_ends(kEdgeType, "w",
                         [&](const MergedEdgeVersion& e) { numbers.push_back(e.number); });
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(numbers[0], in_memtable ? 3.0 : 2.0);
    // Edge points visit the larger max_lsn first: the deep table (max_lsn 9).
    const auto point = s->edges().point_record(kEdgeType, {a, b});
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(*point->properties.at("note").get_if<std::string>(), in_memtable ? "mem" : "deep");
  }
}

TEST(SnapshotEdgeTables, CountFromStatisticsCorrectedByTheMemtable) {
  // One table of 10 rows, 2 of them tombstones; the memtable adds one edge and deletes one live
  // table edge, and deletes one edge the table does not hold: 8 + 1 - 1.
  EdgeTablesWorld w;
  std::vector<EdgeVersionSpec> batch;
  for (uint64_t i = 0; i < 10; ++i) {
    batch.push_back({test_node_id(i), test_node_id(100 + i), i + 1, i >= 8, "", std::nullopt});
  }
  w.add_batch(batch, 0);
  edge_spec_insert(w.memtable, {test_node_id(50), test_node_id(51), 20, false, "", std::nullopt});
  edge_spec_insert(w.memtable, {test_node_id(0), test_node_id(100), 21, true, "", std::nullopt});
  edge_spec_insert(w.memtable, {test_node_id(60), test_node_id(61), 22, true, "", std::nullopt});
  const auto s = w.snapshot(false);
  EXPECT_EQ(s->edges().count(kEdgeType), 8u);
  EXPECT_EQ(s->edges().scan(kEdgeType).size(), 8u);
  // Without the memtable no table data is read at all.
  w.memtable = MemtableMap{};
  const uint64_t gets = w.store->gets.load();
  EXPECT_EQ(w.snapshot(false)->edges().count(kEdgeType), 8u);
  EXPECT_EQ(w.store->gets.load(), gets);
  EXPECT_EQ(w.store->heads.load(), 1u);  // only the first count opened the reader
}

// Past a few memtable edges per table row, count merges the key columns instead of probing:
// the same answer, a tombstone over a table edge and one over nothing included.
TEST(SnapshotEdgeTables, CountMergesManyMemtableEdgesOverATable) {
  EdgeTablesWorld w;
  std::vector<EdgeVersionSpec> batch;
  for (uint64_t i = 0; i < 2000; ++i) {
    batch.push_back({test_node_id(i), test_node_id(i + 1), i + 1, i % 10 == 0, "", std::nullopt});
  }
  w.add_batch(batch, 0);
  for (uint64_t i = 0; i < 3000; i += 2) {
    edge_spec_insert(
        w.memtable, {test_node_id(i), test_node_id(i + 1), 5000 + i, i % 6 == 0, "", std::nullopt});
  }
  const auto s = w.snapshot(false);
  EXPECT_EQ(s->edges().count(kEdgeType), s->edges().scan(kEdgeType).size());
  EXPECT_EQ(s->edges().count(kEdgeType), 2000u);
}

TEST(SnapshotEdgeTables, BloomScreenKeepsTablesUnopened) {
  EdgeTablesWorld w;
  w.add_batch({{test_node_id(1), test_node_id(2), 1, false, "", std::nullopt}}, 0);
  const auto s = w.snapshot(false);
  // A node outside every table's key range costs no request; one inside the range but ruled
  // out by the bloom filter costs the filter only.
  EXPECT_TRUE(s->edges().lookup(kEdgeType, test_node_id(9), EdgeDirection::Outgoing).empty());
  EXPECT_EQ(w.store->gets.load() + w.store->heads.load(), 0u);
  EXPECT_EQ(s->edges().lookup(kEdgeType, test_node_id(1), EdgeDirection::Outgoing).size(), 1u);
  EXPECT_EQ(s->edges().batch_point_lookup(kEdgeType, {}, true).size(), 0u);
  const uint64_t requests = w.store->gets.load() + w.store->heads.load();
  EXPECT_FALSE(s->edges().point_exists(kEdgeType, {test_node_id(1), test_node_id(3)}));
  EXPECT_TRUE(s->edges().point_exists(kEdgeType, {test_node_id(1), test_node_id(2)}));
  EXPECT_GE(w.store->gets.load() + w.store->heads.load(), requests);
}

TEST(SnapshotEdgeTables, ScansTestTheQueryLimits) {
  EdgeTablesWorld w;
  std::vector<EdgeVersionSpec> batch;
  for (uint64_t i = 0; i < 3000; ++i) {
    batch.push_back({test_node_id(i), test_node_id(i + 1), i + 1, false, "", std::nullopt});
  }
  w.add_batch(batch, 0);
  w.add_batch({{test_node_id(0), test_node_id(7), 9000, false, "", std::nullopt}}, 0);
  const auto s = w.snapshot(false);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  QueryLimits limits;
  limits.cancel = flag;
  QueryLimitsScope installed(limits);
  EXPECT_THROW_MESSAGE(s->edges().scan(kEdgeType), core::StorageError,
                       "query cancelled by administrator");
  EXPECT_THROW_MESSAGE(s->edges().count(kEdgeType), core::StorageError,
                       "query cancelled by administrator");
}

TEST(SnapshotEdgeTables, EdgePointValueChecksNameTheFault) {
  std::string good;
  sst::edges::EdgePointEntry{7, false, R"({"a":1})"}.encode(good);
  std::string tombstone;
  sst::edges::EdgePointEntry{7, true, ""}.encode(tombstone);
  const struct {
    const char* name;
    std::string bytes;
    std::function<void(std::string&)> damage;
    const char* message;
  } cases[] = {
      {"short", good, [](std::string& b) { b.resize(20); }, "invalid edge-point value header"},
      {"magic", good, [](std::string& b) { b[0] = 'Y'; }, "invalid edge-point value header"},
      {"flags", good, [](std::string& b) { b[12] = 2; }, "edge-point value has unknown flags 0x02"},
      {"length", good, [](std::string& b) { b.push_back(' '); },
       "edge-point property payload length mismatch"},
      {"checksum", good, [](std::string& b) { b[5] ^= 1; }, "edge-point value checksum mismatch"},
      {"tombstone payload", tombstone,
       [](std::string& b) {
         b.clear();
         sst::edges::EdgePointEntry{7, true, "{}"}.encode(b);
       },
       "edge-point tombstone carries a property payload"},
  };
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    c.damage(bytes);
    EXPECT_THROW_MESSAGE(sst::edges::EdgePointEntry::decode(bytes), core::StorageError,
                         std::string("invariant violation: ") + c.message)
        << c.name;
  }
  EXPECT_EQ(sst::edges::EdgePointEntry::decode(good).payload, R"({"a":1})");
  EXPECT_TRUE(sst::edges::EdgePointEntry::decode(tombstone).tombstone);
}

}  // namespace
}  // namespace zelkra::storage
