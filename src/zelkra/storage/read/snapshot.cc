#include "zelkra/storage/read/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/cache/cache_budgets.h"
#include "zelkra/storage/read/committed_view.h"
#include "zelkra/storage/read/label_scan_direct.h"
#include "zelkra/storage/read/label_scan_table_columns.h"
#include "zelkra/storage/read/node_lookup_tables.h"
#include "zelkra/storage/read/snapshot_catalog.h"
#include "zelkra/storage/record/version_merge.h"

namespace zelkra::storage {

SnapshotCacheBudgets SnapshotCacheBudgets::from_env(const core::EnvLookup& env) {
  return SnapshotCacheBudgets{
      cache::snapshot_cache_budget(env, "ZELKRA_SNAPSHOT_NODE_CACHE_MAX_BYTES"),
      cache::snapshot_cache_budget(env, "ZELKRA_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES"),
      cache::snapshot_cache_budget(env, "ZELKRA_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES"),
      cache::snapshot_cache_budget(env, "ZELKRA_SNAPSHOT_NODE_PROPERTY_READER_CACHE_MAX_BYTES"),
  };
}

size_t RowGroupCacheKeyHash::operator()(const RowGroupCacheKey& key) const noexcept {
  return std::hash<std::string>{}(key.path) ^ (std::hash<uint64_t>{}(key.row_group) << 1);
}

Snapshot::Snapshot(SharedManifest manifest_state, MemtableView memtable, StoreHandle store,
                   const SnapshotCacheBudgets& budgets,
                   std::shared_ptr<const std::string> root_path)
    : manifest_state_(std::move(manifest_state)),
      store_(std::move(store)),
      memtable_(memtable ? std::move(memtable) : std::make_shared<const MemtableMap>()),
      root_path_(root_path ? std::move(root_path)
                           : std::make_shared<const std::string>(store_.paths.join().text())),
      budgets_(budgets),
      row_group_cache_(budgets.row_group, kRowGroupCacheMaxEntries),
      node_property_reader_cache_(budgets.node_property_reader, kNodePropertyReaderCacheMaxEntries),
      pinned_sources_(kPinnedSourceCacheBytes, kPinnedSourceCacheMaxEntries),
      edge_reader_cache_(budgets.edge_reader, kEdgeReaderCacheMaxEntries) {}

Snapshot::Snapshot(LoadedManifest manifest_state, MemtableView memtable, StoreHandle store)
    : Snapshot(std::make_shared<const LoadedManifest>(std::move(manifest_state)),
               std::move(memtable), std::move(store),
               SnapshotCacheBudgets::from_env(core::process_env())) {}

std::unique_ptr<Snapshot> Snapshot::of(const CommittedView& view) {
  auto snapshot = std::make_unique<Snapshot>(view.manifest, view.memtable, view.store, view.budgets,
                                             view.root_path);
  snapshot->attach_node_cache_l2(view.node_cache);
  snapshot->set_namespace_identity(view.namespace_identity);
  snapshot->attach_storage_caches(view.caches);
  snapshot->attach_adjacency_cache(view.adjacency_cache);
  if (view.memtable_index.index) snapshot->attach_memtable_index(view.memtable_index);
  return snapshot;
}

std::unique_ptr<Snapshot> Snapshot::committed(SharedManifest manifest, const StoreHandle& store,
                                              const MemtableView& memtable,
                                              std::shared_ptr<NodeCache> node_cache_l2) {
  auto snapshot = std::make_unique<Snapshot>(std::move(manifest), memtable, store,
                                             SnapshotCacheBudgets::from_env(core::process_env()));
  snapshot->attach_node_cache_l2(std::move(node_cache_l2));
  return snapshot;
}

std::unique_ptr<Snapshot> Snapshot::with_staged(SharedManifest manifest, const StoreHandle& store,
                                                const MemtableView& memtable,
                                                std::shared_ptr<NodeCache> node_cache_l2,
                                                const MemtableMap& staged,
                                                const catalog::LabelDict& working_labels,
                                                bool staged_nodes) {
  if (staged.empty()) {
    return committed(std::move(manifest), store, memtable, std::move(node_cache_l2));
  }
  auto snapshot = std::make_unique<Snapshot>(std::move(manifest), memtable, store,
                                             SnapshotCacheBudgets::from_env(core::process_env()));
  snapshot->attach_staged(staged, working_labels, staged_nodes);
  if (!staged_nodes) snapshot->attach_node_cache_l2(std::move(node_cache_l2));
  return snapshot;
}

void Snapshot::attach_staged(MemtableMap staged, catalog::LabelDict working_labels,
                             bool staged_nodes) {
  staged_ = std::make_shared<const MemtableMap>(std::move(staged));
  working_labels_ = std::move(working_labels);
  staged_nodes_ = staged_nodes;
  if (staged_nodes) {
    // The shared node cache and the memtable index capture describe committed data only.
    node_cache_l2_.reset();
    memtable_generation_.reset();
    memtable_index_ = {};
  }
}

void Snapshot::attach_memtable_index(MemtableIndexCapture capture) {
  memtable_generation_ = capture.generation;
  memtable_index_ = std::move(capture);
}

NodeCache& Snapshot::node_cache_l1() const {
  std::call_once(node_cache_l1_made_,
                 [&] { node_cache_l1_ = std::make_unique<NodeCache>(budgets_.node_cache); });
  return *node_cache_l1_;
}

uint64_t Snapshot::cache_version() const {
  return memtable_generation_ ? *memtable_generation_ : manifest_state_->manifest.version;
}

std::unique_ptr<MemtableEdgeIter> Snapshot::memtable_edges_iter(std::string_view edge_type,
                                                                core::NodeId node,
                                                                bool incoming) const {
  return make_memtable_edges_iter(*memtable_, staged_.get(), edge_type, node, incoming);
}

std::optional<MemtableEntry> Snapshot::memtable_node_entry(core::NodeId id) const {
  const MemKey key = MemKey::node(id);
  const MemtableEntry* committed_entry = memtable_->get(key);
  const MemtableEntry* staged_entry = staged_ ? staged_->get(key) : nullptr;
  if (committed_entry && staged_entry) {
    return committed_entry->lsn > staged_entry->lsn ? *committed_entry : *staged_entry;
  }
  if (committed_entry) return *committed_entry;
  if (staged_entry) return *staged_entry;
  return std::nullopt;
}

NodeRecord Snapshot::decode_memtable_node(core::NodeId id, const MemtableEntry& entry) const {
  core::NodeWriteRecord record = core::NodeWriteRecord::from_json(*entry.payload);
  return NodeRecord{id, label_names_from_ids(record.labels, label_dict()),
                    std::move(record.properties), entry.lsn, record.schema_version};
}

NodeCacheKey Snapshot::cache_key(std::string_view label, core::NodeId id) const {
  return NodeCacheKey{root_path_, namespace_identity_, cache_version(), std::string(label), id};
}

std::optional<NodeRecord> Snapshot::lookup_node(std::string_view label, core::NodeId id) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::lookup_node");
  const NodeCacheKey key = cache_key(label, id);
  if (!single_read_) {
    if (std::optional<NodeCacheEntry> hit = node_cache_l1().get(key)) {
      core::profile::record("Snapshot::lookup_node.l1_hit", 0);
      return std::move(*hit);
    }
  }
  if (node_cache_l2_) {
    if (std::optional<NodeCacheEntry> hit = node_cache_l2_->get(key)) {
      core::profile::record("Snapshot::lookup_node.l2_hit", 0);
      if (!single_read_) node_cache_l1().insert(key, *hit);
      return std::move(*hit);
    }
  }
  std::optional<NodeRecord> found = lookup_node_by_id(id);
  if (found && !label.empty() && !found->labels.contains(std::string(label))) found.reset();
  if (!single_read_) node_cache_l1().insert(key, found);
  if (node_cache_l2_) node_cache_l2_->insert(key, found);
  return found;
}

std::optional<NodeRecord> Snapshot::lookup_node_by_id(core::NodeId id) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::lookup_node_by_id");
  VersionCandidate<NodeRecord> candidate;
  if (std::optional<MemtableEntry> entry = memtable_node_entry(id)) {
    if (entry->is_tombstone()) {
      candidate.offer(entry->lsn, std::nullopt);
    } else {
      candidate.offer(entry->lsn, decode_memtable_node(id, *entry));
    }
  }
  // Every node table whose key range holds `id`, after the memtable. The candidates are read
  // in manifest order, as the batch lookup reads them, so that both settle equal LSNs alike.
  std::vector<size_t> tables = manifest_state_->sst_index->node_ssts_for_id(id.bytes);
  std::sort(tables.begin(), tables.end());
  for (const size_t position : tables) {
    sst::nodes::NodeRowLookup row =
        lookup_node_in_table(*this, manifest_state_->manifest.ssts[position], id);
    switch (row.kind) {
      case sst::nodes::NodeRowLookup::Kind::NotFound:
        break;
      case sst::nodes::NodeRowLookup::Kind::Tombstone:
        candidate.offer(row.lsn, std::nullopt);
        break;
      case sst::nodes::NodeRowLookup::Kind::Live:
        candidate.offer(row.lsn, std::move(row.record));
        break;
    }
  }
  return candidate.take_live();
}

std::vector<size_t> Snapshot::label_sst_indices() const {
  std::vector<size_t> positions;
  for (size_t i = 0; i < manifest_state_->manifest.ssts.size(); ++i) {
    if (manifest_state_->manifest.ssts[i].kind == catalog::SstKind::Nodes) positions.push_back(i);
  }
  return positions;
}

namespace {

// The label names of stored label id lists, remembered for the few distinct lists a scan
// meets (rows of one label share theirs), so that a row costs a copy, not a dictionary walk.
class LabelNameMemo {
 public:
  explicit LabelNameMemo(const catalog::LabelDict& dict) : dict_(dict) {}
  std::set<std::string> of(const std::vector<uint32_t>& ids) {
    for (const auto& [known, names] : memo_) {
      if (known == ids) return names;
    }
    std::set<std::string> names = label_names_from_ids(ids, dict_);
    if (memo_.size() < kMaxLists) memo_.emplace_back(ids, names);
    return names;
  }

 private:
  static constexpr size_t kMaxLists = 16;
  const catalog::LabelDict& dict_;
  std::vector<std::pair<std::vector<uint32_t>, std::set<std::string>>> memo_;
};

// The live records of `count` committed node entries from `it` on that carry `label_id` (none:
// no record carries the label, but every payload is still read, so damage is reported).
// Committed keys are unique, so each entry is its node's only version.
std::vector<FlatNodeRecord> committed_flat_records(MemtableMap::const_iterator it, size_t count,
                                                   std::optional<uint32_t> label_id,
                                                   const catalog::LabelDict& dict) {
  std::vector<FlatNodeRecord> records;
  records.reserve(count);
  LabelNameMemo names(dict);
  core::PropertyList scratch;
  for (size_t i = 0; i < count; ++i, ++it) {
    const MemtableEntry& entry = it->second;
    if (entry.is_tombstone()) continue;
    core::FlatNodeWriteRecord record =
        core::FlatNodeWriteRecord::from_json(*entry.payload, scratch);
    if (!label_id ||
        std::find(record.labels.begin(), record.labels.end(), *label_id) == record.labels.end()) {
      continue;
    }
    records.push_back(FlatNodeRecord{it->first.as_node()->id, names.of(record.labels),
                                     std::move(record.properties), entry.lsn,
                                     record.schema_version});
  }
  return records;
}

}  // namespace

std::vector<FlatNodeRecord> Snapshot::scan_label_flat(const std::string& label) const {
  if (!label_sst_indices().empty()) return scan_tables_flat(label);
  if (!staged_) return scan_committed_flat(label);

  VersionMap<core::NodeId, FlatNodeRecord> versions;
  core::PropertyList scratch;
  MemtableCursor cursor = memtable_cursor();
  while (std::optional<MemtableItem> item = cursor.next()) {
    const core::NodeId id = item->first->as_node()->id;
    const MemtableEntry& entry = *item->second;
    if (entry.is_tombstone()) {
      versions.offer(id, entry.lsn, std::nullopt);
      continue;
    }
    core::FlatNodeWriteRecord record =
        core::FlatNodeWriteRecord::from_json(*entry.payload, scratch);
    versions.offer(id, entry.lsn,
                   FlatNodeRecord{id, label_names_from_ids(record.labels, label_dict()),
                                  std::move(record.properties), entry.lsn, record.schema_version});
  }
  std::vector<FlatNodeRecord> records;
  versions.for_each_live([&](const core::NodeId&, FlatNodeRecord& record) {
    if (record.labels.contains(label)) records.push_back(std::move(record));
  });
  return records;
}

std::optional<std::vector<LabelScanColumn>> Snapshot::scan_label_columns(
    const std::string& label) const {
  // Node tables keep their Arrow columns when each of their rows is its node's only version;
  // the direct decoding covers the committed memtable alone. Anything else goes through records.
  if (!label_sst_indices().empty()) return tables_and_memtable_columns(label);
  if (staged_) return std::nullopt;
  return direct_label_scan_columns(*memtable_, label_dict().id_of(label), label_dict());
}

std::optional<std::vector<LabelScanColumn>> Snapshot::tables_and_memtable_columns(
    const std::string& label) const {
  const catalog::Manifest& m = manifest();
  std::vector<size_t> run;
  for (const size_t position : label_sst_indices()) {
    if (m.ssts[position].row_count != 0) run.push_back(position);
  }
  for (const size_t position : run) {
    if (m.ssts[position].min_key > m.ssts[position].max_key) return std::nullopt;
  }
  sort_sst_indices_by_id_range(m, run);
  for (size_t i = 1; i < run.size(); ++i) {
    if (m.ssts[run[i - 1]].max_key >= m.ssts[run[i]].min_key) return std::nullopt;
  }
  // Whether the last table starting at or below `id` reaches it.
  const auto inside_a_table = [&](const core::NodeId& id) {
    const auto after = std::upper_bound(run.begin(), run.end(), id.bytes,
                                        [&](const catalog::SstKey& key, size_t position) {
                                          return key < m.ssts[position].min_key;
                                        });
    return after != run.begin() && id.bytes <= m.ssts[*std::prev(after)].max_key;
  };
  VersionMap<core::NodeId, NodeRecord> versions;
  MemtableCursor cursor = memtable_cursor();
  while (std::optional<MemtableItem> item = cursor.next()) {
    const core::NodeId id = item->first->as_node()->id;
    if (inside_a_table(id)) return std::nullopt;  // it may override a table row
    const MemtableEntry& entry = *item->second;
    if (entry.is_tombstone()) {
      versions.offer(id, entry.lsn, std::nullopt);
    } else {
      versions.offer(id, entry.lsn, decode_memtable_node(id, entry));
    }
  }
  std::vector<NodeRecord> records;
  versions.for_each_live([&](const core::NodeId&, NodeRecord& record) {
    if (record.labels.contains(label)) records.push_back(std::move(record));
  });
  return table_label_scan_columns(*this, label, run, std::move(records));
}

// The committed memtable alone: parts of at least kScanPartRows entries are decoded on the CPU
// pool, and their results joined in key order.
std::vector<FlatNodeRecord> Snapshot::scan_committed_flat(const std::string& label) const {
  const MemtableRange range = memtable_node_range(*memtable_);
  const size_t total = range.remaining();
  const std::optional<uint32_t> label_id = label_dict().id_of(label);
  core::ThreadPool& pool = core::cpu_pool();
  const size_t parts = std::clamp<size_t>(total / kScanPartRows, 1, pool.worker_count());
  if (parts == 1) return committed_flat_records(range.it, total, label_id, label_dict());

  const size_t first = range.it.index();
  std::vector<core::TaskFuture<std::vector<FlatNodeRecord>>> futures;
  futures.reserve(parts);
  for (size_t p = 0; p < parts; ++p) {
    const size_t begin = total * p / parts, end = total * (p + 1) / parts;
    futures.push_back(pool.submit([this, first, begin, end, label_id] {
      return committed_flat_records(memtable_->map().nth(first + begin), end - begin, label_id,
                                    label_dict());
    }));
  }
  // Every part is awaited before a failure leaves, since the parts read this snapshot.
  std::vector<std::vector<FlatNodeRecord>> results(parts);
  std::exception_ptr failure;
  for (size_t p = 0; p < parts; ++p) {
    try {
      results[p] = futures[p].get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  // Each part moves into its own slice of the result, in parallel, and frees its vector.
  std::vector<size_t> offsets(parts + 1, 0);
  for (size_t p = 0; p < parts; ++p) offsets[p + 1] = offsets[p] + results[p].size();
  std::vector<FlatNodeRecord> records(offsets[parts]);
  auto move_part = [&](size_t p) {
    std::move(results[p].begin(), results[p].end(), records.begin() + offsets[p]);
    std::vector<FlatNodeRecord>().swap(results[p]);
  };
  std::vector<core::TaskFuture<void>> moves;
  moves.reserve(parts - 1);
  for (size_t p = 1; p < parts; ++p)
    moves.push_back(pool.submit([&move_part, p] { move_part(p); }));
  move_part(0);
  for (core::TaskFuture<void>& move : moves) move.get();  // moves do not throw
  return records;
}

}  // namespace zelkra::storage
