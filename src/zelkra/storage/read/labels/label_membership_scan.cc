#include "zelkra/storage/read/labels/label_membership_scan.h"

#include <algorithm>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/label/label_index_reader.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_lookup_tables.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::storage {

using core::StorageError;

namespace {

// The descriptor's label statistics, checked as the metadata counts check them; the label's
// expected count, 0 when its pair says so, none when the road must decline.
std::optional<uint64_t> expected_count(const catalog::SstDescriptor& sst, uint32_t label_id,
                                       size_t dictionary_size) {
  if (!sst.label_index) return std::nullopt;
  const catalog::LabelIndexDescriptor& index = *sst.label_index;
  const auto* stats = std::get_if<catalog::NodeTableStats>(&sst.kind_specific.variant);
  if (index.format != catalog::SidecarFormat::PagedV1 || index.per_label_counts.empty() ||
      stats == nullptr || sst.row_count < stats->tombstone_count ||
      index.per_label_counts.size() != index.label_count) {
    return std::nullopt;
  }
  const uint64_t live = sst.row_count - stats->tombstone_count;
  uint64_t sum = 0;
  std::optional<uint64_t> found;
  for (size_t i = 0; i < index.per_label_counts.size(); ++i) {
    const auto [id, count] = index.per_label_counts[i];
    if (i > 0 && id <= index.per_label_counts[i - 1].first) return std::nullopt;
    if (id >= dictionary_size || count > live) return std::nullopt;
    if (__builtin_add_overflow(sum, count, &sum)) return std::nullopt;
    if (id == label_id) found = count;
  }
  if (sum != index.posting_count) return std::nullopt;
  return found;
}

enum class TableOutcome { Done, Limit, Decline };

// A read of the label index; none when the index is unusable (missing, changed under its pin,
// damaged or foreign), which declines the road. Other errors fail it.
template <class Read>
auto index_read(Read&& read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<NodeRecord>> label_membership_scan(
    const SnapshotState& snapshot, std::string_view label, std::span<const size_t> ssts,
    std::span<const sst::predicates::PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection, std::optional<uint64_t> limit) {
  const catalog::Manifest& manifest = snapshot.manifest();
  if (projection) {
    for (const size_t position : ssts) {
      const catalog::SstDescriptor& sst = manifest.ssts.at(position);
      if (sst.node_locator && sst.node_locator->property_pages) return std::nullopt;
    }
  }
  const std::optional<uint32_t> label_id = snapshot.label_dict().id_of(label);
  std::vector<NodeRecord> result;
  if (!label_id) return result;
  const size_t dictionary_size = snapshot.label_dict().names().size();
  std::optional<std::set<std::string, std::less<>>> kept;
  if (projection) kept.emplace(projection->begin(), projection->end());
  const std::string wanted(label);

  const auto scan_table = [&](const catalog::SstDescriptor& sst) -> TableOutcome {
    const std::optional<uint64_t> expected = expected_count(sst, *label_id, dictionary_size);
    if (!expected) return TableOutcome::Decline;
    if (*expected == 0) return TableOutcome::Done;
    const catalog::LabelIndexDescriptor& index = *sst.label_index;
    const auto source = index_read([&] {
      return snapshot.fetch_object_range(snapshot.object_key(index.path), index.size_bytes);
    });
    if (!source) return TableOutcome::Decline;
    const auto opened = index_read([&] {
      return LabelIndexReader::open(**source, index.per_label_counts, index.size_bytes, sst.id);
    });
    if (!opened || opened->layout.entry_count != index.posting_count) return TableOutcome::Decline;
    LabelIndexReadCounters counters = opened->counters;
    std::optional<core::NodeId> cursor;
    uint64_t seen = 0;
    for (;;) {
      const std::optional<LabelScanBatch> read = index_read([&] {
        return LabelIndexReader::next_batch(**source, opened->layout, *label_id, cursor, counters,
                                            installed_query_limits());
      });
      if (!read) return TableOutcome::Decline;
      const LabelScanBatch& batch = *read;
      if (__builtin_add_overflow(seen, uint64_t{batch.ids.size()}, &seen)) {
        throw StorageError::invariant("label candidate count overflows");
      }
      if (seen > *expected) return TableOutcome::Decline;
      if (batch.ids.empty() && batch.cursor) return TableOutcome::Decline;
      std::vector<std::optional<NodeRecord>> found =
          NodeReader(snapshot).batch_lookup(label, batch.ids);
      if (found.size() != batch.ids.size()) return TableOutcome::Decline;
      for (std::optional<NodeRecord>& slot : found) {
        // The index names a node the table cannot produce: its answer cannot be trusted.
        if (!slot || !slot->labels.contains(wanted)) return TableOutcome::Decline;
        if (!sst::predicates::matches_properties(slot->properties, predicates)) continue;
        if (kept) {
          std::erase_if(slot->properties,
                        [&](const auto& property) { return !kept->contains(property.first); });
        }
        result.push_back(std::move(*slot));
        if (limit && result.size() >= *limit) return TableOutcome::Limit;
      }
      if (!batch.cursor) return seen == *expected ? TableOutcome::Done : TableOutcome::Decline;
      if (cursor && !(*cursor < *batch.cursor)) return TableOutcome::Decline;
      cursor = batch.cursor;
    }
  };

  for (const size_t position : ssts) {
    if (!sst_has_label(manifest, position, label)) continue;
    const TableOutcome outcome = scan_table(manifest.ssts.at(position));
    if (outcome == TableOutcome::Decline) return std::nullopt;
    if (outcome == TableOutcome::Limit) break;
  }
  return result;
}

}  // namespace zelkra::storage
