// Node lookups through node tables: single and batched, against a brute-force model, with and
// without the side-car shortcuts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using catalog::DataType;
using core::NodeId;
using core::Value;
using sst::nodes::NodeSstRow;
using testing::NodeTableContent;

catalog::PropertyDef typed(std::string name, DataType::Kind kind) {
  catalog::PropertyDef def;
  def.name = std::move(name);
  def.data_type = DataType{kind, 0};
  return def;
}

// Labels as the manifest declares them now; table "old" was written before "age" was declared.
const catalog::LabelDef kLabelA{
    "A", {typed("name", DataType::Kind::Utf8), typed("age", DataType::Kind::Int64)}};
const catalog::LabelDef kLabelAOld{"A", {typed("name", DataType::Kind::Utf8)}};
const catalog::LabelDef kLabelB{"B", {typed("score", DataType::Kind::Float64)}};
const std::vector<std::string> kLabelNames{"A", "B"};

std::string lookup_text(const std::optional<NodeRecord>& r) {
  if (!r) return "none";
  std::string out = r->id.to_string() + " [";
  for (const std::string& label : r->labels) out += label + ",";
  return out + "] " + Value::map(r->properties).debug() + " lsn=" + std::to_string(r->lsn) +
         " sv=" + std::to_string(r->schema_version);
}

// One stored version: a tombstone when `record` is absent.
struct Version {
  uint64_t lsn = 0;
  std::optional<core::NodeWriteRecord> record;
};

// Sources in the order reads offer them: the memtable, then the tables in manifest order.
struct TableWorkload {
  uint64_t node_count = 0;
  std::map<uint64_t, Version> memtable;
  std::vector<std::map<uint64_t, Version>> tables;

  // The model: the greatest LSN wins, the first source met on a tie; a tombstone hides.
  std::optional<NodeRecord> expected(const std::string& label, uint64_t n) const {
    std::optional<Version> best;
    const auto offer = [&](const std::map<uint64_t, Version>& source) {
      auto it = source.find(n);
      if (it != source.end() && (!best || it->second.lsn > best->lsn)) best = it->second;
    };
    offer(memtable);
    for (const auto& table : tables) offer(table);
    if (!best || !best->record) return std::nullopt;
    NodeRecord record{
        test_node_id(n), {}, best->record->properties, best->lsn, best->record->schema_version};
    for (uint32_t id : best->record->labels) record.labels.insert(kLabelNames[id]);
    if (!label.empty() && !record.labels.contains(label)) return std::nullopt;
    return record;
  }
};

Version random_version(std::mt19937_64& rng, uint32_t scope_label) {
  Version v;
  v.lsn = 1 + rng() % 6;  // few LSNs: ties between sources are common
  if (rng() % 5 == 0) return v;
  core::NodeWriteRecord record;
  record.schema_version = rng() % 3;
  record.labels = {scope_label};
  if (rng() % 3 == 0) record.labels.push_back(1 - scope_label);
  if (rng() % 4 != 0) record.properties["name"] = Value::str("n" + std::to_string(rng() % 100));
  if (rng() % 2 == 0) record.properties["age"] = Value::i64(static_cast<int64_t>(rng() % 90));
  if (rng() % 3 == 0) record.properties["score"] = Value::f64(double(rng() % 7) / 4);
  if (rng() % 5 == 0) record.properties["note"] = Value::str(std::string(rng() % 40, 'x'));
  v.record = std::move(record);
  return v;
}

std::vector<NodeSstRow> rows_of(const std::map<uint64_t, Version>& table) {
  std::vector<NodeSstRow> rows;
  for (const auto& [n, v] : table) {
    rows.push_back(NodeSstRow{
        v.record ? SharedBytes::copy_of(core::NodeWriteRecord::to_json(*v.record)) : nullptr,
        test_node_id(n), v.lsn});
  }
  return rows;
}

// Three overlapping node tables (two of label A, the first written before "age" was declared,
// one of B) and a memtable, over nodes 0..node_count-1.
struct Namespace {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  TableWorkload workload;
  std::vector<catalog::SstDescriptor> ssts;
  MemtableView memtable;

  explicit Namespace(uint64_t seed, uint64_t nodes = 400, uint64_t row_group_rows = 37) {
    std::mt19937_64 rng(seed);
    workload.node_count = nodes;
    workload.tables.resize(3);
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {0, nodes * 2 / 3}, {nodes / 4, nodes}, {nodes / 3, nodes * 5 / 6}};
    const uint32_t scopes[] = {0, 0, 1};
    for (size_t t = 0; t < 3; ++t) {
      for (uint64_t n = ranges[t].first; n < ranges[t].second; ++n) {
        if (rng() % 3 != 0) workload.tables[t][n] = random_version(rng, scopes[t]);
      }
    }
    MemtableMap map;
    for (uint64_t n = 0; n < nodes; ++n) {
      if (rng() % 4 != 0) continue;
      Version v = random_version(rng, static_cast<uint32_t>(rng() % 2));
      map.insert(
          MemKey::node(test_node_id(n)),
          MemtableEntry{
              v.record ? SharedBytes::copy_of(core::NodeWriteRecord::to_json(*v.record)) : nullptr,
              v.lsn});
      workload.memtable[n] = std::move(v);
    }
    memtable = std::make_shared<const MemtableMap>(std::move(map));
    const catalog::LabelDef written[] = {kLabelAOld, kLabelA, kLabelB};
    for (size_t t = 0; t < 3; ++t) {
      ssts.push_back(testing::put_node_table(
          store, NodeTableContent{"t" + std::to_string(t), written[t], rows_of(workload.tables[t]),
                                  0, row_group_rows}));
    }
  }

  std::unique_ptr<Snapshot> snapshot(std::shared_ptr<StorageCaches> caches = nullptr) const {
    auto s =
        std::make_unique<Snapshot>(testing::manifest_of(ssts, {kLabelA, kLabelB}, kLabelNames),
                                   memtable, store, SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
    SnapshotSetup::state(*s).attach_storage_caches(std::move(caches));
    return s;
  }
  std::string key(const std::string& relative) const {
    return store.paths.join().text() + "/" + relative;
  }
};

std::shared_ptr<StorageCaches> fresh_caches() {
  StorageCacheBudgets budgets;
  budgets.object_bytes = budgets.decoded_row_groups = budgets.sst_metadata = 64 << 20;
  budgets.bloom_filters = budgets.registry = 64 << 20;
  return StorageCaches::create(budgets);
}

// Every node (and a few beyond), by single and by batch lookup, for "", "A" and "B", equals the
// model. The batch asks for every id twice, in shuffled order.
void expect_lookups_match(const Namespace& ns, std::shared_ptr<StorageCaches> caches,
                          const std::string& context) {
  std::vector<NodeId> ids;
  for (uint64_t n = 0; n < ns.workload.node_count + 5; ++n) {
    ids.push_back(test_node_id(n));
    ids.push_back(test_node_id(n));
  }
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(7));
  for (const std::string label : {"", "A", "B"}) {
    const auto single = ns.snapshot(caches);
    for (uint64_t n = 0; n < ns.workload.node_count + 5; ++n) {
      ASSERT_EQ(lookup_text(single->nodes().lookup(label, test_node_id(n))),
                lookup_text(ns.workload.expected(label, n)))
          << context << " single, label '" << label << "', node " << n;
    }
    const auto batch = ns.snapshot(caches)->nodes().batch_lookup(label, ids);
    ASSERT_EQ(batch.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t n = test_node_number(ids[i]);
      ASSERT_EQ(lookup_text(batch[i]), lookup_text(ns.workload.expected(label, n)))
          << context << " batch, label '" << label << "', node " << n;
    }
  }
}

TEST(NodeLookup, SingleAndBatchEqualTheModelOverThreeTablesAndTheMemtable) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    const Namespace ns(seed);
    expect_lookups_match(ns, nullptr, "seed " + std::to_string(seed) + " bare");
    expect_lookups_match(ns, fresh_caches(), "seed " + std::to_string(seed) + " cached");
  }
}

// Batches of a few ids with repeats (those up to 16 ids find their repeats without a map), asked
// twice of one snapshot so that the second answers come from its node caches, equal the model.
TEST(NodeLookup, FewIdsWithRepeatsEqualTheModel) {
  const Namespace ns(4);
  std::mt19937_64 rng(11);
  for (const size_t size : {1, 2, 5, 16, 17}) {
    // Every third id repeats one drawn before; some ids are beyond the stored nodes.
    std::vector<uint64_t> numbers;
    for (size_t i = 0; i < size; ++i) {
      numbers.push_back(i % 3 == 2 ? numbers[rng() % numbers.size()]
                                   : rng() % (ns.workload.node_count + 5));
    }
    std::vector<NodeId> ids;
    for (const uint64_t n : numbers) ids.push_back(test_node_id(n));
    for (const bool cached : {false, true}) {
      for (const std::string label : {"", "A", "B"}) {
        const auto snapshot = ns.snapshot(cached ? fresh_caches() : nullptr);
        for (int round = 0; round < 2; ++round) {
          const auto batch = snapshot->nodes().batch_lookup(label, ids);
          ASSERT_EQ(batch.size(), ids.size());
          for (size_t i = 0; i < ids.size(); ++i) {
            const uint64_t n = test_node_number(ids[i]);
            ASSERT_EQ(lookup_text(batch[i]), lookup_text(ns.workload.expected(label, n)))
                << size << " ids, cached " << cached << ", round " << round << ", label '" << label
                << "', node " << n;
          }
        }
      }
    }
  }
}

TEST(NodeLookup, DamagedOrMissingSideCarsGiveTheSameAnswersThroughTheTables) {
  const Namespace ns(11);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;  // null: remove the object
  };
  const Case cases[] = {
      {"removed", nullptr},
      {"locator header", [](std::string& b) { b[20] ^= 1; }},
      {"record index header", [](std::string& b) { b[b.size() / 2] ^= 0x40; }},
      {"record values", [](std::string& b) { b[b.size() - 3] ^= 1; }},
      {"truncated", [](std::string& b) { b.resize(b.size() - 100); }},
  };
  for (const Case& c : cases) {
    for (const auto& sst : ns.ssts) {
      const ObjectPath key = ObjectPath::from_text(ns.key(sst.node_locator->path));
      std::string body = get_object_bytes(*ns.store.store, key);
      if (c.damage) {
        c.damage(body);
        ns.store.store->put(key, body);
      } else {
        ns.store.store->remove(key);
      }
    }
    expect_lookups_match(ns, fresh_caches(), c.name);
    for (const auto& sst : ns.ssts) {  // restore for the next case
      ns.store.store->put(
          ObjectPath::from_text(ns.key(sst.node_locator->path)),
          testing::node_locator_object(rows_of(ns.workload.tables[&sst - &ns.ssts[0]])));
    }
  }
}

// Which way answers: the node-record index reads no table; the locator reads only the located
// rows; an unusable side-car is not consulted at all.
TEST(NodeLookup, BatchWaysAndTheirFallbacks) {
  Namespace ns(5);
  const auto batch_all = [&](const Namespace& n, std::shared_ptr<StorageCaches> caches) {
    std::vector<NodeId> ids;
    for (uint64_t i = 0; i < n.workload.node_count; ++i) ids.push_back(test_node_id(i));
    const auto answers = n.snapshot(caches)->nodes().batch_lookup("", ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(lookup_text(answers[i]), lookup_text(n.workload.expected("", i))) << i;
    }
  };
  {
    auto caches = fresh_caches();
    batch_all(ns, caches);
    EXPECT_EQ(caches->paged_index_counters().lookups.load(), 3u);  // one per table
    EXPECT_EQ(caches->counters().at(StorageCacheCounters::kObjectBytesMisses), 0u);
  }
  // A locator whose path is not ".nloc2": the locator way, which reads the table.
  for (auto& sst : ns.ssts) {
    const std::string from = sst.node_locator->path;
    sst.node_locator->path = from.substr(0, from.size() - 1);
    ns.store.store->put(ObjectPath::from_text(ns.key(sst.node_locator->path)),
                        get_object_bytes(*ns.store.store, ObjectPath::from_text(ns.key(from))));
  }
  {
    auto caches = fresh_caches();
    batch_all(ns, caches);
    EXPECT_EQ(caches->paged_index_counters().lookups.load(), 3u);
    EXPECT_EQ(caches->counters().at(StorageCacheCounters::kObjectBytesMisses), 3u);
    EXPECT_EQ(caches->counters().at(StorageCacheCounters::kRowGroupInserts), 0u);
  }
  // A locator that does not cover every row is never consulted: the row groups answer.
  for (auto& sst : ns.ssts) sst.node_locator->entry_count += 1;
  {
    auto caches = fresh_caches();
    batch_all(ns, caches);
    EXPECT_EQ(caches->paged_index_counters().lookups.load(), 0u);
    EXPECT_GT(caches->counters().at(StorageCacheCounters::kRowGroupInserts), 0u);
  }
}

TEST(NodeLookup, ALocatorPointingAtAnotherNodesRowIsNotTrusted) {
  const StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"", "ns"}};
  const auto row = [](uint64_t n, const char* name) {
    core::NodeWriteRecord record{{{"name", Value::str(name)}}, 1, {0}};
    return NodeSstRow{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), test_node_id(n),
                      1};
  };
  // The table holds 1, 2, 4; its locator was built from 1, 3, 4, so 3 points at the row of 2.
  catalog::SstDescriptor sst = testing::put_node_table(
      store,
      NodeTableContent{"t", kLabelA, {row(1, "a"), row(2, "b"), row(4, "d")}, 0, 10, true, "nloc"});
  testing::put_object(store, sst.node_locator->path,
                      testing::node_locator_object({row(1, "a"), row(3, "c"), row(4, "d")}));
  Snapshot snapshot(testing::manifest_of({sst}, {kLabelA}, kLabelNames), nullptr, store,
                    SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
  const std::vector<NodeId> ids{test_node_id(2), test_node_id(3)};
  const auto answers = snapshot.nodes().batch_lookup("A", ids);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(answers[0]->properties.at("name").debug(), Value::str("b").debug());
  EXPECT_FALSE(answers[1]);
}

TEST(NodeLookup, ChunksOfTheConfiguredSize) {
  const Namespace ns(9, 300, 50);
  std::vector<NodeId> ids;
  for (uint64_t n = 0; n < 300; ++n) ids.push_back(test_node_id(n));
  const auto lookups_with = [&](const char* chunk) {
    if (chunk) {
      setenv("ZELKRA_BATCH_LOOKUP_CHUNK", chunk, 1);
    } else {
      unsetenv("ZELKRA_BATCH_LOOKUP_CHUNK");
    }
    auto caches = fresh_caches();
    const auto answers = ns.snapshot(caches)->nodes().batch_lookup("", ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(lookup_text(answers[i]), lookup_text(ns.workload.expected("", i))) << i;
    }
    unsetenv("ZELKRA_BATCH_LOOKUP_CHUNK");
    // Each chunk reads the node-record index of every table whose range it meets.
    return caches->paged_index_counters().lookups.load();
  };
  // The tables whose key range meets each chunk of `chunk` ids.
  const auto expected_reads = [&](uint64_t chunk) {
    uint64_t reads = 0;
    for (uint64_t start = 0; start < ids.size(); start += chunk) {
      for (const auto& sst : ns.ssts) {
        for (uint64_t n = start; n < std::min<uint64_t>(start + chunk, ids.size()); ++n) {
          if (!(ids[n].bytes < sst.min_key) && !(sst.max_key < ids[n].bytes)) {
            ++reads;
            break;
          }
        }
      }
    }
    return reads;
  };
  EXPECT_EQ(lookups_with(nullptr), 3u);  // one chunk of 8192
  EXPECT_EQ(lookups_with("0"), 3u);
  EXPECT_EQ(lookups_with("abc"), 3u);
  EXPECT_EQ(lookups_with("+100"), expected_reads(100));
  EXPECT_EQ(lookups_with("1"), expected_reads(1));

  // 20,000 ids run as 8192 + 8192 + 3616: three reads of a table covering them all.
  std::vector<NodeSstRow> rows;
  for (uint64_t n = 0; n < 20000; ++n) {
    core::NodeWriteRecord record{{}, 0, {0}};
    rows.push_back(NodeSstRow{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)),
                              test_node_id(n), 1});
  }
  const StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"", "big"}};
  const auto sst = testing::put_node_table(store, NodeTableContent{"big", kLabelA, rows});
  auto caches = fresh_caches();
  Snapshot snapshot(testing::manifest_of({sst}, {kLabelA}, kLabelNames), nullptr, store,
                    SnapshotCacheBudgets{0, 0, 0, 0});
  SnapshotSetup::state(snapshot).attach_storage_caches(caches);
  std::vector<NodeId> all;
  for (uint64_t n = 0; n < 20000; ++n) all.push_back(test_node_id(19999 - n));
  const auto answers = snapshot.nodes().batch_lookup("A", all);
  ASSERT_EQ(answers.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(answers[i]) << i;
    ASSERT_EQ(answers[i]->id, all[i]);
  }
  EXPECT_EQ(caches->paged_index_counters().lookups.load(), 3u);
}

TEST(NodeLookup, TablesFrom16MiBOnAreReadByRanges) {
  const Namespace ns(3, 60);
  auto counting = std::make_shared<CountingObjectStore>(ns.store.store);
  const StoreHandle store{counting, ns.store.paths};
  const auto lookup_with_size = [&](uint64_t size) {
    std::vector<catalog::SstDescriptor> ssts = {ns.ssts[1]};
    ssts[0].size_bytes = size;
    ssts[0].bloom.reset();
    Snapshot snapshot(testing::manifest_of(ssts, {kLabelA, kLabelB}, kLabelNames), nullptr, store,
                      SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
    return snapshot.nodes().lookup("", test_node_id(40));
  };
  // Below the threshold the object is fetched whole, whatever the descriptor says of its size;
  // from the threshold on it is read by ranges after a HEAD that checks the size.
  counting->heads = 0;
  EXPECT_NO_THROW(lookup_with_size(SnapshotState::kRangedReadThreshold - 1));
  EXPECT_EQ(counting->heads.load(), 0u);
  const uint64_t actual = ns.ssts[1].size_bytes;
  EXPECT_THROW_MESSAGE(lookup_with_size(SnapshotState::kRangedReadThreshold), core::StorageError,
                       "corrupted artefact at root/ns/" + ns.ssts[1].path +
                           ": node SST object size " + std::to_string(actual) +
                           " differs from descriptor size 16777216");
  EXPECT_EQ(counting->heads.load(), 1u);
}

// A table past 16 MiB, read by ranges: single lookups, a batch of few ids (a sparse read of the
// row group, not cached) and a batch of many (the row group read whole and cached).
TEST(NodeLookup, RangedTableAnswersLikeTheModel) {
  std::mt19937_64 rng(21);
  const catalog::LabelDef label{"A", {typed("blob", DataType::Kind::Binary)}};
  std::vector<NodeSstRow> rows;
  std::map<uint64_t, std::vector<uint8_t>> blobs;
  for (uint64_t n = 0; n < 18000; ++n) {
    std::vector<uint8_t> blob(1000);
    for (uint8_t& c : blob) c = static_cast<uint8_t>(rng());
    core::NodeWriteRecord record{{{"blob", Value::bytes(blob)}}, 1, {0}};
    rows.push_back(NodeSstRow{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)),
                              test_node_id(n * 2), 1 + n});
    blobs[n * 2] = blob;
  }
  const StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"", "ranged"}};
  auto sst = testing::put_node_table(store, NodeTableContent{"r", label, rows, 1, 131072, false});
  ASSERT_GE(sst.size_bytes, SnapshotState::kRangedReadThreshold);
  const auto check = [&](const std::optional<NodeRecord>& r, uint64_t n) {
    if (n % 2 == 1 || n >= 36000) {
      EXPECT_FALSE(r) << n;
      return;
    }
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->lsn, 1 + n / 2);
    EXPECT_EQ(r->properties.at("blob").debug(), Value::bytes(blobs[n]).debug()) << n;
  };
  auto caches = fresh_caches();
  Snapshot snapshot(testing::manifest_of({sst}, {label}, kLabelNames), nullptr, store,
                    SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
  SnapshotSetup::state(snapshot).attach_storage_caches(caches);
  std::vector<NodeId> few{test_node_id(4), test_node_id(5), test_node_id(1000)};
  auto answers = snapshot.nodes().batch_lookup("A", few);
  for (size_t i = 0; i < few.size(); ++i) check(answers[i], test_node_number(few[i]));
  EXPECT_EQ(caches->counters().at(StorageCacheCounters::kRowGroupInserts), 0u);
  std::vector<NodeId> many;
  for (uint64_t n = 100; n < 4100; ++n) many.push_back(test_node_id(n));
  answers = snapshot.nodes().batch_lookup("A", many);
  for (size_t i = 0; i < many.size(); ++i) check(answers[i], test_node_number(many[i]));
  EXPECT_EQ(caches->counters().at(StorageCacheCounters::kRowGroupInserts), 1u);
  // Single lookups: the first one of a new cache set decodes the row group into it, the
  // others are answered from it.
  auto single_caches = fresh_caches();
  Snapshot single(testing::manifest_of({sst}, {label}, kLabelNames), nullptr, store,
                  SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
  SnapshotSetup::state(single).attach_storage_caches(single_caches);
  for (uint64_t n : {0, 1, 2, 17777, 35998, 36001}) {
    check(single.nodes().lookup("A", test_node_id(n)), n);
  }
  EXPECT_EQ(single_caches->counters().at(StorageCacheCounters::kRowGroupInserts), 1u);
  // Only the bloom side-car was fetched whole, never the table.
  EXPECT_EQ(caches->get_object_bytes(snapshot.state().object_key(sst.path)), nullptr);
}

// The table itself is no shortcut: its absence fails the read, nothing is cached, and a retry
// once it is back reads it again. The batch lookup needs it only when the side-car cannot answer.
TEST(NodeLookup, AMissingTableFailsTheLookupAndCachesNothing) {
  const Namespace ns(4, 60);
  const uint64_t n = test_node_number(
      NodeId{ns.ssts[1].max_key});  // the last row of the second table, in no other table's range
  const ObjectPath table = ObjectPath::from_text(ns.key(ns.ssts[1].path));
  const std::string body = get_object_bytes(*ns.store.store, table);
  ns.store.store->remove(table);
  const auto snapshot = ns.snapshot(fresh_caches());
  const std::vector<NodeId> ids{test_node_id(n)};
  try {
    snapshot->nodes().lookup("", test_node_id(n));
    ADD_FAILURE() << "no error";
  } catch (const core::StorageError& e) {
    EXPECT_TRUE(is_not_found(e)) << e.what();
  }
  EXPECT_EQ(lookup_text(snapshot->nodes().batch_lookup("", ids)[0]),
            lookup_text(ns.workload.expected("", n)));  // from the ".nloc2" side-car
  const ObjectPath side_car = ObjectPath::from_text(ns.key(ns.ssts[1].node_locator->path));
  const std::string side_car_body = get_object_bytes(*ns.store.store, side_car);
  ns.store.store->remove(side_car);
  const auto later = ns.snapshot(fresh_caches());
  try {
    later->nodes().batch_lookup("", ids);
    ADD_FAILURE() << "no error";
  } catch (const core::StorageError& e) {
    EXPECT_TRUE(is_not_found(e)) << e.what();
  }
  ns.store.store->put(table, body);
  ns.store.store->put(side_car, side_car_body);
  EXPECT_EQ(lookup_text(later->nodes().lookup("", test_node_id(n))),
            lookup_text(ns.workload.expected("", n)));
  EXPECT_EQ(lookup_text(later->nodes().batch_lookup("", ids)[0]),
            lookup_text(ns.workload.expected("", n)));
}

TEST(NodeLookup, ACancelledQueryFailsEvenOnTheShortcut) {
  const Namespace ns(2, 50);
  QueryLimits limits;
  limits.cancel = std::make_shared<std::atomic<bool>>(true);
  const QueryLimitsScope scope(limits);
  std::vector<NodeId> ids{test_node_id(30)};
  try {
    ns.snapshot()->nodes().batch_lookup("", ids);
    ADD_FAILURE() << "no error";
  } catch (const core::StorageError& e) {
    EXPECT_EQ(e.kind(), core::StorageError::Kind::Cancelled) << e.what();
  }
}

}  // namespace
}  // namespace zelkra::storage
