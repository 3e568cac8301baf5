// Reads through the compressed adjacency against the table road and an oracle over random
// graphs spread over edge tables, the memtable and the staged overlay; the adjacency cache's
// keys, budget and eviction order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/adjacency/adjacency_build.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/edge_table_fixture.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using Pair = std::pair<NodeId, NodeId>;

constexpr const char* kAdjType = "LINKS";

// One write of an edge as the oracle remembers it. in_memtable is set for the committed memtable
// and for the staged overlay alike, since both return an edge with its own properties.
struct AdjVersion {
  NodeId src;
  NodeId dst;
  uint64_t lsn = 0;
  bool tombstone = false;
  bool in_memtable = false;
};

// A random graph: three table batches, the committed memtable and the staged overlay, every
// version distinct by LSN; self-loops included.
struct AdjWorld {
  std::shared_ptr<CountingObjectStore> store =
      std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  // The handle keeps these paths even when a world is given another root; `root` is the value
  // passed to the table writer and to the snapshot.
  StoreHandle handle{store, NamespacePaths{"root", "ns"}};
  std::string root = "root/ns";
  std::vector<testing_edges::EdgeTablePair> tables;
  MemtableMap memtable;
  MemtableMap staged;
  // Every version that was really stored, grouped by pair. The expected answers come from this
  // map, so a write that is dropped must not be recorded here.
  std::map<Pair, std::vector<AdjVersion>> versions;
  std::vector<NodeId> nodes;

  // Builds a snapshot over the same tables under whatever manifest version the caller names, which
  // lets a test change the adjacency key without changing the data. A null cache gives a snapshot
  // without an adjacency cache.
  std::unique_ptr<Snapshot> snapshot(uint64_t version, std::shared_ptr<AdjacencyCache> cache,
                                     bool with_staged = true) const {
    catalog::Manifest m;
    m.version = version;
    for (const auto& pair : tables) {
      m.ssts.push_back(pair.forward);
      m.ssts.push_back(pair.inverse);
    }
    auto s = std::make_unique<Snapshot>(
        std::make_shared<const LoadedManifest>(LoadedManifest::make(
            catalog::ManifestPointer{version, 1, "p"}, std::move(m), std::nullopt, std::nullopt)),
        std::make_shared<const MemtableMap>(memtable), handle, SnapshotCacheBudgets{},
        std::make_shared<const std::string>(root));
    // The overlay holds edges only, so an empty label dictionary and staged_nodes = false are
    // enough.
    if (with_staged && !staged.empty()) SnapshotSetup::state(*s).attach_staged(staged, {}, false);
    SnapshotSetup::state(*s).attach_adjacency_cache(std::move(cache));
    return s;
  }

  // The newest version of each pair, when live.
  std::map<Pair, AdjVersion> live() const {
    std::map<Pair, AdjVersion> out;
    for (const auto& [pair, list] : versions) {
      // A list is created by its first push_back, so it has at least one version and front() is
      // valid.
      const AdjVersion* best = &list.front();
      for (const AdjVersion& v : list) best = v.lsn > best->lsn ? &v : best;
      // The tombstone test comes after the newest version is chosen. With versions at LSN 5 (live)
      // and LSN 9 (tombstone) the pair is absent, while testing earlier would bring the version at
      // 5 back.
      if (!best->tombstone) out.emplace(pair, *best);
    }
    return out;
  }
};

// Fills a world from a seed: it draws edges, gives each up to three versions, scatters those over
// three table batches, the memtable and the overlay, and finally writes the batches as tables.
// Calling it again with the same seed and sizes repeats the graph, which the namespace test needs.
AdjWorld random_adj_world(uint64_t seed, size_t node_count, size_t edge_count,
                          std::string root = "root/ns") {
  std::mt19937_64 rng(seed);
  AdjWorld w;
  w.root = std::move(root);
  for (size_t i = 0; i < node_count; ++i) w.nodes.push_back(test_node_id(i * 5 + 2, 3));
  // Each edge draws at most three versions, so three LSNs per edge are enough: 400 edges get the
  // numbers 1 to 1200 and `next` cannot run past the end.
  std::vector<uint64_t> lsns(edge_count * 3);
  for (size_t i = 0; i < lsns.size(); ++i) lsns[i] = i + 1;
  // Shuffling separates age from place, so the newest version of a pair may sit in any batch, in
  // the memtable or in the overlay. Readers must compare LSNs and cannot rely on which source they
  // visit first.
  std::shuffle(lsns.begin(), lsns.end(), rng);
  size_t next = 0;
  std::vector<testing_edges::TableEdge> batches[3];
  std::set<Pair> in_batch[3];
  for (size_t e = 0; e < edge_count; ++e) {
    // The inner remainder picks an upper bound and the outer one an index below it, which favours
    // the nodes at the front of the list. Some sources thus get many edges and others few. The
    // target is drawn evenly and may equal the source.
    const NodeId src = w.nodes[rng() % (1 + rng() % node_count)];
    const NodeId dst = w.nodes[rng() % node_count];
    for (size_t c = 1 + rng() % 3; c > 0; --c) {
      // About one version in four is a tombstone.
      AdjVersion v{src, dst, lsns[next++], rng() % 4 == 0, false};
      // Values 0 to 2 select a table batch, 3 the committed memtable and 4 the staged overlay.
      const size_t where = rng() % 5;
      if (where < 3) {
        // A batch holds a pair at most once. A repeat is dropped before it reaches `versions`; its
        // LSN is simply left unused.
        if (!in_batch[where].insert({src, dst}).second) continue;
        batches[where].push_back(
            {src,
             dst,
             v.lsn,
             v.tombstone,
             v.tombstone ? std::nullopt : std::optional<std::string>(R"({"t":1})"),
             {}});
      } else {
        MemtableMap& part = where == 3 ? w.memtable : w.staged;
        // The memtable and the overlay each keep the first version drawn for a pair; inserting a
        // second could replace an entry that the oracle still lists.
        if (part.get(MemKey::edge(kAdjType, src, dst))) continue;
        // An entry whose payload stays null is a tombstone.
        MemtableEntry entry{nullptr, v.lsn};
        if (!v.tombstone) {
          core::PropertyMap props;
          // A live memtable edge carries exactly one property, as does a live table edge, so the
          // tests can tell by the count whether properties were loaded. The names differ (`m`
          // here, `t` in tables), so comparing contents also shows which source answered.
          props["m"] = core::Value::i64(static_cast<int64_t>(v.lsn));
          entry.payload =
              SharedBytes::copy_of(core::EdgeWriteRecord::to_json(core::EdgeWriteRecord{props, 0}));
        }
        part.insert(MemKey::edge(kAdjType, src, dst), std::move(entry));
        v.in_memtable = true;
      }
      w.versions[{src, dst}].push_back(v);
    }
  }
  for (uint32_t b = 0; b < 3; ++b) {
    testing_edges::EdgeTableOptions options;
    // Batch 0 becomes a level 1 table and the other two stay at level 0, so reads cross both
    // levels.
    options.level = b == 0 ? 1 : 0;
    w.tables.push_back(
        testing_edges::write_edge_tables(*w.store, w.root, kAdjType, {}, batches[b], options));
  }
  return w;
}

// A budget of 64 MiB is far above what these small graphs need, so eviction does not disturb the
// build and entry counts.
std::shared_ptr<AdjacencyCache> big_cache() { return std::make_shared<AdjacencyCache>(64 << 20); }

// Lists a node's live partners by scanning all pairs. For incoming edges it matches the target and
// returns the source. A self-loop makes the node its own partner in both directions. Sorting gives
// the order that sorted_partners promises.
std::vector<NodeId> oracle_partners(const std::map<Pair, AdjVersion>& live, const NodeId& node,
                                    bool incoming) {
  std::vector<NodeId> out;
  for (const auto& [pair, v] : live) {
    if ((incoming ? pair.second : pair.first) == node) out.push_back(incoming ? v.src : v.dst);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Compares three answers for each node and direction: the oracle's partners, the edges read from
// the tables and those read through the adjacency. The overlay is attached, so all five places a
// version can be in take part.
TEST(SnapshotAdjacency, PartnersAndEdgesEqualTheTableRoad) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const AdjWorld w = random_adj_world(seed, 40, 400);
    const auto live = w.live();
    const auto cache = big_cache();
    const std::unique_ptr<Snapshot> s = w.snapshot(7, cache);
    for (const NodeId& node : w.nodes) {
      for (const EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
        const bool incoming = d == EdgeDirection::Incoming;
        const std::vector<NodeId> want = oracle_partners(live, node, incoming);
        // The last argument must not change the result, so both of its values are checked against
        // the same list.
        EXPECT_EQ(s->adjacency().sorted_partners(kAdjType, node, d, false), want);
        EXPECT_EQ(s->adjacency().sorted_partners(kAdjType, node, d, true), want);

        const std::vector<EdgeRecord> tables = s->edges().lookup_via_sst(kAdjType, node, d);
        const std::vector<EdgeRecord> csr = s->adjacency().lookup(cache, kAdjType, node, d);
        ASSERT_EQ(csr.size(), tables.size());
        // Records are compared by position, so the two roads must agree on order as well as on
        // content.
        for (size_t i = 0; i < csr.size(); ++i) {
          EXPECT_EQ(csr[i].src, tables[i].src);
          EXPECT_EQ(csr[i].dst, tables[i].dst);
          EXPECT_EQ(csr[i].lsn, tables[i].lsn);
          // Table versions come without properties, memtable versions with theirs.
          const bool from_memtable = live.at({csr[i].src, csr[i].dst}).in_memtable;
          EXPECT_EQ(csr[i].properties.size(), from_memtable ? 1u : 0u);
          EXPECT_EQ(tables[i].properties.size(), 1u);
        }
        // out_edges / in_edges answer with properties whatever the adjacency.
        const std::vector<EdgeRecord> api = s->edges().lookup(kAdjType, node, d);
        ASSERT_EQ(api.size(), tables.size());
        for (size_t i = 0; i < api.size(); ++i) {
          std::string got, want;
          // Serializing both maps compares names and values, where a count alone would accept the
          // wrong version's properties.
          core::json::serialize_property_map(api[i].properties, got);
          core::json::serialize_property_map(tables[i].properties, want);
          EXPECT_EQ(got, want);
        }
      }
    }
    // One build per direction served every read.
    EXPECT_EQ(cache->stats()->builds, 2u);
    // For each seed, 40 nodes in two directions with three adjacency reads make 240 calls, all
    // served by one entry per direction.
    EXPECT_EQ(cache->entry_count(), 2u);
  }
}

// Checks which LSNs and properties each fetch mode returns, with and without a cache, on a graph
// small enough to list by hand. Its self-loop must appear once, not twice, when both directions
// are expanded.
TEST(SnapshotAdjacency, ExpansionModesAndBothDirections) {
  AdjWorld w;
  const NodeId a = test_node_id(1), b = test_node_id(2);
  // a->a (a self-loop), a->b and b->a in the tables; a memtable edge b->a replaces the stored one.
  w.tables.push_back(testing_edges::write_edge_tables(*w.store, w.root, kAdjType, {},
                                                      {{a, a, 1, false, R"({"t":1})", {}},
                                                       {a, b, 2, false, R"({"t":2})", {}},
                                                       {b, a, 3, false, R"({"t":3})", {}}}));
  // The replacing edge has LSN 9 against the stored 3 and no properties, so the LSN and the
  // property count both show which version won.
  MemtableEntry entry{
      SharedBytes::copy_of(core::EdgeWriteRecord::to_json(core::EdgeWriteRecord{{}, 0})), 9};
  w.memtable.insert(MemKey::edge(kAdjType, b, a), entry);
  // Reduces a record to source number, target number, LSN and property count, so a whole expansion
  // can be compared with a literal.
  auto topology = [](const std::vector<EdgeRecord>& records) {
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, size_t>> out;
    for (const EdgeRecord& r : records) {
      out.emplace_back(test_node_number(r.src), test_node_number(r.dst), r.lsn,
                       r.properties.size());
    }
    return out;
  };
  using T = std::vector<std::tuple<uint64_t, uint64_t, uint64_t, size_t>>;
  const auto cache = big_cache();
  const std::unique_ptr<Snapshot> with = w.snapshot(3, cache);
  const std::unique_ptr<Snapshot> without = w.snapshot(3, nullptr);
  // Topology reports real LSNs when the cache is there and 0 when it is not; TopologyFromSsts
  // reports 0 even with a cache. WithProperties loads one property for each table edge, while the
  // last row shows none because the memtable edge b->a has none.
  const struct {
    const Snapshot* snapshot;
    EdgeFetchMode mode;
    T both;
  } cases[] = {
      {with.get(), EdgeFetchMode::Topology, T{{1, 1, 1, 0}, {1, 2, 2, 0}, {2, 1, 9, 0}}},
      {without.get(), EdgeFetchMode::Topology, T{{1, 1, 0, 0}, {1, 2, 0, 0}, {2, 1, 0, 0}}},
      {with.get(), EdgeFetchMode::TopologyFromSsts, T{{1, 1, 0, 0}, {1, 2, 0, 0}, {2, 1, 0, 0}}},
      {with.get(), EdgeFetchMode::WithProperties, T{{1, 1, 1, 1}, {1, 2, 2, 1}, {2, 1, 9, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(topology(c.snapshot->adjacency().expand(a, kAdjType, ExpandDirection::Both, c.mode)),
              c.both);
    // Node a has two incoming edges, the self-loop and b->a.
    EXPECT_EQ(
        topology(c.snapshot->adjacency().expand(a, kAdjType, ExpandDirection::Incoming, c.mode))
            .size(),
        2u);
    // A node without edges gives an empty result in every mode, not an error.
    EXPECT_TRUE(c.snapshot->adjacency()
                    .expand(test_node_id(5), kAdjType, ExpandDirection::Both, c.mode)
                    .empty());
  }
  // Only the adjacency-backed Topology mode built anything.
  EXPECT_EQ(cache->stats()->builds, 2u);
}

// The manifest version and the namespace root are both part of the cache key, so equal tables
// under another version or root are built again.
TEST(SnapshotAdjacency, EachManifestVersionBuildsItsOwnAdjacency) {
  const AdjWorld w = random_adj_world(5, 20, 100);
  const auto cache = big_cache();
  const NodeId node = w.nodes.front();
  const std::unique_ptr<Snapshot> v7 = w.snapshot(7, cache);
  const std::unique_ptr<Snapshot> v8 = w.snapshot(8, cache);
  v7->adjacency().sorted_partners(kAdjType, node, EdgeDirection::Outgoing, false);
  v8->adjacency().sorted_partners(kAdjType, node, EdgeDirection::Outgoing,
                                  false);  // same tables, new key
  v7->adjacency().sorted_partners(kAdjType, node, EdgeDirection::Outgoing,
                                  false);  // the old entry stays
  // The first read of version 7 and that of version 8 each miss and build; the second read of
  // version 7 finds its entry and is the one hit.
  EXPECT_EQ(cache->stats()->builds, 2u);
  EXPECT_EQ(cache->stats()->hits, 1u);
  EXPECT_EQ(cache->stats()->misses, 2u);

  // Another namespace with the same type and version keeps its own entry.
  const AdjWorld other = random_adj_world(5, 20, 100, "root/other");
  // The same seed gives the same node ids, type and version, which leaves the root as the only
  // difference in the key.
  other.snapshot(7, cache)->adjacency().sorted_partners(kAdjType, node, EdgeDirection::Outgoing,
                                                        false);
  EXPECT_EQ(cache->stats()->builds, 3u);
}

// A build limited to one partner fewer than the graph needs must give up without a result, and the
// cache must then neither store an entry nor count a build.
TEST(SnapshotAdjacency, AnAdjacencyTooLargeForItsOffsetsFallsBackToTheTables) {
  const AdjWorld w = random_adj_world(6, 20, 100);
  const std::unique_ptr<Snapshot> s = w.snapshot(7, nullptr);
  const AdjacencyBuildInputs inputs = AdjacencyBuildInputs::of(s->state());
  // The build without an explicit limit supplies the exact partner count. The graph must have at
  // least one partner, because subtracting one from an unsigned zero would wrap to a huge limit.
  const std::optional<Csr> whole = build_adjacency(inputs, kAdjType, EdgeDirection::Outgoing);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(
      build_adjacency(inputs, kAdjType, EdgeDirection::Outgoing, whole->partners().size() - 1));
  const auto cache = big_cache();
  EXPECT_EQ(adjacency_get_or_build(*cache,
                                   adjacency_key_of(s->state(), kAdjType, EdgeDirection::Outgoing),
                                   inputs, whole->partners().size() - 1),
            nullptr);
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_EQ(cache->stats()->builds, 0u);
}

TEST(SnapshotAdjacency, AFailedBuildCachesNothing) {
  AdjWorld w = random_adj_world(7, 10, 30);
  const auto cache = big_cache();
  const std::unique_ptr<Snapshot> s = w.snapshot(7, cache);
  // The snapshot was made from the manifest without I/O, so the missing object is noticed only
  // when the build reads it. Only the forward file goes; its inverse twin stays.
  w.store->remove(ObjectPath::from_text(w.root + "/" + w.tables[1].forward.path));
  EXPECT_THROW(s->adjacency().sorted_partners(kAdjType, w.nodes[0], EdgeDirection::Outgoing, false),
               core::StorageError);
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_EQ(cache->stats()->builds, 0u);
  // The inverse tables are whole: that direction builds.
  s->adjacency().sorted_partners(kAdjType, w.nodes[0], EdgeDirection::Incoming, false);
  EXPECT_EQ(cache->entry_count(), 1u);
}

// With no table of the type the adjacency is empty, yet it is cached like any other, and the
// memtable edge is still merged into both answers.
TEST(SnapshotAdjacency, EmptyTypeBuildsAnEmptyAdjacency) {
  AdjWorld w;
  w.memtable.insert(
      MemKey::edge(kAdjType, test_node_id(1), test_node_id(2)),
      MemtableEntry{
          SharedBytes::copy_of(core::EdgeWriteRecord::to_json(core::EdgeWriteRecord{{}, 0})), 4});
  const auto cache = big_cache();
  const std::unique_ptr<Snapshot> s = w.snapshot(2, cache);
  EXPECT_EQ(
      s->adjacency().sorted_partners(kAdjType, test_node_id(1), EdgeDirection::Outgoing, false),
      std::vector<NodeId>{test_node_id(2)});
  EXPECT_EQ(s->adjacency().lookup(cache, kAdjType, test_node_id(1), EdgeDirection::Outgoing).size(),
            1u);
  EXPECT_EQ(cache->entry_count(), 1u);
}

// ---- the cache's budget ----

std::shared_ptr<const Csr> adj_csr_of(uint64_t version, size_t entries) {
  std::vector<CsrEntry> list;
  // Partners are added in rising order because from_sorted_entries expects a sorted list.
  for (size_t i = 0; i < entries; ++i) list.push_back({test_node_id(1), test_node_id(i), 1, false});
  return std::make_shared<const Csr>(
      Csr::from_sorted_entries("T", version, EdgeDirection::Outgoing, list));
}

AdjacencyKey adj_key(std::string type, uint64_t version, std::string root = "r") {
  // Each key owns a fresh root string, so a later lookup hits only if roots are compared by
  // content and not by pointer.
  return AdjacencyKey{std::move(type), std::make_shared<const std::string>(std::move(root)),
                      version, AdjacencyDirection::Outgoing};
}

// The weight is passed to insert explicitly, so the budget can be traced exactly. B goes in first
// and still survives, which rules out eviction by insertion order.
TEST(AdjacencyCacheBudget, EvictsTheOldestVersionThenTheSmallestName) {
  AdjacencyCache cache(300);
  cache.insert(adj_key("B", 2), adj_csr_of(2, 1), 100);
  cache.insert(adj_key("A", 2, "other"), adj_csr_of(2, 1), 100);
  cache.insert(adj_key("Z", 1), adj_csr_of(1, 1), 100);
  EXPECT_EQ(cache.bytes_in_use(), 300u);
  // 300 + 150 is 450, over the budget of 300. Dropping Z leaves 350, still too much, and dropping
  // A leaves 250.
  cache.insert(adj_key("C", 3), adj_csr_of(3, 1), 150);  // evicts Z@1, then A@2
  EXPECT_EQ(cache.stats()->evictions, 2u);
  EXPECT_EQ(cache.bytes_in_use(), 250u);
  EXPECT_FALSE(cache.get(adj_key("Z", 1)));
  EXPECT_FALSE(cache.get(adj_key("A", 2, "other")));
  EXPECT_TRUE(cache.get(adj_key("B", 2)));
  EXPECT_TRUE(cache.get(adj_key("C", 3)));
  // Keys differing in direction or root only are misses.
  AdjacencyKey incoming = adj_key("B", 2);
  incoming.direction = AdjacencyDirection::Incoming;
  EXPECT_FALSE(cache.get(incoming));
  EXPECT_FALSE(cache.get(adj_key("B", 2, "elsewhere")));
  // The two evicted keys, the other direction and the other root make the four misses.
  EXPECT_EQ(cache.stats()->misses, 4u);
}

TEST(AdjacencyCacheBudget, KeepsTheFirstInsertionAndNothingHeavierThanTheBudget) {
  AdjacencyCache cache(100);
  const auto first = adj_csr_of(1, 1);
  EXPECT_EQ(cache.insert(adj_key("T", 1), first, 50), first);
  // A second insert under the same key returns the cached object, so callers should go on with the
  // returned pointer and not with their own.
  EXPECT_EQ(cache.insert(adj_key("T", 1), adj_csr_of(1, 2), 50), first);
  const auto heavy = adj_csr_of(2, 3);
  // At 101 against a budget of 100 the object is handed back uncached, and the entry already there
  // is not evicted for it.
  EXPECT_EQ(cache.insert(adj_key("T", 2), heavy, 101), heavy);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.bytes_in_use(), 50u);
  EXPECT_EQ(cache.stats()->evictions, 0u);
}

}  // namespace
}  // namespace zelkra::storage
