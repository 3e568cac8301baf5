// Node counts from table statistics: the sum of the live rows (or of one label's postings) of
// node tables whose key ranges are disjoint, when nothing in the memtable could change it.
#include <algorithm>
#include <set>

#include "zelkra/storage/read/snapshot.h"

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

std::optional<uint64_t> Snapshot::count_nodes_from_metadata(
    std::optional<std::string_view> label) const {
  const std::vector<catalog::SstDescriptor>& ssts = manifest().ssts;
  const size_t dictionary_size = label_dict().names().size();
  const std::vector<size_t> node_tables = label_sst_indices();
  for (size_t i : node_tables) {
    if (!consistent(ssts[i], dictionary_size)) return std::nullopt;
  }

  // The node tables holding rows, by key range; they must not overlap, and no memtable or
  // staged node may stand above them.
  if (memtable_cursor().next()) return std::nullopt;
  std::vector<const catalog::SstDescriptor*> disjoint;
  for (size_t i : node_tables) {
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
    } else if (const std::optional<uint32_t> id = label_dict().id_of(*label)) {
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

}  // namespace zelkra::storage
