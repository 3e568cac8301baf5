// The text lookups against a scan oracle: random namespaces of node tables whose side-cars are
// equality (either key encoding, legacy or paged), unique, or missing, under a memtable of newer
// versions; batches repeat texts and ask for texts nobody holds.
#include "zelkra/storage/read/properties/property_text_lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/property_sidecar_fixture.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using catalog::EqualityKeyEncoding;
using catalog::SidecarFormat;
using core::NodeId;
using core::Value;

// Chooses what put_sidecar writes for a table. Scalar, String and Legacy are equality side-cars:
// paged with scalar keys, paged with raw text keys, and the legacy format with scalar keys. Unique
// is a paged unique side-car, and None leaves the table without one.
enum class TextSidecar { Scalar, String, Legacy, Unique, None };

struct TextVersion {
  uint64_t lsn = 0;
  std::optional<core::NodeWriteRecord> record;  // none: a tombstone
};
using TextVersions = std::map<uint64_t, TextVersion>;

// Records name their labels by position in this list: 0 is "P" and 1 is "Q".
const std::vector<std::string> kTextLabels{"P", "Q"};

// Stored values: texts, and the integer 5 and a Boolean that no text may meet.
Value random_text_value(std::mt19937_64& rng) {
  const Value pool[] = {Value::str("a"), Value::str("b"), Value::str("c"),
                        Value::str("5"), Value::i64(5),   Value::boolean(true)};
  return pool[rng() % std::size(pool)];
}

// A table written for "P" holds "P" nodes alone (a flush writes a node into the table of each of
// its labels); the memtable's versions carry any labels.
TextVersion random_text_version(std::mt19937_64& rng, uint64_t lsn, bool in_table) {
  TextVersion v{lsn, std::nullopt};
  // About one version in seven is a tombstone, which hides older versions of the node.
  if (rng() % 7 == 0) return v;
  core::NodeWriteRecord record;
  // Table rows take 2 without drawing a number, which gives "P" alone. In the memtable 0 gives
  // "Q", 1 gives both and 2 to 4 give "P", so a newer version can move a node out of the label its
  // table row had.
  const uint64_t labels = in_table ? 2 : rng() % 5;
  record.labels = labels == 0   ? std::vector<uint32_t>{1}
                  : labels == 1 ? std::vector<uint32_t>{0, 1}
                                : std::vector<uint32_t>{0};
  // About one live record in six has no "v", so lookups also meet nodes without the property.
  if (rng() % 6 != 0) record.properties["v"] = random_text_value(rng);
  v.record = std::move(record);
  return v;
}

// A tombstone is stored as a null payload, in table rows and memtable entries alike.
SharedBytes text_payload(const TextVersion& v) {
  return v.record ? SharedBytes::copy_of(core::NodeWriteRecord::to_json(*v.record)) : nullptr;
}

// Null for a tombstone, a missing "v" or a value that isn't text. The pointer refers into the
// version passed in, so it holds only while that property is left unchanged.
const std::string* held_text(const TextVersion& v) {
  if (!v.record) return nullptr;
  const auto it = v.record->properties.find("v");
  return it == v.record->properties.end() ? nullptr : it->second.get_if<std::string>();
}

struct TextNamespace {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  MemtableView memtable_view;
  std::vector<catalog::SstDescriptor> ssts;

  // Everything random comes from one generator, so a seed with the same modes and node count draws
  // the same namespace again. Adding or reordering a draw changes all that follow it.
  TextNamespace(uint64_t seed, const std::vector<TextSidecar>& modes, uint64_t nodes = 60) {
    std::mt19937_64 rng(seed);
    const catalog::LabelDef written{"P", {}};
    for (size_t t = 0; t < modes.size(); ++t) {
      TextVersions table;
      std::set<std::string> texts;  // a unique side-car's table holds each text once
      for (uint64_t n = 0; n < nodes; ++n) {
        // Each table takes about half of the nodes, so one node often has versions in several
        // tables and stale postings arise.
        if (rng() % 2 != 0) continue;
        // Table t draws LSN 1 + 2t or 2 + 2t: 1 or 2 for the first, 3 or 4 for the second, 5 or 6
        // for the third. The ranges don't overlap, so a later table is newer, while two nodes in
        // one table can tie.
        TextVersion v = random_text_version(rng, 1 + t * 2 + rng() % 2, true);
        const std::string* text = held_text(v);
        // A second holder of a text gets the integer 5 instead, so the row stays live but no
        // longer competes for the unique key. The insert runs only for Unique tables; others may
        // repeat texts.
        if (modes[t] == TextSidecar::Unique && text != nullptr && !texts.insert(*text).second) {
          v.record->properties["v"] = Value::i64(5);
        }
        table[n] = std::move(v);
      }
      std::vector<sst::nodes::NodeSstRow> rows;
      // The map iterates by node number, so the rows are handed over in that order.
      for (const auto& [n, v] : table) rows.push_back({text_payload(v), test_node_id(n), v.lsn});
      const std::string name = "t" + std::to_string(t);
      catalog::SstDescriptor d =
          testing::put_node_table(store, testing::NodeTableContent{name, written, rows, 0, 16});
      // Fills in the descriptor's side-car fields, so it has to run before the descriptor is moved
      // into ssts.
      put_sidecar(d, modes[t], table, "sst/level0/" + name + ".idx");
      ssts.push_back(std::move(d));
    }
    MemtableMap map;
    for (uint64_t n = 0; n < nodes; ++n) {
      if (rng() % 3 != 0) continue;
      // LSN 10 or 11 lies above the table versions of the mixes used here, which reach 6 with
      // three tables, so a memtable version replaces whatever the tables hold for that node.
      const TextVersion v = random_text_version(rng, 10 + rng() % 2, false);
      map.insert(MemKey::node(test_node_id(n)), MemtableEntry{text_payload(v), v.lsn});
    }
    memtable_view = std::make_shared<const MemtableMap>(std::move(map));
  }

  void put_sidecar(catalog::SstDescriptor& d, TextSidecar mode, const TextVersions& table,
                   const std::string& relative) const {
    if (mode == TextSidecar::None) return;
    if (mode == TextSidecar::Unique) {
      LegacyUniqueMap ids;
      for (const auto& [n, v] : table) {
        // Values that aren't text get no entry. emplace would keep only the first holder of a
        // text, but the constructor has already removed repeats for this mode.
        if (const std::string* text = held_text(v)) ids.emplace(*text, test_node_id(n));
      }
      d.unique_property_indices = {
          testing::put_unique_sidecar(store, "v", relative, SidecarFormat::PagedV1, false, ids)};
      return;
    }
    const EqualityKeyEncoding encoding =
        mode == TextSidecar::String ? EqualityKeyEncoding::StringV0 : EqualityKeyEncoding::ScalarV1;
    LegacyEqualityMap postings;
    for (const auto& [n, v] : table) {
      if (!v.record) continue;
      const auto it = v.record->properties.find("v");
      if (it == v.record->properties.end()) continue;
      // Scalar encoding takes its key from the value itself, whatever its type. String encoding
      // replaces it with the raw text and gives other values no key, so the integer 5 can't be
      // posted under "5".
      std::optional<std::string> key = it->second.index_key();
      if (encoding == EqualityKeyEncoding::StringV0) {
        key = held_text(v) ? std::optional<std::string>(*held_text(v)) : std::nullopt;
      }
      // Nodes are visited in ascending order, so each posting list is ascending too.
      if (key) postings[*key].push_back(test_node_id(n));
    }
    const SidecarFormat format =
        mode == TextSidecar::Legacy ? SidecarFormat::BincodeV0 : SidecarFormat::PagedV1;
    d.equality_property_indices = {testing::put_equality_sidecar(
        store, {"v", relative, format, false, encoding, true, true}, postings)};
  }

  // Each call builds a new Snapshot over the same tables and memtable. Passing one index to
  // several calls lets them share it; a null index attaches none.
  std::unique_ptr<Snapshot> snapshot(const std::shared_ptr<MemtableIndex>& index) const {
    const catalog::LabelDef p{"P", {}};
    const catalog::LabelDef q{"Q", {}};
    auto s =
        std::make_unique<Snapshot>(testing::manifest_of(ssts, {p, q}, kTextLabels), memtable_view,
                                   store, SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
    if (index) SnapshotSetup::state(*s).attach_memtable_index(MemtableIndex::capture(index));
    return s;
  }
};

// Keeps the order of the records, so comparing two of these strings checks order and repeats as
// well as membership.
std::string id_list(const std::vector<NodeRecord>& records) {
  std::string out;
  for (const NodeRecord& r : records) out += std::to_string(test_node_number(r.id)) + " ";
  return out;
}

std::string winner_text(const std::optional<NodeRecord>& record) {
  return record ? std::to_string(test_node_number(record->id)) : "none";
}

// Per text: the scanned records holding it, ascending, and the winner (greatest LSN, then the
// smallest id).
struct TextOracle {
  std::map<std::string, std::vector<NodeRecord>> lists;

  // An empty label scans without a label filter. Only values held as text are listed, so a node
  // with the integer 5 isn't expected under "5".
  TextOracle(const Snapshot& snapshot, const std::string& label) {
    const auto records =
        snapshot.labels().scan(label.empty() ? std::nullopt : std::optional<std::string>(label));
    for (const NodeRecord& r : records) {
      const auto it = r.properties.find("v");
      if (it == r.properties.end()) continue;
      if (const std::string* text = it->second.get_if<std::string>()) lists[*text].push_back(r);
    }
  }
  std::vector<NodeRecord> list(const std::string& text) const {
    const auto it = lists.find(text);
    return it == lists.end() ? std::vector<NodeRecord>{} : it->second;
  }
  std::optional<NodeRecord> winner(const std::string& text) const {
    std::optional<NodeRecord> best;
    for (const NodeRecord& r : list(text)) {
      // Works in one pass and doesn't depend on record order. With id 4 at LSN 10, id 9 at LSN 11
      // and id 2 at LSN 11, best moves from 4 to 9 on the LSN and then to 2 on the smaller id.
      if (!best || r.lsn > best->lsn || (r.lsn == best->lsn && r.id < best->id)) best = r;
    }
    return best;
  }
};

std::vector<std::vector<TextSidecar>> sidecar_mixes() {
  using M = TextSidecar;
  // Covers uniform tables, mixed kinds, a table with no side-car among others that have one, and
  // finally no tables at all, where the memtable alone answers.
  return {{M::Scalar, M::Scalar, M::Scalar}, {M::String, M::Legacy, M::Scalar},
          {M::Unique, M::Unique, M::Unique}, {M::Unique, M::Scalar, M::String},
          {M::Scalar, M::None, M::Unique},   {}};
}

TEST(PropertyTextLookup, EveryRoadEqualsTheScanOracle) {
  // The batches cover a repeated text, a text that looks like the stored integer 5, a text nobody
  // holds, a single text and an empty batch.
  const std::vector<std::vector<std::string>> batches = {
      {"a", "b", "a"}, {"5"}, {"zz", "c", "b", "c"}, {"a"}, {}};
  uint64_t seed = 1;
  for (const auto& mix : sidecar_mixes()) {
    for (int round = 0; round < 3; ++round) {
      const TextNamespace ns(seed++, mix);
      // Without a memtable index, and with one (its lookup cache then answers later batches).
      for (bool with_index : {false, true}) {
        // Created once per namespace and shared by the snapshots of all labels and batches below,
        // so what one lookup leaves in it is there for the next.
        const auto index = with_index ? std::make_shared<MemtableIndex>(1) : nullptr;
        // The tables hold "P" nodes alone, so matches for "Q" come from memtable versions, while
        // the empty label takes nodes of either.
        for (const std::string label : {"P", "Q", ""}) {
          for (const auto& batch : batches) {
            const auto snapshot = ns.snapshot(index);
            // The oracle scans the very snapshot under test, so both sides see the same versions.
            const TextOracle oracle(*snapshot, label);
            std::string context = "seed " + std::to_string(seed) + " label '" + label + "' [";
            for (const std::string& t : batch) context += t + ",";
            context += "]";
            const auto winners =
                snapshot->properties().batch_lookup_nodes_by_property(label, "v", batch);
            const auto lists =
                snapshot->properties().batch_lookup_nodes_by_property_multi(label, "v", batch);
            // Sizes are asserted first because the loop indexes both answers by batch position.
            ASSERT_EQ(winners.size(), batch.size()) << context;
            ASSERT_EQ(lists.size(), batch.size()) << context;
            for (size_t i = 0; i < batch.size(); ++i) {
              EXPECT_EQ(winner_text(winners[i]), winner_text(oracle.winner(batch[i]))) << context;
              EXPECT_EQ(id_list(lists[i]), id_list(oracle.list(batch[i]))) << context;
              // The single-text calls must agree with the same oracle as the batch calls.
              EXPECT_EQ(
                  winner_text(snapshot->properties().lookup_node_by_property(label, "v", batch[i])),
                  winner_text(oracle.winner(batch[i])))
                  << context;
              EXPECT_EQ(
                  id_list(snapshot->properties().lookup_nodes_by_property(label, "v", batch[i])),
                  id_list(oracle.list(batch[i])))
                  << context;
            }
          }
        }
      }
    }
  }
}

// The answer stays aligned with the input and each position owns its records.
TEST(PropertyTextLookup, RepeatedTextsGetEqualSeparateAnswers) {
  const TextNamespace ns(99, {TextSidecar::Scalar, TextSidecar::Unique});
  const auto snapshot = ns.snapshot(nullptr);
  const std::vector<std::string> batch{"a", "b", "a"};
  auto winners = snapshot->properties().batch_lookup_nodes_by_property("P", "v", batch);
  auto lists = snapshot->properties().batch_lookup_nodes_by_property_multi("P", "v", batch);
  // These stop the test before the dereferences below if the seed gave "a" no holder.
  ASSERT_TRUE(winners[0] && winners[2]);
  ASSERT_FALSE(lists[0].empty());
  EXPECT_EQ(winners[0]->id, winners[2]->id);
  EXPECT_EQ(id_list(lists[0]), id_list(lists[2]));
  // Changes the first answer for "a" and then looks at the third. Were the records shared between
  // the two positions, clearing one would empty the other.
  winners[0]->properties.clear();
  lists[0].front().properties.clear();
  EXPECT_EQ(winners[2]->properties.count("v"), 1u);
  EXPECT_EQ(lists[2].front().properties.count("v"), 1u);
}

// A side-car object removed after the manifest named it: the batch is answered by the scan.
TEST(PropertyTextLookup, MissingSidecarObjectFallsBackToTheScan) {
  // The first table keeps a working side-car while the second loses its own, so an answer built
  // only from the readable one could miss nodes.
  for (const TextSidecar mode : {TextSidecar::Scalar, TextSidecar::Legacy, TextSidecar::Unique}) {
    const TextNamespace ns(7, {TextSidecar::Scalar, mode});
    const catalog::SstDescriptor& table = ns.ssts[1];
    const std::string relative = mode == TextSidecar::Unique
                                     ? table.unique_property_indices[0].path
                                     : table.equality_property_indices[0].path;
    // Only the object goes; the descriptor in ssts still names it, so the snapshot built next
    // meets the gap when it reads. The store wants the full key, hence the namespace prefix before
    // the relative path.
    ns.store.store->remove(ObjectPath::from_text(ns.store.paths.join().text() + "/" + relative));
    const auto snapshot = ns.snapshot(nullptr);
    const TextOracle oracle(*snapshot, "P");
    const std::vector<std::string> batch{"a", "b", "c", "5"};
    const auto winners = snapshot->properties().batch_lookup_nodes_by_property("P", "v", batch);
    const auto lists = snapshot->properties().batch_lookup_nodes_by_property_multi("P", "v", batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(winner_text(winners[i]), winner_text(oracle.winner(batch[i])));
      EXPECT_EQ(id_list(lists[i]), id_list(oracle.list(batch[i])));
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
