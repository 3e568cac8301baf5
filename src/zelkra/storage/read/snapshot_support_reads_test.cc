/*
 * Checks the smaller snapshot reads that scans and index code lean on: label resolution, vector
 * candidates from the memtable, and the staleness of an index. The helpers turn labels, properties
 * and table bounds into memtable entries and descriptors, then wrap them in a snapshot whose
 * object store is null, so the answers come from memory and descriptors alone. Label ids are
 * positions in the names given to `from_names`, and the staleness cases rely on that when they
 * write counts by id.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::NodeId;

// A node put of `labels` (ids in `dict`) with `properties` at `lsn`; none: a tombstone.
void support_put_node(MemtableMap& map, const catalog::LabelDict& dict, NodeId id, uint64_t lsn,
                      std::optional<std::vector<std::string>> labels,
                      core::PropertyMap properties = {}) {
  // The null payload is what marks a deletion; the entry still carries its LSN.
  MemtableEntry entry{nullptr, lsn};
  if (labels) {
    core::NodeWriteRecord record{std::move(properties), 0, {}};
    // Each label must already be in `dict`: the result of `id_of` is dereferenced without a check.
    for (const std::string& label : *labels) record.labels.push_back(*dict.id_of(label));
    entry.payload = SharedBytes::copy_of(core::NodeWriteRecord::to_json(record));
  }
  map.insert(MemKey::node(id), std::move(entry));
}

// Copies `map` into the snapshot, so the caller's map can change or go away afterwards. The
// manifest names one vector index, "vi" on label "A", which is where the staleness check can learn
// the label of an index.
std::unique_ptr<Snapshot> support_snapshot(const catalog::LabelDict& dict, const MemtableMap& map,
                                           std::vector<catalog::SstDescriptor> ssts = {},
                                           const MemtableMap* staged = nullptr) {
  catalog::Manifest manifest;
  manifest.version = 3;
  manifest.label_dict = dict;
  manifest.ssts = std::move(ssts);
  catalog::VectorIndexDescriptor vector_index;
  vector_index.name = "vi";
  vector_index.label = "A";
  manifest.vector_indexes.push_back(vector_index);
  auto snapshot = std::make_unique<Snapshot>(
      LoadedManifest::make(catalog::ManifestPointer{3, 1, "p"}, std::move(manifest), std::nullopt,
                           std::nullopt),
      std::make_shared<const MemtableMap>(map), StoreHandle{nullptr, NamespacePaths{"r", "ns"}});
  // The staged map uses the same dictionary as the committed one, so staged nodes may carry only
  // labels that `dict` already knows.
  if (staged) SnapshotSetup::state(*snapshot).attach_staged(*staged, dict, true);
  return snapshot;
}

// The dictionary lists B before A and the node is written in that order too, so the answer "A"
// shows that "first" means first by name, not by id or by write order. The caller's map wins even
// with "Z", a label the dictionary lacks. A deleted node, or an entry for some other node, gives
// no label.
TEST(SnapshotSupportReads, ResolveNodeLabelPrefersTheCallersMapThenTheFirstLabel) {
  const catalog::LabelDict dict = catalog::LabelDict::from_names({"B", "A"});
  MemtableMap map;
  support_put_node(map, dict, test_node_id(1), 1, std::vector<std::string>{"B", "A"});
  support_put_node(map, dict, test_node_id(2), 2, std::nullopt);
  const auto s = support_snapshot(dict, map);
  EXPECT_EQ(s->nodes().resolve_label(test_node_id(1), {}), "A");
  EXPECT_EQ(s->nodes().resolve_label(test_node_id(1), {{test_node_id(1), "Z"}}), "Z");
  EXPECT_EQ(s->nodes().resolve_label(test_node_id(2), {}), std::nullopt);
  EXPECT_EQ(s->nodes().resolve_label(test_node_id(3), {{test_node_id(4), "A"}}), std::nullopt);
}

// The result has one entry per node in either map, here 1 to 7 in order. A node whose newest
// version offers no usable vector stays in the list with nullopt rather than being left out.
TEST(SnapshotSupportReads, MemtableVectorCandidatesFollowTheNewestVersion) {
  const catalog::LabelDict dict = catalog::LabelDict::from_names({"A", "B"});
  auto with = [](core::Value v) {
    core::PropertyMap m;
    m["v"] = std::move(v);
    return m;
  };
  const std::vector<std::string> a{"A"}, b{"B"};
  MemtableMap map;
  support_put_node(map, dict, test_node_id(1), 1, a, with(core::Value::vec({1.5f, 2.0f})));
  // A quantized vector comes back scaled to floats: {1, -2} with scale 0.5 gives {0.5, -1.0}.
  support_put_node(map, dict, test_node_id(2), 2, a, with(core::Value::vec_i8({1, -2}, 0.5f)));
  support_put_node(map, dict, test_node_id(3), 3, b,
                   with(core::Value::vec({1.0f})));  // other label
  support_put_node(map, dict, test_node_id(4), 4, a, with(core::Value::str("not a vector")));
  support_put_node(map, dict, test_node_id(5), 5, a, with(core::Value::vec({9.0f})));
  support_put_node(map, dict, test_node_id(6), 6, a, with(core::Value::vec({6.0f})));
  // The staged LSNs 9 and 10 are above the committed 5 and 6, so the vectors 9.0 and 6.0 must not
  // show through.
  MemtableMap staged;
  support_put_node(staged, dict, test_node_id(5), 9, std::nullopt);  // deleted since
  support_put_node(staged, dict, test_node_id(6), 10, a);            // lost the property
  support_put_node(staged, dict, test_node_id(7), 11, a, with(core::Value::vec({7.0f})));
  const auto s = support_snapshot(dict, map, {}, &staged);
  const auto candidates = s->properties().memtable_vector_candidates("A", "v");
  const std::vector<std::optional<std::vector<float>>> expected = {std::vector<float>{1.5f, 2.0f},
                                                                   std::vector<float>{0.5f, -1.0f},
                                                                   std::nullopt,
                                                                   std::nullopt,
                                                                   std::nullopt,
                                                                   std::nullopt,
                                                                   std::vector<float>{7.0f}};
  ASSERT_EQ(candidates.size(), expected.size());
  // `expected[i]` belongs to node i + 1, so both the order and the gaps are checked.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(candidates[i].first, test_node_id(i + 1));
    EXPECT_EQ(candidates[i].second, expected[i]) << i;
  }
}

// Builds a descriptor only; no table data exists behind the path. Staleness is decided from the
// kind, scope, key range and greatest LSN set here.
catalog::SstDescriptor support_table(catalog::SstKind kind, std::string scope, uint64_t min_key,
                                     uint64_t max_key, uint64_t max_lsn) {
  catalog::SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.path = "sst/level0/t" + std::to_string(max_lsn);
  d.min_key = test_node_id(min_key).bytes;
  d.max_key = test_node_id(max_key).bytes;
  d.max_lsn = max_lsn;
  return d;
}

// The index table covers keys 10 to 20 up to LSN 5. A node table matters only when its LSN is
// greater, so 5 does not count and 6 does. It then makes the index stale if it may hold label A or
// if its keys meet the index range, ends included: 20 to 40 touches 10 to 20. Without an index
// table, one node table of any label is enough.
TEST(SnapshotSupportReads, LegacyIndexStalenessFromDescriptors) {
  using catalog::SstKind;
  const catalog::LabelDict dict = catalog::LabelDict::from_names({"A", "B"});
  const MemtableMap empty;
  const auto index = support_table(SstKind::VectorGraph, "vi", 10, 20, 5);
  auto node_table = [](std::string label, uint64_t lo, uint64_t hi, uint64_t lsn) {
    return support_table(SstKind::Nodes, std::move(label), lo, hi, lsn);
  };
  // An empty scope stands for a table of mixed labels. Keys 30 to 40 lie apart from the index
  // range, so the label counts alone decide these cases.
  catalog::SstDescriptor mixed_without_a = node_table("", 30, 40, 8);
  mixed_without_a.label_index = catalog::LabelIndexDescriptor{};
  mixed_without_a.label_index->per_label_counts = {{1, 4}};  // label B only
  // The copy keeps the range and LSN 8; only the counted label changes, from id 1 (B) to id 0 (A).
  catalog::SstDescriptor mixed_with_a = mixed_without_a;
  mixed_with_a.label_index->per_label_counts = {{0, 2}};
  const struct {
    const char* name;
    std::vector<catalog::SstDescriptor> ssts;
    bool stale;
  } cases[] = {
      {"no index table, no node table", {}, false},
      {"no index table, one node table", {node_table("B", 1, 2, 1)}, true},
      {"only older node tables", {index, node_table("A", 1, 2, 5)}, false},
      {"a newer table of the label", {index, node_table("A", 30, 40, 6)}, true},
      {"a newer table of another label, apart", {index, node_table("B", 30, 40, 6)}, false},
      {"another label touching the index range", {index, node_table("B", 20, 40, 6)}, true},
      {"a mixed table without the label", {index, mixed_without_a}, false},
      {"a mixed table with the label", {index, mixed_with_a}, true},
      {"a mixed table without a label index", {index, node_table("", 30, 40, 6)}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support_snapshot(dict, empty, c.ssts)
                  ->properties()
                  .legacy_index_is_stale("vi", SstKind::VectorGraph),
              c.stale)
        << c.name;
  }
  // An index the manifest does not name: any newer node table makes it stale.
  EXPECT_TRUE(support_snapshot(
                  dict, empty,
                  {support_table(SstKind::TextIndex, "ti", 10, 20, 5), node_table("B", 30, 40, 6)})
                  ->properties()
                  .legacy_index_is_stale("ti", SstKind::TextIndex));
}

}  // namespace
}  // namespace zelkra::storage
