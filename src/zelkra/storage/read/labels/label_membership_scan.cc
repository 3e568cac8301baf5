#include "zelkra/storage/read/labels/label_membership_scan.h"

#include <arrow/array.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/index/label/label_index_reader.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/read/labels/member_directory.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_lookup_tables.h"
#include "zelkra/storage/read/tables/scan_column_cache.h"
#include "zelkra/storage/record/mem_key.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::storage {

using core::StorageError;

namespace {

// Whether the descriptor's label statistics hold together as the metadata counts check them: a
// paged label index, node statistics, label ids ascending within the dictionary, each count
// within the live rows and their sum the posting count.
bool label_stats_consistent(const catalog::SstDescriptor& sst, size_t dictionary_size) {
  if (!sst.label_index) return false;
  const catalog::LabelIndexDescriptor& index = *sst.label_index;
  const auto* stats = std::get_if<catalog::NodeTableStats>(&sst.kind_specific.variant);
  if (index.format != catalog::SidecarFormat::PagedV1 || index.per_label_counts.empty() ||
      stats == nullptr || sst.row_count < stats->tombstone_count ||
      index.per_label_counts.size() != index.label_count) {
    return false;
  }
  const uint64_t live = sst.row_count - stats->tombstone_count;
  uint64_t sum = 0;
  for (size_t i = 0; i < index.per_label_counts.size(); ++i) {
    const auto [id, count] = index.per_label_counts[i];
    if (i > 0 && id <= index.per_label_counts[i - 1].first) return false;
    if (id >= dictionary_size || count > live) return false;
    if (__builtin_add_overflow(sum, count, &sum)) return false;
  }
  return sum == index.posting_count;
}

// The label's expected count in the table, 0 when its pair says so, none when the road must
// decline (inconsistent statistics, or a label the table's counts lack).
std::optional<uint64_t> expected_count(const catalog::SstDescriptor& sst, uint32_t label_id,
                                       size_t dictionary_size) {
  if (!label_stats_consistent(sst, dictionary_size)) return std::nullopt;
  for (const auto& [id, count] : sst.label_index->per_label_counts) {
    if (id == label_id) return count;
  }
  return std::nullopt;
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
  core::profile::record("Snapshot::label_membership_scan.answer", 0);
  return result;
}

namespace {

// The identifiers of one table's key range: their positions in the input and the ids.
struct EndpointGroup {
  std::vector<size_t> ordinals;
  std::vector<core::NodeId> ids;
};

// The position in `ssts` (ascending disjoint key ranges) of the table whose range holds `id`.
std::optional<size_t> table_holding(const catalog::Manifest& manifest, std::span<const size_t> ssts,
                                    const core::NodeId& id) {
  const auto it = std::partition_point(ssts.begin(), ssts.end(), [&](size_t position) {
    return manifest.ssts[position].max_key < id.bytes;
  });
  if (it == ssts.end() || id.bytes < manifest.ssts[*it].min_key) return std::nullopt;
  return *it;
}

// One table's label index opened for ranged reads; none when it is unusable (gives up).
std::optional<std::shared_ptr<PinnedObjectRangeSource>> open_endpoint_index(
    const SnapshotState& snapshot, const catalog::SstDescriptor& sst) {
  const catalog::LabelIndexDescriptor& index = *sst.label_index;
  auto source = index_read([&] {
    return snapshot.fetch_object_range(snapshot.object_key(index.path), index.size_bytes);
  });
  if (!source) return std::nullopt;
  const auto opened = index_read([&] {
    return LabelIndexReader::open(**source, index.per_label_counts, index.size_bytes, sst.id);
  });
  if (!opened || opened->layout.entry_count != index.posting_count) return std::nullopt;
  return source;
}

// Membership reads keep the label index pages they verified in the client's index page cache
// and read the pages it lacks as exact 4 KiB ranges, unless ZELKRA_MEMBERSHIP_PAGE_CACHE is
// exactly "0" (then every page comes through the range cache's 256 KiB pages: a cold read of a
// few thousand scattered endpoints pulled 10-16 MB of them from a 24 MB index of a 1M-node
// table). Read at each membership read.
bool membership_page_cache_road() {
  const char* text = core::env_value("ZELKRA_MEMBERSHIP_PAGE_CACHE");
  return text == nullptr || std::string_view(text) != "0";
}

// One per membership read through the index page cache.
constexpr std::string_view kMembershipPageCacheEvent = "LabelIndexReader.membership_page_cache";

// The flags of one membership read of `label_id` over the group; none when it gives up.
std::optional<std::vector<bool>> endpoint_flags(const SnapshotState& snapshot,
                                                PinnedObjectRangeSource& source,
                                                const catalog::SstDescriptor& sst,
                                                uint32_t label_id, const EndpointGroup& group) {
  const catalog::LabelIndexDescriptor& index = *sst.label_index;
  core::profile::record("LabelIndexReader::membership", 0);
  const std::optional<PagedIndexPageCache> cache =
      membership_page_cache_road() ? paged_index_page_cache(snapshot, source) : std::nullopt;
  if (cache) core::profile::record(kMembershipPageCacheEvent, 0);
  auto read = index_read([&] {
    return LabelIndexReader::membership(source, index.size_bytes, index.per_label_counts, sst.id,
                                        label_id, group.ids, installed_query_limits(),
                                        cache ? &*cache : nullptr);
  });
  if (!read || read->present.size() != group.ids.size()) return std::nullopt;
  return std::move(read->present);
}

// Groups `ids` by the table holding them; false when one lies outside every table and
// `outside_declines`, else such an id is left out (its flag stays false).
bool group_endpoints(const catalog::Manifest& manifest, std::span<const size_t> ssts,
                     std::span<const core::NodeId> ids, bool outside_declines,
                     std::map<size_t, EndpointGroup>& groups) {
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::optional<size_t> table = table_holding(manifest, ssts, ids[i]);
    if (!table) {
      if (outside_declines) return false;
      continue;
    }
    EndpointGroup& group = groups[*table];
    group.ordinals.push_back(i);
    group.ids.push_back(ids[i]);
  }
  return true;
}

std::nullopt_t gave_up(std::string_view counter) {
  core::profile::record(counter, 0);
  return std::nullopt;
}

// A table's live nodes of one label, ascending, from its label index: kept by an earlier screen,
// or read whole now when the ids to screen in the table foretell that the membership descents
// would decode about as many index leaves (a leaf lists hundreds of postings, so from one id per
// kMembersShare postings on every leaf is met anyway). None: screen by membership descents.
constexpr uint64_t kMembersShare = 256;

struct LabelMembers {
  std::span<const core::NodeId> ids;
  std::shared_ptr<const void> owner;

  bool contains(const core::NodeId& id) const {
    return std::binary_search(ids.begin(), ids.end(), id);
  }

  // Calls visit(i, whether `wanted[i]` is a member) for each id in order: each found among the
  // few members of its run of the members' directory (member_directory.h) where one is kept or
  // pays. Without one, ascending ids (as the expansions screen them) are found by one walk over
  // the members, each search galloping on from where the last ended, instead of halving every
  // member for each id.
  // The ids `skip(i)` names are left out, unvisited (their answer is settled already).
  template <typename Skip, typename Visit>
  void screen(std::span<const core::NodeId> wanted, Skip&& skip, Visit&& visit) const {
    if (const std::shared_ptr<const MemberDirectory> directory =
            member_directory_of(ids, owner, wanted.size())) {
      directory->screen(wanted, skip, visit);
      return;
    }
    if (!std::is_sorted(wanted.begin(), wanted.end())) {
      for (size_t i = 0; i < wanted.size(); ++i) {
        if (!skip(i)) visit(i, contains(wanted[i]));
      }
      return;
    }
    auto from = ids.begin();
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (skip(i)) continue;
      const core::NodeId& id = wanted[i];
      auto low = from;
      auto high = from;
      for (size_t step = 1; high != ids.end() && *high < id; step *= 2) {
        low = high;
        high = static_cast<size_t>(ids.end() - high) > step ? high + step : ids.end();
      }
      from = std::lower_bound(low, high, id);
      visit(i, from != ids.end() && *from == id);
    }
  }
};

// The ids screened by descents of each table's label since its members were last read whole, by
// opened namespace, table object and label. An expansion screens its targets a batch at a time, and
// a warm run of statements repeats the screens: their sum meets every leaf long before one screen
// alone does, so once the sum foretells it the members are read and kept (when the budget keeps
// them).
class DescentDemand {
 public:
  // Adds `wanted` to the sum of the label's screens in the table; true (and the sum forgotten)
  // when the sum calls for the whole read.
  bool add(uint64_t store, const std::string& table, const std::string& label, uint64_t wanted,
           uint64_t expected) {
    std::string key = std::to_string(store);
    key.append(1, '\n').append(table).append(1, '\n').append(label);
    const std::lock_guard lock(mutex_);
    if (sums_.size() >= kMostEntries && !sums_.contains(key)) sums_.clear();
    uint64_t& sum = sums_[key];
    sum = sum + wanted < sum ? UINT64_MAX : sum + wanted;
    if (sum < expected / kMembersShare + (expected % kMembersShare != 0)) return false;
    sums_.erase(key);
    return true;
  }

 private:
  static constexpr size_t kMostEntries = 4096;
  std::mutex mutex_;
  std::unordered_map<std::string, uint64_t> sums_;
};

DescentDemand& descent_demand() {
  static DescentDemand* demand = new DescentDemand();
  return *demand;
}

std::optional<LabelMembers> table_label_members(const SnapshotState& snapshot,
                                                const catalog::SstDescriptor& sst,
                                                const std::string& label, uint32_t label_id,
                                                uint64_t expected, size_t wanted) {
  const std::string table = snapshot.object_key(sst.path);
  const ScanColumnCache cache(snapshot.storage_caches().get(), table);
  if (std::shared_ptr<arrow::Array> kept = cache.label_members(label)) {
    core::profile::record(kKeptLabelMembersEvent, 0);
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*kept);
    const auto* first = reinterpret_cast<const core::NodeId*>(ids.raw_values());
    return LabelMembers{{first, static_cast<size_t>(ids.length())}, kept};
  }
  if (uint64_t{wanted} * kMembersShare < expected) {
    // Members that would not be kept are read again by every screen: only the screen's own
    // count calls for them then.
    if (!cache.can_keep_label_members(label, expected) ||
        !descent_demand().add(snapshot.namespace_identity(), table, label, wanted, expected)) {
      return std::nullopt;
    }
    core::profile::record(kDemandLabelMembersEvent, 0);
  }
  const catalog::LabelIndexDescriptor& index = *sst.label_index;
  const auto source = index_read([&] {
    return snapshot.fetch_object_range(snapshot.object_key(index.path), index.size_bytes);
  });
  if (!source) return std::nullopt;
  const auto opened = index_read([&] {
    return LabelIndexReader::open(**source, index.per_label_counts, index.size_bytes, sst.id);
  });
  if (!opened || opened->layout.entry_count != index.posting_count) return std::nullopt;
  LabelIndexReadCounters counters = opened->counters;
  std::optional<std::vector<core::NodeId>> read = index_read([&] {
    return LabelIndexReader::postings(**source, opened->layout, label_id, expected, counters,
                                      installed_query_limits());
  });
  // Postings out of order or past the table's count cannot be searched: screen by descents.
  if (!read || read->size() != expected) return std::nullopt;
  for (size_t i = 1; i < read->size(); ++i) {
    if (!((*read)[i - 1] < (*read)[i])) return std::nullopt;
  }
  auto members = std::make_shared<const std::vector<core::NodeId>>(std::move(*read));
  core::profile::record(kReadLabelMembersEvent, 0);
  cache.keep_label_members(label, members);
  const std::span<const core::NodeId> ids(*members);
  return LabelMembers{ids, std::move(members)};
}

}  // namespace

std::optional<std::vector<bool>> batch_endpoint_membership(const SnapshotState& snapshot,
                                                           std::span<const size_t> ssts,
                                                           std::span<const std::string> labels,
                                                           std::span<const core::NodeId> ids,
                                                           bool label_members) {
  static constexpr std::string_view kFallback = "Snapshot::batch_endpoint_membership.fallback";
  const catalog::Manifest& manifest = snapshot.manifest();
  const size_t dictionary_size = snapshot.label_dict().names().size();
  std::vector<uint32_t> label_ids;
  for (const std::string& label : labels) {
    const std::optional<uint32_t> id = snapshot.label_dict().id_of(label);
    if (!id) {
      core::profile::record("Snapshot::batch_endpoint_membership.answer", 0);
      return std::vector<bool>(ids.size(), false);
    }
    label_ids.push_back(*id);
  }
  std::map<size_t, EndpointGroup> groups;
  group_endpoints(manifest, ssts, ids, false, groups);
  std::vector<bool> flags(ids.size(), false);
  for (const auto& [position, group] : groups) {
    const catalog::SstDescriptor& sst = manifest.ssts[position];
    if (!label_stats_consistent(sst, dictionary_size)) return gave_up(kFallback);
    const auto source = open_endpoint_index(snapshot, sst);
    if (!source) return gave_up(kFallback);
    std::vector<bool> all(group.ids.size(), true);
    for (size_t l = 0; l < label_ids.size(); ++l) {
      const uint32_t label_id = label_ids[l];
      const std::optional<uint64_t> expected = expected_count(sst, label_id, dictionary_size);
      if (expected && *expected == 0) {
        all.assign(all.size(), false);
        break;
      }
      std::optional<LabelMembers> members;
      if (label_members && expected) {
        members =
            table_label_members(snapshot, sst, labels[l], label_id, *expected, group.ids.size());
      }
      if (members) {
        bool any = false;
        members->screen(
            group.ids, [&](size_t i) { return !all[i]; },
            [&](size_t i, bool member) {
              all[i] = all[i] && member;
              any = any || all[i];
            });
        if (!any) break;
        continue;
      }
      const std::optional<std::vector<bool>> read =
          endpoint_flags(snapshot, **source, sst, label_id, group);
      if (!read) return gave_up(kFallback);
      bool any = false;
      for (size_t i = 0; i < all.size(); ++i) {
        all[i] = all[i] && (*read)[i];
        any = any || all[i];
      }
      if (!any) break;
    }
    for (size_t i = 0; i < all.size(); ++i) flags[group.ordinals[i]] = all[i];
  }
  core::profile::record("Snapshot::batch_endpoint_membership.answer", 0);
  return flags;
}

bool label_members_enabled() {
  const char* value = core::env_value("ZELKRA_LABEL_MEMBERS");
  return value == nullptr || std::string_view(value) != "0";
}

std::optional<std::vector<bool>> endpoint_membership_over_memtable(
    const SnapshotState& snapshot, std::span<const size_t> ssts,
    std::span<const std::string> labels, std::span<const core::NodeId> ids) {
  const MemtableMap& memtable = snapshot.memtable();
  const MemtableMap* staged = snapshot.staged();
  std::vector<size_t> overlay;
  std::vector<core::NodeId> overlay_ids;
  std::vector<size_t> tabled;
  std::vector<core::NodeId> tabled_ids;
  for (size_t i = 0; i < ids.size(); ++i) {
    const MemKey key = MemKey::node(ids[i]);
    if (memtable.get(key) != nullptr || (staged != nullptr && staged->get(key) != nullptr)) {
      overlay.push_back(i);
      overlay_ids.push_back(ids[i]);
    } else {
      tabled.push_back(i);
      tabled_ids.push_back(ids[i]);
    }
  }
  std::vector<bool> flags(ids.size(), false);
  if (!tabled_ids.empty()) {
    const std::optional<std::vector<bool>> read =
        labels.empty() ? batch_endpoint_existence(snapshot, ssts, tabled_ids, true)
                       : batch_endpoint_membership(snapshot, ssts, labels, tabled_ids, true);
    if (!read || read->size() != tabled_ids.size()) return std::nullopt;
    for (size_t i = 0; i < tabled.size(); ++i) flags[tabled[i]] = (*read)[i];
  }
  if (!overlay_ids.empty()) {
    core::profile::record(kOverlayLabelMembersEvent, overlay_ids.size());
    const std::vector<std::optional<NodeRecord>> found =
        NodeReader(snapshot).batch_lookup("", overlay_ids);
    if (found.size() != overlay_ids.size()) return std::nullopt;
    for (size_t i = 0; i < overlay.size(); ++i) {
      const std::optional<NodeRecord>& node = found[i];
      flags[overlay[i]] =
          node && std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
            return node->labels.contains(label);
          });
    }
  }
  return flags;
}

std::optional<std::vector<bool>> batch_endpoint_existence(const SnapshotState& snapshot,
                                                          std::span<const size_t> ssts,
                                                          std::span<const core::NodeId> ids,
                                                          bool label_members) {
  static constexpr std::string_view kFallback = "Snapshot::batch_endpoint_existence.fallback";
  static constexpr size_t kMostLabels = 8;
  const catalog::Manifest& manifest = snapshot.manifest();
  const size_t dictionary_size = snapshot.label_dict().names().size();
  std::map<size_t, EndpointGroup> groups;
  if (!group_endpoints(manifest, ssts, ids, true, groups)) return gave_up(kFallback);
  std::vector<bool> flags(ids.size(), false);
  for (const auto& [position, group] : groups) {
    const catalog::SstDescriptor& sst = manifest.ssts[position];
    if (!label_stats_consistent(sst, dictionary_size) ||
        sst.label_index->per_label_counts.size() > kMostLabels) {
      return gave_up(kFallback);
    }
    const auto source = open_endpoint_index(snapshot, sst);
    if (!source) return gave_up(kFallback);
    std::vector<bool> any(group.ids.size(), false);
    for (const auto& [label_id, count] : sst.label_index->per_label_counts) {
      if (count == 0) continue;
      // A name given twice resolves to its first id: the kept members are keyed by the name.
      const std::string* name = snapshot.label_dict().name_of(label_id);
      std::optional<LabelMembers> members;
      if (label_members && name != nullptr && snapshot.label_dict().id_of(*name) == label_id) {
        members = table_label_members(snapshot, sst, *name, label_id, count, group.ids.size());
      }
      if (members) {
        bool every = true;
        members->screen(
            group.ids, [&](size_t i) { return bool(any[i]); },
            [&](size_t i, bool member) {
              any[i] = any[i] || member;
              every = every && any[i];
            });
        if (every) break;
        continue;
      }
      const std::optional<std::vector<bool>> read =
          endpoint_flags(snapshot, **source, sst, label_id, group);
      if (!read) return gave_up(kFallback);
      bool every = true;
      for (size_t i = 0; i < any.size(); ++i) {
        any[i] = any[i] || (*read)[i];
        every = every && any[i];
      }
      if (every) break;
    }
    for (size_t i = 0; i < any.size(); ++i) flags[group.ordinals[i]] = any[i];
  }
  // A node without labels has no posting: the ids no label names are looked up.
  std::vector<size_t> unnamed;
  std::vector<core::NodeId> unnamed_ids;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!flags[i]) {
      unnamed.push_back(i);
      unnamed_ids.push_back(ids[i]);
    }
  }
  if (!unnamed_ids.empty()) {
    const std::vector<std::optional<NodeRecord>> found =
        NodeReader(snapshot).batch_lookup("", unnamed_ids);
    for (size_t i = 0; i < unnamed.size(); ++i) flags[unnamed[i]] = found.at(i).has_value();
  }
  core::profile::record("Snapshot::batch_endpoint_existence.answer", 0);
  return flags;
}

}  // namespace zelkra::storage
