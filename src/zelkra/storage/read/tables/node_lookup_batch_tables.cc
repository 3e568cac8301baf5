// One node table read by a chunk of a batch node lookup: the node-record index, the node
// locator, then the row groups (node_lookup_tables.h).
#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/index/node_locator_sidecar.h"
#include "zelkra/storage/index/paged_index_reader.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_lookup_tables.h"
#include "zelkra/storage/read/tables/node_table_input.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/exact_node_record.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"

namespace zelkra::storage {

namespace {

using core::StorageError;
using NodeIds = sst::nodes::NodeIdSet;
using sst::nodes::NodeVersions;
using sst::nodes::RecordBatches;

// Copies each id's bytes into a string of its own for the lookup_many call in read_via_locator,
// keeping the order of `sorted`. id_key_views does the same without copying, at the price that
// `sorted` must outlive its keys.
std::vector<std::string> id_keys(std::span<const core::NodeId> sorted) {
  std::vector<std::string> keys;
  keys.reserve(sorted.size());
  for (const core::NodeId& id : sorted) {
    keys.emplace_back(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  }
  return keys;
}

// The copy takes a whole id's bytes without checking the key's length, so read_via_locator calls
// it only after refusing keys that are not 16 bytes long.
core::NodeId id_of_key(const std::string& key) {
  core::NodeId id;
  std::memcpy(id.bytes.data(), key.data(), id.bytes.size());
  return id;
}

// Adds one lookup to the counters in the storage caches; without caches nothing is counted. Both
// callers get here only after the entry counts have agreed. `extra_bytes` is for bytes that
// `stats` does not include, such as the header that read_node_record_index reads by a separate
// call.
void count_lookup(const SnapshotState& snapshot, const PagedIndexReadStats& stats,
                  uint64_t extra_bytes) {
  StorageCaches* caches = snapshot.storage_caches().get();
  if (caches == nullptr) return;
  PagedIndexCounters& c = caches->paged_index_counters();
  PagedIndexCounters::add(c.lookups, 1);
  PagedIndexCounters::add(c.pages_read, stats.pages_read);
  PagedIndexCounters::add(c.leaf_entries_decoded, stats.leaf_entries_decoded);
  PagedIndexCounters::add(c.bytes_read, stats.bytes_read);
  PagedIndexCounters::add(c.bytes_read, extra_bytes);
}

// One entry per table row is required, because an id the index lacks is taken to be absent from
// the table. With 99 entries for 100 rows that conclusion would not hold.
bool side_car_usable(const catalog::SstDescriptor& sst) {
  return sst.node_locator && sst.node_locator->entry_count == sst.row_count;
}

// The ids' bytes as index keys, viewing into `sorted`.
std::vector<std::string_view> id_key_views(std::span<const core::NodeId> sorted) {
  std::vector<std::string_view> keys;
  keys.reserve(sorted.size());
  for (const core::NodeId& id : sorted) {
    keys.emplace_back(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  }
  return keys;
}

}  // namespace

// Empty when the snapshot has no caches or they have no index page cache; callers then pass a null
// cache. The object id is bound from the location and the generation pin together. The result
// holds a plain pointer into the caches and must not outlive them.
std::optional<PagedIndexPageCache> paged_index_page_cache(const SnapshotState& snapshot,
                                                          const PinnedObjectRangeSource& source) {
  StorageCaches* caches = snapshot.storage_caches().get();
  DecodedPageCache* pages = caches != nullptr ? caches->index_pages().get() : nullptr;
  if (pages == nullptr) return std::nullopt;
  return PagedIndexPageCache{pages,
                             pages->bound_object_id(source.location(), source.generation_pin())};
}

bool node_record_index_usable(const catalog::SstDescriptor& sst) {
  if (!side_car_usable(sst) || sst.kind != catalog::SstKind::Nodes) return false;
  // The path ends in "." and the suffix.
  const std::string_view path = sst.node_locator->path;
  const std::string_view suffix = kNodeLocatorSuffix;
  // The strict size test has to come first: for a path equal to the suffix, the position of the
  // dot would be 0 - 1 and wrap around.
  return path.size() > suffix.size() && path.ends_with(suffix) &&
         path[path.size() - suffix.size() - 1] == '.';
}

// Requires node_record_index_usable(sst), since the locator is dereferenced unchecked. An empty
// optional means the index could not be used and the table must answer; an empty vector is a full
// answer, saying that none of the ids was found.
std::optional<std::vector<sst::nodes::ExactNodeResult>> read_node_record_index(
    const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
    std::span<const core::NodeId> sorted, std::string_view fallback_label, bool keep_values,
    bool undecoded) {
  const catalog::NodeLocatorDescriptor& locator = *sst.node_locator;
  const std::string path = snapshot.object_key(locator.path);
  std::vector<sst::nodes::ExactNodeResult> found;
  bool undecodable = false;
  PagedIndexScan scan;
  try {
    auto source = snapshot.fetch_object_range(path, locator.size_bytes);
    // The header call below takes no limits, unlike visit_many, so they are checked here once the
    // fetch is done.
    check_installed_query_limits();
    const auto cache = paged_index_page_cache(snapshot, *source);
    // The locator's header sits at offset 0 and tells where the record region starts and how many
    // entries that region must have.
    const PagedIndexHeader header = PagedIndexReader::header(
        *source, {path, 0, PagedIndexKind::NodeLocator, cache ? &*cache : nullptr});
    const auto decode = [&](const PagedIndexScan& records,
                            std::span<const PagedIndexEntryView> entries) {
      // All keys are checked before the first is decoded, so the 16-byte copy below cannot read
      // past a short key.
      for (const PagedIndexEntryView& entry : entries) {
        if (entry.key.size() != 16) {
          throw StorageError::invariant("node-record paged-index key is not 16 bytes");
        }
      }
      if (records.entry_count != header.entry_count) {
        throw StorageError::invariant("node-record index entry count differs from locator prefix");
      }
      // A count that differs from the descriptor's is not thrown here; nothing is decoded, and the
      // same test after the scan turns it into an empty optional.
      if (records.entry_count != locator.entry_count) return;
      found.reserve(entries.size());
      try {
        for (const PagedIndexEntryView& entry : entries) {
          core::NodeId id;
          std::memcpy(id.bytes.data(), entry.key.data(), id.bytes.size());
          // Here the payload is handed on as stored and the live record stays empty; the label
          // dictionary and `fallback_label` play no part.
          if (undecoded) {
            sst::nodes::ExactNodeRecord record = sst::nodes::ExactNodeRecord::decode(entry.value);
            found.push_back({id, record.lsn, std::nullopt, std::move(record.payload)});
            continue;
          }
          found.push_back(sst::nodes::read_exact_record(id, entry.value, snapshot.label_dict(),
                                                        fallback_label));
        }
      } catch (const Error&) {
        // A record that does not decode makes the whole index untrusted; the table answers.
        undecodable = true;
      }
    };
    scan =
        PagedIndexReader::visit_many(*source, id_key_views(sorted),
                                     {path, header.value_region_offset, PagedIndexKind::NodeRecord,
                                      cache ? &*cache : nullptr, keep_values},
                                     decode, std::nullopt, installed_query_limits());
  } catch (const StorageError& error) {
    // Only errors that is_shortcut_fallback accepts lead back to the table; the rest end the
    // lookup.
    if (!is_shortcut_fallback(error)) throw;
    return std::nullopt;
  }
  // The callback returns nothing, so its outcome is judged here. Partial results go too: if the
  // third of five records fails to decode, the two already in `found` are dropped with it.
  if (scan.entry_count != locator.entry_count || undecodable) return std::nullopt;
  count_lookup(snapshot, scan.stats, kPagedIndexHeaderSize);
  return found;
}

namespace {

// The node_id of every row of `batches`.
NodeIds row_ids(const RecordBatches& batches) {
  NodeIds ids;
  for (const auto& batch : batches) {
    const auto column = batch->GetColumnByName(std::string(sst::nodes::kNodeIdColumn));
    const auto* array = dynamic_cast<const arrow::FixedSizeBinaryArray*>(column.get());
    // A batch without a 16-byte id column adds no ids, so read_via_locator finds its keys missing
    // and refuses the locator.
    if (array == nullptr || array->byte_width() != 16) continue;
    for (int64_t row = 0; row < array->length(); ++row) {
      core::NodeId id;
      std::memcpy(id.bytes.data(), array->GetValue(row), 16);
      ids.insert(id);
    }
  }
  return ids;
}

// Way 2: the rows at the ordinals of the node locator. False when the shortcut is unusable.
bool read_via_locator(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                      const NodeTableInput& table, const NodeIds& pending,
                      std::span<const core::NodeId> sorted, NodeVersions& versions) {
  // `versions` stays untouched until every check below has passed, so after a false return the
  // row-group road starts from the same state.
  const catalog::NodeLocatorDescriptor& locator = *sst.node_locator;
  const std::string path = snapshot.object_key(locator.path);
  PagedIndexLookup lookup;
  try {
    auto source = snapshot.fetch_object_range(path, locator.size_bytes);
    const auto cache = paged_index_page_cache(snapshot, *source);
    lookup = PagedIndexReader::lookup_many(
        *source, id_keys(sorted), {path, 0, PagedIndexKind::NodeLocator, cache ? &*cache : nullptr},
        std::nullopt, installed_query_limits());
    // Sizes are checked up front because the ordinal loop reads exactly 8 value bytes and
    // id_of_key a full id.
    for (const auto& [key, value] : lookup.entries) {
      if (key.size() != 16 || value.size() != 8) {
        throw StorageError::invariant("invalid node-locator entry");
      }
    }
  } catch (const StorageError& error) {
    if (!is_shortcut_fallback(error)) throw;
    return false;
  }
  if (lookup.entry_count != locator.entry_count) return false;
  count_lookup(snapshot, lookup.stats, 0);

  std::vector<uint64_t> ordinals;
  ordinals.reserve(lookup.entries.size());
  for (const auto& [key, value] : lookup.entries) {
    uint64_t ordinal = 0;
    // The ordinal is stored with its lowest byte first, so the loop runs from byte 7 down: bytes
    // 2, 1 and six zeros give 1 * 256 + 2 = 258. The cast to uint8_t keeps a byte of 0x80 or more
    // from being sign-extended over the higher bits.
    for (int b = 7; b >= 0; --b) ordinal = ordinal << 8 | static_cast<uint8_t>(value[b]);
    ordinals.push_back(ordinal);
  }
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  // After sorting, the last ordinal is the largest, so one test covers them all: with 100 rows, 99
  // passes and 100 refuses the locator.
  if (!ordinals.empty() && ordinals.back() >= sst.row_count) return false;
  // The locator covers every row, so no entries means that the table has none of the ids; this
  // counts as answered.
  if (ordinals.empty()) return true;

  const RecordBatches batches = sst::nodes::read_rows_by_ordinal(table.input, ordinals);
  // A locator that points at rows of other nodes is not trusted.
  const NodeIds read = row_ids(batches);
  for (const auto& [key, value] : lookup.entries) {
    if (!read.contains(id_of_key(key))) return false;
  }
  sst::nodes::batch_rows_for_ids(batches, table.label.properties, snapshot.label_dict(), sst.scope,
                                 pending, versions);
  return true;
}

// Weight of an entry in the snapshot's own row group cache: buffer bytes, path length and a flat
// 200, but at least 256. A group without buffers under a 40-character path comes to 240 and is
// raised to 256.
uint64_t decoded_row_group_weight(const DecodedRowGroup& batches, const std::string& path) {
  uint64_t weight = 0;
  const auto add = [&](uint64_t amount) {
    // An unsigned sum that wraps comes out smaller than `weight`; it is then held at the maximum
    // instead of making a huge group look light.
    weight = weight + amount < weight ? UINT64_MAX : weight + amount;
  };
  for (const auto& batch : batches) {
    for (const auto& column : batch->columns()) {
      for (const auto& buffer : column->data()->buffers) {
        // Arrow leaves a buffer null where it is not needed, such as the validity bitmap of a
        // column without nulls.
        if (buffer) add(static_cast<uint64_t>(buffer->size()));
      }
    }
  }
  add(path.size());
  add(200);
  return std::max<uint64_t>(weight, 256);
}

// Way 3: the row groups whose node_id statistics admit a pending id.
void read_candidate_row_groups(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                               const NodeTableInput& table, const NodeIds& pending,
                               std::span<const core::NodeId> sorted, NodeVersions& versions) {
  const parquet::FileMetaData& metadata = *table.input.metadata;
  const std::vector<int> candidates = sst::nodes::row_groups_for_node_ids(metadata, sorted);
  if (candidates.empty()) return;
  StorageCaches* caches = snapshot.storage_caches().get();
  std::vector<std::shared_ptr<const DecodedRowGroup>> hits;
  std::vector<int> misses;
  uint64_t missed_rows = 0;
  for (const int rg : candidates) {
    const auto index = static_cast<uint64_t>(rg);
    // The shared caches are used when present, otherwise the snapshot's own cache. The insertion
    // below makes the same choice with the same key, or later lookups would miss.
    auto hit = caches ? caches->get_decoded_row_group(table.path, index)
                      : snapshot.row_group_cache().get({table.path, index});
    if (hit) {
      hits.push_back(std::move(hit));
      continue;
    }
    misses.push_back(rg);
    const auto rows = static_cast<uint64_t>(metadata.RowGroup(rg)->num_rows());
    missed_rows = missed_rows + rows < missed_rows ? UINT64_MAX : missed_rows + rows;
  }
  const auto decode = [&](const RecordBatches& batches) {
    sst::nodes::batch_rows_for_ids(batches, table.label.properties, snapshot.label_dict(),
                                   sst.scope, pending, versions);
  };
  for (const auto& batches : hits) decode(*batches);
  if (misses.empty()) return;
  // Both conditions must hold: enough missed rows in total, and more than kSparseRowsPerId of them
  // for each id asked for. Cached groups do not count, as they cost no read.
  if (missed_rows >= kSparseReadMinRows && missed_rows > kSparseRowsPerId * sorted.size()) {
    // Few ids in large row groups: only their rows are decoded, and nothing is cached.
    decode(sst::nodes::read_rows_by_node_ids(table.input, misses,
                                             std::make_shared<const NodeIds>(pending)));
    return;
  }
  for (auto& [rg, batches] : sst::nodes::read_row_groups(table.input, misses)) {
    // The shared pointer keeps the batches alive for the decode below, whatever the cache does
    // with its entry.
    auto shared = std::make_shared<const DecodedRowGroup>(std::move(batches));
    const auto index = static_cast<uint64_t>(rg);
    if (caches) {
      caches->insert_decoded_row_group(table.path, index, shared);
    } else {
      snapshot.row_group_cache().insert({table.path, index}, shared,
                                        decoded_row_group_weight(*shared, table.path));
    }
    decode(*shared);
  }
}

// The rows of `sorted` (ascending) in decoded batches whose node_id column ascends strictly (a
// node table's rows do), each as a batch of its one row; every batch whole when one lacks a
// usable node_id column or the ids are many, so that the decoder sees them all.
RecordBatches rows_of_ids(const RecordBatches& batches, std::span<const core::NodeId> sorted) {
  int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  // Searching pays only with at least 64 rows per id: two ids are looked up singly in 128 rows,
  // but 127 rows go back whole.
  if (static_cast<int64_t>(sorted.size()) * 64 > rows) return batches;
  RecordBatches found;
  for (const core::NodeId& id : sorted) {
    const RowPosition at = find_row(batches, id);
    // Rows already found are dropped here, so that none is handed over both as a slice and within
    // its whole batch.
    if (at.kind == RowPosition::Kind::Unusable) return batches;
    // Slice shares the batch's buffers, so no row data is copied; an id that is not found adds
    // nothing.
    if (at.kind == RowPosition::Kind::Found) found.push_back(batches[at.batch]->Slice(at.row, 1));
  }
  return found;
}

// The cheapest way of all, before the side-car: when the cache set holds the table's metadata
// and every candidate row group decoded (single lookups leave them there), the versions come
// from memory, as way 3 would give them. False, having read nothing, otherwise.
bool read_resident_row_groups(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                              const NodeIds& pending, std::span<const core::NodeId> sorted,
                              NodeVersions& versions) {
  const auto resident = resident_row_groups(snapshot, snapshot.object_key(sst.path), sorted);
  if (!resident) return false;
  core::profile::record("NodeReader::batch_lookup.resident_row_groups", 0);
  // The table is not opened on this road, so the properties come from the manifest instead of a
  // NodeTableInput.
  const std::span<const catalog::PropertyDef> properties =
      label_properties(snapshot.manifest(), sst.scope);
  for (const auto& batches : *resident) {
    sst::nodes::batch_rows_for_ids(rows_of_ids(*batches, sorted), properties, snapshot.label_dict(),
                                   sst.scope, pending, versions);
  }
  return true;
}

}  // namespace

// Tries the roads from cheapest to dearest and stops at the first that answers; one that declines
// has left `versions` as it was. The record index looks at `sorted` alone while the other roads
// also filter by `pending`, so both must name the same ids.
void batch_lookup_in_table(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                           const NodeIds& pending, std::span<const core::NodeId> sorted,
                           NodeVersions& versions) {
  if (read_resident_row_groups(snapshot, sst, pending, sorted, versions)) return;
  if (node_record_index_usable(sst)) {
    if (auto found = read_node_record_index(snapshot, sst, sorted, "")) {
      for (sst::nodes::ExactNodeResult& result : *found) {
        auto held = versions.find(result.id);
        // The higher lsn wins and a tie keeps what is held: against a held 7, results with 5 or 7
        // are skipped and 9 replaces it.
        if (held != versions.end() && held->second.lsn >= result.lsn) continue;
        versions.insert_or_assign(result.id,
                                  sst::nodes::NodeVersion{result.lsn, std::move(result.live)});
      }
      return;
    }
  }
  // The table is opened only now, because the two roads above do without it.
  const NodeTableInput table = open_node_table(snapshot, sst);
  if (side_car_usable(sst) && read_via_locator(snapshot, sst, table, pending, sorted, versions)) {
    return;
  }
  // The last road cannot decline: its errors reach the caller, and ids it does not find get no
  // entry.
  read_candidate_row_groups(snapshot, sst, table, pending, sorted, versions);
}

}  // namespace zelkra::storage
