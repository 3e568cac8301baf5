// The node table road of the node lookups: what NodeReader::lookup_by_id and
// NodeReader::batch_lookup read of one node table.
//
// Whole or ranged. A table below the snapshot's ranged-read threshold (16 MiB) is fetched whole
// through the object-bytes cache and decoded in memory; a larger one is read by ranges: one HEAD
// checked against the descriptor, the footer and the touched row groups through the byte-range
// cache. A ranged table whose bytes the cache set already holds is read whole. The Parquet
// metadata of a table is kept in the cache set's SST metadata cache, so a warm read parses no
// footer.
//
// Columns are matched by name (check_node_sst_columns): a table written before a property was
// declared has no column for it and stays readable, the property reading as absent.
//
// The batch road tries, cheapest first: the decoded row groups already in the cache set (when
// every candidate one is there), the node-record index of the table's ".nloc2" side-car
// (exact records, the table itself never opened), the node locator of the same side-car (row
// ordinals, then exactly those rows), and the row groups whose node_id statistics admit a
// pending id (decoded row groups cached, or a sparse read of the wanted rows of large ones).
// The side-car is a shortcut: a damaged, missing, foreign or inconsistent one is passed over
// silently (is_shortcut_fallback) and the table answers.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/index/paged_index_reader.h"
#include "zelkra/storage/object_store/shortcut_fallback.h"
#include "zelkra/storage/read_cache/cached_values.h"
#include "zelkra/storage/sst/nodes/read/exact_node_record.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"

namespace zelkra::storage {

class SnapshotState;
class PinnedObjectRangeSource;

// Where paged index lookups through `source` keep their verified and decoded pages: the index
// pages of the snapshot's cache set, under the id bound to the source's object (its path and
// generation pin), so that every later snapshot finds them; none without a cache set or budget.
std::optional<PagedIndexPageCache> paged_index_page_cache(const SnapshotState& snapshot,
                                                          const PinnedObjectRangeSource& source);

// The row of `id` in one node table for NodeReader::lookup_by_id: from decoded row groups
// already cached when the table's metadata and every candidate row group are resident (no bloom
// probe, no I/O, the row found by halving the ascending node_id column); otherwise after the
// bloom screen, by a whole or a ranged read. With a cache set, the read leaves the decoded
// candidate row groups in it, so that later lookups take the shortcut.
//
// Decoding a row group (up to 131,072 rows) costs far more than one lookup (100-400 ms at a
// million nodes, all of it in the one call that happens to decode): with a cache set, a cold
// lookup in a table with a node-record index reads the node's exact record from it instead (a
// few pages, kept in the index page cache), after a HEAD of the table the first time the cache
// set reads it, so that a missing table still fails the lookup. Row groups stay for tables
// without a usable side-car, and for batch lookups and scans, which decode them once for many
// rows. A side-car that cannot answer (is_shortcut_fallback) leaves the lookup to the table.
// `keep_record_values` false: the record's stored bytes are not kept in the index page cache,
// for a caller that keeps the decoded record in a node cache. With `text`, a live version read
// from the node-record index is not decoded: its stored NodeWriteRecord text is set there and
// the row is Live without a record. Throws StorageError.
sst::nodes::NodeRowLookup lookup_node_in_table(const SnapshotState& snapshot,
                                               const catalog::SstDescriptor& sst,
                                               const core::NodeId& id,
                                               bool keep_record_values = true,
                                               std::shared_ptr<const std::string>* text = nullptr);

// The decoded row groups that may hold any of `sorted` (ascending), when the cache set holds the
// table's metadata at `path` and every one of those row groups; none otherwise, having read
// nothing.
std::optional<std::vector<std::shared_ptr<const DecodedRowGroup>>> resident_row_groups(
    const SnapshotState& snapshot, const std::string& path, std::span<const core::NodeId> sorted);

// Where `id` lies in decoded batches whose node_id column ascends strictly (a node table's rows
// do): found by halving, absent, or not known when a batch lacks a usable node_id column.
struct RowPosition {
  enum class Kind { Found, Absent, Unusable } kind = Kind::Absent;
  size_t batch = 0;
  int64_t row = 0;
};
RowPosition find_row(const DecodedRowGroup& batches, const core::NodeId& id);

// Whether the table's ".nloc2" side-car covers every row and holds the node-record index.
bool node_record_index_usable(const catalog::SstDescriptor& sst);

// The exact records of `sorted` (ascending) in the node-record index of the table's side-car,
// labelled `fallback_label` when none of a record's labels resolves; none when the shortcut
// cannot answer (a fallback-class error, counts that disagree, a record that does not decode).
// The records' stored bytes are kept in the index page cache unless `keep_values` is false.
// `undecoded`: a live record's text is handed out as it is stored (ExactNodeResult::text), its
// JSON left unread. Throws StorageError: Cancelled, Timeout and store errors outside the
// fallback class.
std::optional<std::vector<sst::nodes::ExactNodeResult>> read_node_record_index(
    const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
    std::span<const core::NodeId> sorted, std::string_view fallback_label, bool keep_values = true,
    bool undecoded = false);

// The versions one node table holds of the pending ids, each offered to `versions` (replacing
// the held one only when its LSN is greater). `sorted` is `pending` in ascending order. Throws
// StorageError: Cancelled and Timeout, store errors other than the shortcut's fallback class, and
// every error of the table itself.
void batch_lookup_in_table(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                           const sst::nodes::NodeIdSet& pending,
                           std::span<const core::NodeId> sorted,
                           sst::nodes::NodeVersions& versions);

// The batch lookup's minimum of rows in the missed row groups for a sparse read (which must
// also exceed kSparseRowsPerId rows per pending id); a sparse read is decoded but not cached.
inline constexpr uint64_t kSparseReadMinRows = 8193;
inline constexpr uint64_t kSparseRowsPerId = 8;

}  // namespace zelkra::storage
