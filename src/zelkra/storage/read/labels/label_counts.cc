// Node counts: the counts cached for the memtable generation, the sum of the live rows (or of one
// label's postings) of node tables whose key ranges are disjoint when nothing in the memtable
// could change it, and the reconciling scan.
#include <algorithm>
#include <chrono>
#include <set>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"

namespace zelkra::storage {
namespace {

uint64_t live_rows(const catalog::SstDescriptor& sst) {
  const auto& stats = std::get<catalog::NodeTableStats>(sst.kind_specific.variant);
  return sst.row_count - stats.tombstone_count;
}

// A node table whose statistics can be summed: the Nodes variant, no more tombstones than rows,
// and per-label counts (when present) that agree with the label index and the dictionary.
bool consistent(const catalog::SstDescriptor& sst, size_t dictionary_size) {
  const auto* stats = std::get_if<catalog::NodeTableStats>(&sst.kind_specific.variant);
  if (!stats || sst.row_count < stats->tombstone_count) return false;
  if (!sst.label_index || sst.label_index->per_label_counts.empty()) return true;
  const catalog::LabelIndexDescriptor& index = *sst.label_index;
  if (index.per_label_counts.size() != index.label_count) return false;
  const uint64_t live = live_rows(sst);
  uint64_t sum = 0;
  for (size_t i = 0; i < index.per_label_counts.size(); ++i) {
    const auto [id, count] = index.per_label_counts[i];
    if (i > 0 && id <= index.per_label_counts[i - 1].first) return false;
    if (id >= dictionary_size || count > live) return false;
    if (__builtin_add_overflow(sum, count, &sum)) return false;
  }
  return sum == index.posting_count;
}

}  // namespace

std::optional<uint64_t> LabelScanReader::count_from_metadata(
    std::optional<std::string_view> label) const {
  const std::vector<catalog::SstDescriptor>& ssts = state_.manifest().ssts;
  const size_t dictionary_size = state_.label_dict().names().size();
  const std::vector<size_t> tables = node_tables();
  for (size_t i : tables) {
    if (!consistent(ssts[i], dictionary_size)) return std::nullopt;
  }

  // The node tables holding rows, by key range; they must not overlap, and no memtable or
  // staged node may stand above them.
  if (state_.memtable_cursor().next()) return std::nullopt;
  std::vector<const catalog::SstDescriptor*> disjoint;
  for (size_t i : tables) {
    if (ssts[i].row_count != 0) disjoint.push_back(&ssts[i]);
  }
  std::sort(disjoint.begin(), disjoint.end(),
            [](const auto* a, const auto* b) { return a->min_key < b->min_key; });
  for (size_t i = 0; i < disjoint.size(); ++i) {
    if (disjoint[i]->min_key > disjoint[i]->max_key) return std::nullopt;
    if (i + 1 < disjoint.size() && !(disjoint[i]->max_key < disjoint[i + 1]->min_key)) {
      return std::nullopt;
    }
  }

  uint64_t total = 0;
  for (const catalog::SstDescriptor* sst : disjoint) {
    if (!consistent(*sst, dictionary_size)) return std::nullopt;
    uint64_t add = 0;
    if (!label) {
      add = live_rows(*sst);
    } else if (!sst->label_index) {
      if (sst->scope.empty()) return std::nullopt;
      if (sst->scope == *label) add = live_rows(*sst);
    } else if (sst->label_index->per_label_counts.empty()) {
      return std::nullopt;
    } else if (const std::optional<uint32_t> id = state_.label_dict().id_of(*label)) {
      for (const auto& [pair_id, count] : sst->label_index->per_label_counts) {
        if (pair_id == *id) {
          add = count;
          break;
        }
      }
    }
    if (__builtin_add_overflow(total, add, &total)) return std::nullopt;
  }
  return total;
}

namespace {

// Hands the counts to the generation's cache: the snapshot's own, else the index, which keeps
// them only while that generation is current.
void store_counts(const SnapshotState& snapshot, uint64_t total, NodeCounts counts) {
  if (const auto& cache = snapshot.generation_cache()) {
    cache->store_node_counts(total, std::move(counts));
  } else if (snapshot.memtable_index() && snapshot.memtable_generation()) {
    snapshot.memtable_index()->cache_node_count(*snapshot.memtable_generation(), total,
                                                std::move(counts));
  }
}

// Every label's count and the total from the tables' statistics; none when one of them has no
// exact answer.
std::optional<NodeCountMap> metadata_counts(const SnapshotState& snapshot) {
  NodeCountMap map;
  const std::optional<uint64_t> total = LabelScanReader(snapshot).count_from_metadata(std::nullopt);
  if (!total) return std::nullopt;
  map.total = *total;
  for (const std::string& name : LabelScanReader(snapshot).names()) {
    const std::optional<uint64_t> count = LabelScanReader(snapshot).count_from_metadata(name);
    if (!count) return std::nullopt;
    if (*count != 0) map.counts.emplace(name, *count);
  }
  return map;
}

// Records the reconciling scan's time when profiling, however the scan ends.
class ReconcileTimer {
 public:
  ReconcileTimer() {
    if (core::profile::enabled()) start_ = std::chrono::steady_clock::now();
  }
  ~ReconcileTimer() {
    if (!start_) return;
    const auto elapsed = std::chrono::steady_clock::now() - *start_;
    core::profile::record(
        "Snapshot::count_nodes.reconcile",
        static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  }
  ReconcileTimer(const ReconcileTimer&) = delete;
  ReconcileTimer& operator=(const ReconcileTimer&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> start_;
};

}  // namespace

uint64_t LabelScanReader::count(std::optional<std::string_view> label) const {
  if (const auto& cache = state_.generation_cache()) {
    const MemtableGenerationCache::Count count = cache->node_count(label);
    if (count.known) {
      core::profile::record("Snapshot::count_nodes.cache", 0);
      return count.value;
    }
  }
  const bool cacheable =
      state_.memtable_index() != nullptr && state_.memtable_generation().has_value();
  if (const std::optional<uint64_t> count = count_from_metadata(label)) {
    core::profile::record("Snapshot::count_nodes.metadata", 0);
    if (cacheable) {
      if (std::optional<NodeCountMap> map = metadata_counts(state_)) {
        store_counts(state_, map->total, std::move(map->counts));
      }
    }
    return *count;
  }

  // No property is materialised: an empty projection and no predicate.
  const ReconcileTimer timer;
  const std::optional<std::vector<std::string>> nothing = std::vector<std::string>{};
  if (!cacheable && label) return scan(std::string(*label), nothing).size();
  const std::vector<NodeRecord> records = scan(std::nullopt, nothing);
  if (!cacheable) return records.size();
  NodeCounts counts;
  for (const NodeRecord& record : records) {
    for (const std::string& name : record.labels) ++counts[name];
  }
  uint64_t answer = records.size();
  if (label) {
    const auto it = counts.find(std::string(*label));
    answer = it == counts.end() ? 0 : it->second;
  }
  store_counts(state_, records.size(), std::move(counts));
  return answer;
}

}  // namespace zelkra::storage
