#include "zelkra/storage/read/labels/label_property_columns.h"

#include <arrow/api.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/object_store/shortcut_fallback.h"
#include "zelkra/storage/read/labels/id_bytes_order.h"
#include "zelkra/storage/read/labels/label_memtable_entries.h"
#include "zelkra/storage/read/labels/page_node_checks.h"
#include "zelkra/storage/read/labels/page_value_screen.h"
#include "zelkra/storage/read/labels/shared_page_buffer.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_lookup_tables.h"
#include "zelkra/storage/read/tables/node_table_input.h"
#include "zelkra/storage/read/tables/node_table_scan.h"
#include "zelkra/storage/read/tables/scan_column_cache.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/nodes/node_sst_columns.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/pages/node_property_pages.h"
#include "zelkra/storage/sst/pages/node_property_value.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using RowLabelNames = std::shared_ptr<const std::vector<std::string>>;

// Thrown inside the scan when the road declines; caught at the top.
struct ColumnRoadDeclined {};

// Whether `label` is the least of `labels`, which holds it.
bool owns(const std::set<std::string>& labels, const std::string& label) {
  return !labels.empty() && *labels.begin() == label;
}

// One node entry of the memtable view: its LSN and, when live and of the label, its record.
struct MemtableVersion {
  core::NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;
};

// `label` null: every node's record is kept.
// With `owned`, only the records whose least label is `label`.
std::vector<MemtableVersion> memtable_versions(const SnapshotState& snapshot,
                                               LabelMemtableEntries& entries,
                                               const std::string* label, bool owned) {
  std::vector<MemtableVersion> out;
  while (std::optional<MemtableItem> item = entries.next()) {
    MemtableVersion version{item->first->as_node()->id, item->second->lsn, std::nullopt};
    if (!out.empty() && !(out.back().id < version.id)) throw ColumnRoadDeclined{};
    if (!item->second->is_tombstone()) {
      NodeRecord record = snapshot.decode_memtable_node(version.id, *item->second);
      if (label == nullptr ||
          (owned ? owns(record.labels, *label) : record.labels.contains(*label))) {
        version.record = std::move(record);
      }
    }
    out.push_back(std::move(version));
  }
  return out;
}

// The node tables with rows in groups of ascending, disjoint key ranges: a group holds one
// table, or the tables whose key ranges overlap one another's (in manifest order).
std::vector<std::vector<size_t>> node_table_groups(const SnapshotState& snapshot) {
  const catalog::Manifest& m = snapshot.manifest();
  std::vector<size_t> run;
  for (const size_t position : node_table_positions(m)) {
    if (m.ssts[position].row_count == 0) continue;
    if (m.ssts[position].min_key > m.ssts[position].max_key) throw ColumnRoadDeclined{};
    run.push_back(position);
  }
  if (run.size() >= 2) sort_sst_indices_by_id_range(m, run);
  std::vector<std::vector<size_t>> groups;
  const catalog::SstKey* reach = nullptr;  // the greatest max_key of the group so far
  for (const size_t position : run) {
    const catalog::SstDescriptor& sst = m.ssts[position];
    if (reach != nullptr && !(*reach < sst.min_key)) {
      groups.back().push_back(position);
      if (*reach < sst.max_key) reach = &sst.max_key;
      continue;
    }
    groups.push_back({position});
    reach = &sst.max_key;
  }
  for (std::vector<size_t>& group : groups) std::sort(group.begin(), group.end());
  return groups;
}

// The label names of a table row, remembered for the run of rows with the same stored label
// ids (rows of one table share a few label sets, and neighbours mostly share one).
class RowLabelSets {
 public:
  // `label` null: every row is scanned, whatever its labels.
  RowLabelSets(const catalog::LabelDict& dict, std::string_view scope, const std::string* label)
      : dict_(dict), scope_(scope), label_(label) {}

  struct Set {
    bool scanned = false;
    // Scanned, and the scanned label is the least of the row's labels: the one label whose scan
    // hands the row over in a scan of owned rows.
    bool owned = false;
    RowLabelNames names;
  };

  std::string_view scope() const { return scope_; }

  const Set& of(const arrow::ListArray* list, const arrow::UInt32Array* values, int64_t row) {
    // Most rows hold the label ids of the row before: compared in place, without a copy.
    if (last_ != nullptr && list != nullptr && values != nullptr && values->null_count() == 0 &&
        !list->IsNull(row)) {
      const int32_t begin = list->value_offset(row);
      const int32_t end = list->value_offset(row + 1);
      if (static_cast<size_t>(end - begin) == last_ids_.size() &&
          same_label_ids(values->raw_values() + begin)) {
        return *last_;
      }
    }
    ids_.clear();
    if (list != nullptr && values != nullptr && !list->IsNull(row)) {
      for (int64_t i = list->value_offset(row); i < list->value_offset(row + 1); ++i) {
        if (!values->IsNull(i)) ids_.push_back(values->Value(i));
      }
    }
    if (last_ != nullptr && ids_ == last_ids_) return *last_;
    return remembered();
  }

  // The set of a row that stores the one label id `id`, as `of` gives it.
  const Set& sole(uint32_t id) {
    ids_.assign(1, id);
    if (last_ != nullptr && ids_ == last_ids_) return *last_;
    return remembered();
  }

 private:
  // The set of the stored ids in ids_, named once per distinct ids.
  const Set& remembered() {
    const std::string key(reinterpret_cast<const char*>(ids_.data()), ids_.size() * 4);
    auto [it, added] = memo_.try_emplace(key);
    if (added) {
      const std::set<std::string> names = sst::nodes::label_names_from_ids(ids_, dict_, scope_);
      it->second.scanned = label_ == nullptr || names.contains(*label_);
      it->second.owned = label_ != nullptr && it->second.scanned && *names.begin() == *label_;
      it->second.names =
          std::make_shared<const std::vector<std::string>>(names.begin(), names.end());
    }
    last_ids_ = ids_;
    last_ = &it->second;
    return *last_;
  }

  // The stored ids of a row against the row before's (as many): a loop, not std::equal, which
  // becomes a call of memcmp for one or two ids at every row of a scan.
  bool same_label_ids(const uint32_t* stored) const {
    for (size_t i = 0; i < last_ids_.size(); ++i) {
      if (stored[i] != last_ids_[i]) return false;
    }
    return true;
  }

  const catalog::LabelDict& dict_;
  std::string_view scope_;
  const std::string* label_;
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> last_ids_;
  const Set* last_ = nullptr;
  std::unordered_map<std::string, Set> memo_;  // references stay valid across rehashing
};

template <class ArrayType>
const ArrayType& batch_column(const arrow::RecordBatch& batch, std::string_view name,
                              const char* missing) {
  const std::shared_ptr<arrow::Array> column = batch.GetColumnByName(std::string(name));
  const auto* typed = dynamic_cast<const ArrayType*>(column.get());
  if (typed == nullptr) throw StorageError::invariant(missing);
  return *typed;
}

// The cells of the requested properties for one window of a paged table's rows (the rows of
// one record batch), decoded from the pages that overlap it, with what the cells view: the
// decoded pages, raw payloads and values of other kinds. Its memory is reused from batch to
// batch and, through PageWindowPool, from scan to scan.
struct PageWindow {
  struct Decoded {
    Bytes payload;
    // The decompression buffer; its rows are handed straight to the window's cells, not kept.
    sst::pages::NodePropertyPageCells page;
    const sst::pages::NodePropertyPageIndexEntry* entry = nullptr;
    std::string_view page_bytes;  // the verified page, in `payload` or `page.buffer`
    std::deque<core::Value> others;
    PageNodeChecks nodes;  // the page's nodes in the window, for a decode without the ids
  };
  std::vector<std::vector<core::TaggedCell>> cells;  // per property, one per window row
  std::vector<std::unique_ptr<Decoded>> decoded;     // the first `used` hold the current pages
  size_t used = 0;

  // Empty cells for `rows` rows of the properties `of` (none for the others) and `pages` free
  // holders.
  void start(const std::vector<bool>& of, uint64_t rows, size_t pages) {
    cells.resize(of.size());
    for (size_t p = 0; p < of.size(); ++p) {
      if (of[p]) {
        cells[p].assign(rows, core::TaggedCell{});
      } else {
        cells[p].clear();
      }
    }
    release_pages();
    while (decoded.size() < pages) decoded.push_back(std::make_unique<Decoded>());
    used = pages;
  }

  // Lets go of what the cells view, keeping the buffers.
  void release_pages() {
    for (auto& held : decoded) {
      held->payload.reset();
      held->others.clear();
      held->page.cells.clear();
      held->entry = nullptr;
      held->page_bytes = {};
      held->nodes.start(false);
    }
  }

  uint64_t kept_bytes() const {
    uint64_t bytes = 0;
    for (const auto& column : cells) bytes += column.capacity() * sizeof(core::TaggedCell);
    for (const auto& held : decoded) {
      bytes += held->page.capacity + held->page.cells.capacity() * sizeof(held->page.cells[0]) +
               held->nodes.kept_bytes();
    }
    return bytes;
  }
};

// Windows kept between scans, so that the next scan neither allocates nor faults in their
// memory again; at most kMaxKeptBytes of them.
class PageWindowPool {
 public:
  static std::unique_ptr<PageWindow> acquire() {
    PageWindowPool& pool = instance();
    const std::lock_guard<std::mutex> lock(pool.mutex_);
    if (pool.free_.empty()) return std::make_unique<PageWindow>();
    std::unique_ptr<PageWindow> window = std::move(pool.free_.back());
    pool.free_.pop_back();
    pool.kept_bytes_ -= window->kept_bytes();
    return window;
  }

  static void release(std::unique_ptr<PageWindow> window) {
    window->release_pages();
    const uint64_t bytes = window->kept_bytes();
    PageWindowPool& pool = instance();
    const std::lock_guard<std::mutex> lock(pool.mutex_);
    if (pool.kept_bytes_ + bytes > kMaxKeptBytes) return;
    pool.kept_bytes_ += bytes;
    pool.free_.push_back(std::move(window));
  }

 private:
  // Enough for the windows of the row groups one scan reads side by side, at a few properties.
  static constexpr uint64_t kMaxKeptBytes = uint64_t{128} << 20;

  static PageWindowPool& instance() {
    static PageWindowPool* pool = new PageWindowPool();  // never destroyed: used at exit
    return *pool;
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<PageWindow>> free_;
  uint64_t kept_bytes_ = 0;  // of the windows in free_
};

// A window taken from the pool for one scan and given back when the scan ends.
class PooledPageWindow {
 public:
  PooledPageWindow() = default;
  PooledPageWindow(const PooledPageWindow&) = delete;
  PooledPageWindow& operator=(const PooledPageWindow&) = delete;
  ~PooledPageWindow() {
    if (window_) PageWindowPool::release(std::move(window_));
  }
  PageWindow& get() {
    if (!window_) window_ = PageWindowPool::acquire();
    return *window_;
  }

 private:
  std::unique_ptr<PageWindow> window_;
};

// Counted once per row group of which a scan under a filter read no fixed column: no row of
// the group passed the filter.
constexpr std::string_view kFixedUnreadEvent = "NodeTableScan.fixed_unread";
// Counted once per batch read under a filter where no row passed, of which the cells of a
// property the filter does not read stayed undecoded.
constexpr std::string_view kCellsUnreadEvent = "NodeTableScan.cells_unread";
// Counted once per batch of which a scan decoded cells from the pages.
constexpr std::string_view kDecodedCellsEvent = "NodeTableScan.decoded_cells";
// Counted once per row group a label scan skipped: its label statistics exclude the label.
constexpr std::string_view kLabelGroupSkippedEvent = "NodeTableScan.label_group_skipped";
// Counted once per table whose row-window bounds screened the filtered scan
// (page_value_screen.h).
constexpr std::string_view kPageScreenedEvent = "NodeTableScan.page_screened";

// Each property's cells are kept and taken on their own, and a filter's columns are decoded
// before the others, unless ZELKRA_SCAN_FILTER_COLUMNS_FIRST is exactly "0". Read at each scan.
bool filter_columns_first_road() {
  const char* text = core::env_value("ZELKRA_SCAN_FILTER_COLUMNS_FIRST");
  return text == nullptr || std::string_view(text) != "0";
}

// Overlapping tables under a screened filter are read table by table and their passing ids looked
// up, unless ZELKRA_OVERLAP_SCREEN is exactly "0". Read at each scan.
bool overlap_screen_road() {
  const char* text = core::env_value("ZELKRA_OVERLAP_SCREEN");
  return text == nullptr || std::string_view(text) != "0";
}

// The candidate rows of a filtered batch that the screen's kept rows bound: only those are
// tested (screened_candidates). Read at each batch.
bool screened_candidates_road() {
  const char* text = core::env_value("ZELKRA_SCREENED_CANDIDATES");
  return text == nullptr || std::string_view(text) != "0";
}

// Once per filtered batch whose candidates the screen narrowed (amount: the rows not tested).
constexpr std::string_view kScreenedCandidatesEvent = "NodeTableScan.screened_candidates";

// One per group of overlapping tables read by their passing ids (read_overlapping_screened).
constexpr std::string_view kOverlapScreenedEvent = "NodeTableScan.overlap_screened";

// Counted once per row group a scan read with one label set for every row (sole_label_id).
constexpr std::string_view kSoleLabelSetEvent = "NodeTableScan.sole_label_set";

// Row groups whose statistics prove one label for every row take its label set for each row
// and are read without their label lists unless ZELKRA_SOLE_LABEL_GROUPS is exactly "0". Read at
// each scan.
bool sole_label_groups_road() {
  const char* text = core::env_value("ZELKRA_SOLE_LABEL_GROUPS");
  return text == nullptr || std::string_view(text) != "0";
}

// Row groups whose label statistics exclude the scanned label are skipped unless
// ZELKRA_LABEL_GROUP_SKIP is exactly "0". Read at each table.
bool label_group_skip_road() {
  const char* text = core::env_value("ZELKRA_LABEL_GROUP_SKIP");
  return text == nullptr || std::string_view(text) != "0";
}

// Closed ordinal ranges [first, last] of a table's rows that a screen keeps, ascending.
using ScreenedOrdinals = std::vector<std::pair<uint64_t, uint64_t>>;

// A page of one property that a window reads.
struct WindowPage {
  size_t property = 0;
  const sst::pages::NodePropertyPageIndexEntry* entry = nullptr;
};

class ColumnScan {
 public:
  // `label` null: every node, whatever its labels.
  ColumnScan(const SnapshotState& snapshot, const std::string* label,
             const std::vector<std::string>& properties, bool with_identity,
             const LabelColumnVisitor& visit, const LabelColumnFilter* filter,
             std::span<const size_t> filter_reads, const PageValueScreen* screen,
             bool owned = false)
      : snapshot_(snapshot),
        label_(label != nullptr ? *label : kEveryNode),
        every_node_(label == nullptr),
        owned_(owned && label != nullptr),
        sole_groups_(sole_label_groups_road()),
        properties_(properties),
        identity_(with_identity),
        visit_(visit),
        filter_(filter),
        cells_each_(filter_columns_first_road()),
        screen_(filter != nullptr && page_screen_enabled() ? screen : nullptr) {
    // The columns the filter does not read are decoded only where a row passes; without the
    // filter's columns named, every column is read before the filter.
    if (filter_ != nullptr && cells_each_ && !filter_reads.empty()) {
      later_.assign(properties_.size(), true);
      for (const size_t column : filter_reads) {
        if (column < later_.size()) later_[column] = false;
      }
    }
  }

  void run() {
    memtable_ = memtable_versions(snapshot_, entries_, scanned(), owned_);
    const catalog::Manifest& m = snapshot_.manifest();
    for (const std::vector<size_t>& group : node_table_groups(snapshot_)) {
      if (group.size() > 1) {
        read_overlapping(group);
        continue;
      }
      const size_t position = group.front();
      const catalog::SstDescriptor& sst = m.ssts[position];
      // A table that cannot hold the label is skipped unless a memtable node lies in its range
      // (its version there might be the newer one).
      if (!every_node_ && !sst_has_label(m, position, label_) && !walk_within(sst)) continue;
      read_table(sst);
    }
    emit_memtable_below(nullptr);
    flush_records();
  }

 private:
  // Tables whose key ranges overlap: each table's rows are read as records with the asked
  // properties, and of each node the newest version is kept (the memtable's, then the first
  // table's in manifest order, among equal LSNs, as the merged record scan settles them), in
  // id order. Their rows are handed over as decoded values.
  void read_overlapping(const std::vector<size_t>& group) {
    const catalog::Manifest& m = snapshot_.manifest();
    bool labelled = false;
    core::NodeId first;
    core::NodeId last;
    for (size_t k = 0; k < group.size(); ++k) {
      const catalog::SstDescriptor& sst = m.ssts[group[k]];
      core::NodeId low;
      core::NodeId high;
      std::memcpy(low.bytes.data(), sst.min_key.data(), low.bytes.size());
      std::memcpy(high.bytes.data(), sst.max_key.data(), high.bytes.size());
      if (k == 0 || low < first) first = low;
      if (k == 0 || last < high) last = high;
      labelled = labelled || every_node_ || sst_has_label(m, group[k], label_) || walk_within(sst);
    }
    if (!labelled) return;
    if (have_last_id_ && !(last_id_ < first)) throw ColumnRoadDeclined{};
    emit_memtable_below(&first);
    flush_picked();
    if (read_overlapping_screened(group, last)) {
      last_id_ = last;
      have_last_id_ = true;
      return;
    }
    struct Version {
      core::NodeId id;
      uint64_t lsn = 0;
      size_t source = 0;  // 0: the memtable; then the group's tables in manifest order
      std::optional<NodeRecord> record;
    };
    std::vector<Version> versions;
    while (next_memtable_ < memtable_.size() && !(last < memtable_[next_memtable_].id)) {
      MemtableVersion& version = memtable_[next_memtable_++];
      versions.push_back(Version{version.id, version.lsn, 0, std::move(version.record)});
    }
    std::vector<std::string> needed = properties_;
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    for (size_t k = 0; k < group.size(); ++k) {
      check_installed_query_limits();
      const catalog::SstDescriptor& sst = m.ssts[group[k]];
      const auto offer = [&](const core::NodeId& id, uint64_t lsn,
                             std::optional<NodeRecord> record) {
        versions.push_back(Version{id, lsn, k + 1, std::move(record)});
      };
      if (std::optional<std::vector<ProjectedTableRow>> rows =
              projected_node_scan(snapshot_, sst, needed)) {
        for (ProjectedTableRow& row : *rows) offer(row.id, row.lsn, std::move(row.record));
      } else {
        read_node_table_rows(snapshot_, sst, needed, {}, offer);
      }
    }
    std::stable_sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
      return a.id < b.id || (a.id == b.id && a.source < b.source);
    });
    for (size_t at = 0; at < versions.size();) {
      size_t best = at;
      size_t end = at + 1;
      for (; end < versions.size() && versions[end].id == versions[at].id; ++end) {
        if (versions[end].lsn > versions[best].lsn) best = end;
      }
      Version& version = versions[best];
      at = end;
      if (!version.record || !takes(version.record->labels)) continue;
      if (version.source != 0 && entries_.committed_stands_over(version.id, version.lsn)) continue;
      emit_record(std::move(*version.record));
    }
    last_id_ = last;
    have_last_id_ = true;
  }

  // Tables whose key ranges overlap, under a filter with a page screen: each table is first read
  // as a lone table is (row groups and pages screened, the filter's cells tested first), its
  // passing rows collected rather than handed over; then the newest version of each id that
  // passed in some table, and of each memtable version in the range, is looked up in every table
  // of the group and handed over in id order (the visitor tests it). A version that fails the
  // filter cannot make an older one pass, so no other id can hold a passing newest version.
  // False, nothing handed over, where the road does not serve: no screen, no ids asked for,
  // ZELKRA_OVERLAP_SCREEN=0, many memtable versions within the range, a table that declines
  // alone, or more than one row in kFilterFirstShare passing (a whole read is then cheaper than
  // the lookups).
  bool read_overlapping_screened(const std::vector<size_t>& group, const core::NodeId& last) {
    if (screen_ == nullptr || filter_ == nullptr || !identity_ || !overlap_screen_road()) {
      return false;
    }
    const size_t memtable_at = next_memtable_;
    size_t memtable_end = memtable_at;
    while (memtable_end < memtable_.size() && !(last < memtable_[memtable_end].id)) ++memtable_end;
    if (memtable_end - memtable_at > kMostOverlapLookups) return false;
    const catalog::Manifest& m = snapshot_.manifest();
    uint64_t rows = 0;
    for (const size_t position : group) rows += m.ssts[position].row_count;

    // The memtable records below the group go to the visitor before any id is collected.
    flush_records();
    std::vector<core::NodeId> ids;
    std::mutex mutex;
    collected_ = &ids;
    collected_mutex_ = &mutex;
    // The memtable's versions in the range are placed below, not walked by the tables' reads.
    next_memtable_ = memtable_end;
    const bool had_last = have_last_id_;
    const core::NodeId last_before = last_id_;
    bool served = true;
    try {
      for (const size_t position : group) {
        if (!every_node_ && !sst_has_label(m, position, label_)) continue;
        have_last_id_ = false;
        read_table(m.ssts[position]);
        flush_picked();
        if (ids.size() * kFilterFirstShare > rows) break;
      }
    } catch (const ColumnRoadDeclined&) {
      served = false;
    } catch (...) {
      collected_ = nullptr;
      throw;
    }
    collected_ = nullptr;
    have_last_id_ = had_last;
    last_id_ = last_before;
    if (!served || ids.size() * kFilterFirstShare > rows) {
      next_memtable_ = memtable_at;
      return false;
    }
    for (size_t i = memtable_at; i < memtable_end; ++i) ids.push_back(memtable_[i].id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    sst::nodes::NodeVersions newest;
    if (!ids.empty()) {
      const sst::nodes::NodeIdSet pending(ids.begin(), ids.end());
      for (const size_t position : group) {
        check_installed_query_limits();
        batch_lookup_in_table(snapshot_, m.ssts[position], pending, ids, newest);
      }
    }
    core::profile::record(kOverlapScreenedEvent, 0);
    size_t at = memtable_at;
    for (const core::NodeId& id : ids) {
      while (at < memtable_end && memtable_[at].id < id) ++at;
      MemtableVersion* in_memtable =
          at < memtable_end && memtable_[at].id == id ? &memtable_[at] : nullptr;
      const auto table = newest.find(id);
      // The memtable's version stands unless a table's LSN is greater.
      std::optional<NodeRecord>* record = nullptr;
      if (in_memtable != nullptr &&
          (table == newest.end() || table->second.lsn <= in_memtable->lsn)) {
        record = &in_memtable->record;
      } else if (table != newest.end()) {
        if (entries_.committed_stands_over(id, table->second.lsn)) continue;
        record = &table->second.record;
      }
      if (record == nullptr || !*record) continue;
      if (!takes((*record)->labels)) continue;
      emit_record(std::move(**record));
    }
    return true;
  }

  // Hands a batch to the visitor, or, while overlapping tables are read for their passing ids,
  // collects the ids of its rows that pass the filter.
  bool offer(size_t part, const LabelColumnBatch& out) const {
    if (collected_ == nullptr) return visit_(part, out);
    std::vector<uint32_t> selected(out.rows.size());
    std::iota(selected.begin(), selected.end(), 0U);
    (*filter_)(out, selected);
    const std::lock_guard lock(*collected_mutex_);
    for (const uint32_t k : selected) collected_->push_back(out.ids[k]);
    return true;
  }

  // Whether a memtable version the scan walks lies within the table's key range.
  bool walk_within(const catalog::SstDescriptor& sst) const {
    for (size_t i = next_memtable_; i < memtable_.size(); ++i) {
      if (memtable_[i].id.bytes > sst.max_key) return false;
      if (memtable_[i].id.bytes >= sst.min_key) return true;
    }
    return false;
  }

  // Whether any memtable version, walked or not, lies within the table's key range: its rows
  // are then read one by one with their LSNs.
  bool memtable_within(const catalog::SstDescriptor& sst) const {
    if (walk_within(sst)) return true;
    core::NodeId first;
    core::NodeId last;
    std::memcpy(first.bytes.data(), sst.min_key.data(), first.bytes.size());
    std::memcpy(last.bytes.data(), sst.max_key.data(), last.bytes.size());
    return entries_.committed_within(first, last);
  }

  void read_table(const catalog::SstDescriptor& sst) {
    const NodeTableInput table = open_node_table(snapshot_, sst);
    screened_ = screened_groups(table, sst);
    // The node property pages hold every property of the table by name, as the record road's
    // projected reads take them; where they serve, the table gives only its fixed columns. A scan
    // of ids alone takes them too: their road keeps the fixed columns between scans.
    pages_ = all_typed(table) && !properties_.empty() ? nullptr : open_pages(sst);
    if (pages_ != nullptr) {
      sst::nodes::ReadPlan plan = sst::nodes::plan_read(
          *table.input.metadata, table.label.properties, {}, std::vector<std::string>{});
      leave_out_unread_columns(table, sst, plan);
      uint64_t ordinal = 0;
      if (read_row_groups_side_by_side(table, sst, plan)) {
        ordinal = static_cast<uint64_t>(table.input.metadata->num_rows());
      } else {
        RowLabelSets labels(snapshot_.label_dict(), sst.scope, scanned());
        const ScanColumnCache cache(snapshot_.storage_caches().get(), table.path);
        size_t b = 0;
        const auto read = [&](const arrow::RecordBatch& batch) {
          record_batches(kPageBatchEvent, batch.num_rows());
          window_cells(cache, b++, batch, ordinal);
          ordinal += static_cast<uint64_t>(batch.num_rows());
          read_batch(batch, table.label, labels);
        };
        // Without a memtable version within the table its plan is always the same: its fixed
        // columns are kept too.
        const bool fixed_kept = !memtable_within(sst);
        const std::shared_ptr<const DecodedRowGroup> kept =
            fixed_kept ? cache.fixed(kSequenceGroup) : nullptr;
        if (kept != nullptr) {
          for (const std::shared_ptr<arrow::RecordBatch>& batch : *kept) {
            check_installed_query_limits();
            read(*batch);
          }
        } else {
          DecodedRowGroup read_fixed;
          read_batches_ahead(table, plan, [&](const std::shared_ptr<arrow::RecordBatch>& batch) {
            read(*batch);
            if (fixed_kept) read_fixed.push_back(batch);
          });
          if (fixed_kept) cache.keep_fixed(kSequenceGroup, std::move(read_fixed));
        }
      }
      // Cells past the table's last row: the pages do not describe this table.
      for (const auto& index : page_index_) {
        if (!index.empty() && index.back().last_ordinal >= ordinal) throw ColumnRoadDeclined{};
      }
      pages_ = nullptr;
      return;
    }
    sst::nodes::ReadPlan plan =
        sst::nodes::plan_read(*table.input.metadata, table.label.properties, {}, properties_);
    // The overflow text replaces typed cells wherever a row holds it: always read it, unless no
    // property is asked for (a scan of ids).
    const int overflow_leaf = sst::nodes::find_leaf_under(*table.input.metadata->schema(),
                                                          sst::nodes::kOverflowJsonColumn);
    if (plan.leaves && overflow_leaf >= 0 && !properties_.empty() &&
        std::find(plan.leaves->begin(), plan.leaves->end(), overflow_leaf) == plan.leaves->end()) {
      plan.leaves->push_back(overflow_leaf);
      std::sort(plan.leaves->begin(), plan.leaves->end());
    }
    leave_out_unread_columns(table, sst, plan);
    RowLabelSets labels(snapshot_.label_dict(), sst.scope, scanned());
    const auto read = [&](const arrow::RecordBatch& batch) {
      record_batches(kRowBatchEvent, batch.num_rows());
      read_batch(batch, table.label, labels);
    };
    const std::vector<std::optional<uint32_t>> sole = sole_label_groups(table);
    if (std::none_of(plan.row_groups.begin(), plan.row_groups.end(),
                     [&](int g) { return sole[static_cast<size_t>(g)].has_value(); })) {
      read_batches_ahead(table, plan, read);
      return;
    }
    // Row group by row group, so that a group of one proven label is read without its label
    // lists.
    for (const int g : plan.row_groups) {
      batch_sole_ = sole[static_cast<size_t>(g)];
      if (batch_sole_) core::profile::record(kSoleLabelSetEvent, 0);
      read_batches_ahead(table, group_plan(table, plan, static_cast<size_t>(g), batch_sole_), read);
    }
    batch_sole_.reset();
  }

  // A paged table with several row groups and no memtable version within its key range: its
  // row groups are read side by side on the CPU pool, each a run of parts of its own (their
  // numbers spaced by kRowGroupParts), and their ids checked to ascend from one to the next
  // afterwards. False (nothing done) for any other table.
  bool read_row_groups_side_by_side(const NodeTableInput& table, const catalog::SstDescriptor& sst,
                                    const sst::nodes::ReadPlan& plan) {
    const parquet::FileMetaData& metadata = *table.input.metadata;
    const auto groups = static_cast<size_t>(metadata.num_row_groups());
    if (groups < 2 || plan.row_groups.size() != groups || memtable_within(sst)) return false;
    std::vector<uint64_t> first_ordinal(groups, 0);
    for (size_t g = 0; g < groups; ++g) {
      if (plan.row_groups[g] != static_cast<int>(g)) return false;
      if (g > 0) {
        first_ordinal[g] =
            first_ordinal[g - 1] +
            static_cast<uint64_t>(metadata.RowGroup(static_cast<int>(g) - 1)->num_rows());
      }
    }
    core::NodeId table_first;
    std::memcpy(table_first.bytes.data(), sst.min_key.data(), table_first.bytes.size());
    emit_memtable_below(&table_first);
    flush_records();
    const size_t base = next_part_;
    next_part_ += groups * kRowGroupParts;
    const std::vector<bool> unlabelled = groups_without_label(table, sst);
    const std::vector<std::optional<uint32_t>> sole = sole_label_groups(table);
    std::vector<IdBounds> bounds(groups);
    const ScanColumnCache cache(snapshot_.storage_caches().get(), table.path);
    const ScanColumnCache no_cache(nullptr, table.path);
    const QueryLimits* installed = installed_query_limits();
    const std::optional<QueryLimits> limits =
        installed ? std::optional<QueryLimits>(*installed) : std::nullopt;
    core::run_side_by_side(core::cpu_pool(), groups, 0, [&](size_t g) {
      if (unlabelled[g]) {
        core::profile::record(kLabelGroupSkippedEvent, 0);
        return;
      }
      if (screened_out(g)) {
        screen_->skipped_rows += metadata.RowGroup(static_cast<int>(g))->num_rows();
        return;
      }
      std::optional<QueryLimitsScope> scope;
      if (limits) scope.emplace(*limits);
      // The fixed columns and the cells an earlier scan kept, else read and kept for the next.
      const ScanColumnCache& kept = g < kSequenceGroup ? cache : no_cache;
      if (sole[g]) core::profile::record(kSoleLabelSetEvent, 0);
      if (filter_ != nullptr) {
        bounds[g] = read_group_filtered(table, plan, kept, g, first_ordinal[g],
                                        base + g * kRowGroupParts, sst.scope, sole[g]);
        return;
      }
      const std::shared_ptr<const DecodedRowGroup> kept_fixed =
          fixed_as_read(kept.fixed(g), sole[g]);
      std::optional<NodeTableBatches> batches;
      DecodedRowGroup read_fixed;
      if (kept_fixed == nullptr) {
        batches.emplace(table, group_plan(table, plan, g, sole[g]), kColumnBatchRows);
      }
      const auto next = [&](size_t b) -> std::shared_ptr<arrow::RecordBatch> {
        if (kept_fixed != nullptr) return b < kept_fixed->size() ? (*kept_fixed)[b] : nullptr;
        std::shared_ptr<arrow::RecordBatch> batch = batches->next();
        if (batch != nullptr) read_fixed.push_back(batch);
        return batch;
      };
      PooledPageWindow window;
      uint64_t ordinal = first_ordinal[g];
      size_t part = base + g * kRowGroupParts;
      size_t b = 0;
      for (std::shared_ptr<arrow::RecordBatch> batch = next(b); batch != nullptr;
           batch = next(++b)) {
        const int64_t rows = batch->num_rows();
        if (rows == 0) continue;
        check_installed_query_limits();
        record_batches(kPageBatchEvent, rows);
        const BatchRows columns = batch_rows(*batch, sole[g]);
        if (bounds[g].first && !(bounds[g].last < id_at(*columns.ids, 0))) {
          throw ColumnRoadDeclined{};
        }
        std::vector<LabelColumnCells> cells(properties_.size());
        std::vector<std::shared_ptr<arrow::Array>> arrays;
        std::vector<bool> missing;
        const bool decoded = !kept_cells(kept, g, b, rows, cells, arrays, missing);
        if (!decoded) core::profile::record(kKeptCellsEvent, 0);
        if (decoded) {
          decode_window(*batch, ordinal, window.get(), missing);
          point_at_window(window.get(), missing, cells);
        }
        ordinal += static_cast<uint64_t>(rows);
        const size_t slices = slices_of(rows);
        // The batch's live rows of the label as an earlier scan picked them, else picked here
        // and kept for the next scan.
        const std::shared_ptr<arrow::Array> kept_rows = kept_live_rows(kept, g, b);
        if (kept_rows != nullptr) core::profile::record(kKeptRowsEvent, 0);
        std::vector<std::vector<int64_t>> picked(kept_rows == nullptr ? slices : 0);
        const auto* live = static_cast<const arrow::Int64Array*>(kept_rows.get());
        visit_slices(columns, cells, arrays, sst.scope, part, slices, live,
                     kept_rows == nullptr ? &picked : nullptr);
        if (kept_rows == nullptr) {
          std::vector<int64_t> all;
          size_t picked_rows = 0;
          for (const std::vector<int64_t>& slice : picked) picked_rows += slice.size();
          all.reserve(picked_rows);
          for (const std::vector<int64_t>& slice : picked) {
            all.insert(all.end(), slice.begin(), slice.end());
          }
          keep_live_rows(kept, g, b, all);
        }
        part += slices;
        if (decoded) keep_window_cells(kept, g, b, window.get(), missing);
        if (!bounds[g].first) bounds[g].first = id_at(*columns.ids, 0);
        bounds[g].last = id_at(*columns.ids, rows - 1);
      }
      if (kept_fixed == nullptr) kept.keep_fixed(g, std::move(read_fixed));
    });
    for (const IdBounds& b : bounds) {
      if (!b.first) continue;
      if (have_last_id_ && !(last_id_ < *b.first)) throw ColumnRoadDeclined{};
      last_id_ = b.last;
      have_last_id_ = true;
    }
    part_ = next_part_++;
    return true;
  }

  // The screened rows of each row group of `table` (page_value_screen.h); none without a screen,
  // where the table has no bounds, or where a memtable version lies within the table
  // (its rows are then read with their LSNs, and a row left out could hide an older version).
  std::optional<std::vector<std::optional<ScreenedRows>>> screened_groups(
      const NodeTableInput& table, const catalog::SstDescriptor& sst) const {
    if (screen_ == nullptr || memtable_within(sst)) return std::nullopt;
    std::optional<std::vector<std::optional<ScreenedRows>>> groups =
        window_screened_row_groups(*table.input.metadata, *screen_);
    if (groups) core::profile::record(kPageScreenedEvent, 0);
    return groups;
  }

  // Whether the screen leaves out every row of row group `g`.
  bool screened_out(size_t g) const {
    return screened_ && g < screened_->size() && (*screened_)[g] && (*screened_)[g]->empty();
  }

  // Whether the screen keeps a row of [first, end) in row group `g`.
  bool screened_in(size_t g, int64_t first, int64_t end) const {
    if (!screened_ || g >= screened_->size() || !(*screened_)[g]) return true;
    const ScreenedRows& rows = *(*screened_)[g];
    const auto it = std::upper_bound(rows.begin(), rows.end(), first,
                                     [](int64_t at, const auto& r) { return at < r.second; });
    return it != rows.end() && it->first < end;
  }

  // The screened rows of [first, end) in row group `g` as ordinals (the group's first row at
  // `group_ordinal`), when the screen leaves out some of them; none when it keeps them all.
  std::optional<ScreenedOrdinals> partly_screened(size_t g, int64_t first, int64_t end,
                                                  uint64_t group_ordinal) const {
    if (!screened_ || g >= screened_->size() || !(*screened_)[g]) return std::nullopt;
    ScreenedOrdinals out;
    int64_t kept = 0;
    for (const auto& [from, to] : *(*screened_)[g]) {
      const int64_t a = std::max(from, first);
      const int64_t z = std::min(to, end);
      if (a >= z) continue;
      kept += z - a;
      out.emplace_back(group_ordinal + static_cast<uint64_t>(a),
                       group_ordinal + static_cast<uint64_t>(z) - 1);
    }
    if (kept == end - first) return std::nullopt;
    return out;
  }

  // Whether the closed ordinal range [first, last] meets one of `ranges` (ascending).
  static bool meets(const ScreenedOrdinals& ranges, uint64_t first, uint64_t last) {
    const auto it = std::lower_bound(ranges.begin(), ranges.end(), first,
                                     [](const auto& r, uint64_t at) { return r.second < at; });
    return it != ranges.end() && it->first <= last;
  }

  // Of each row group of the table, whether its label ids' statistics show that no row carries
  // the scanned label: the stored ids of the label's name all lie outside the group's least and
  // greatest label id. Such a group is neither read nor decoded. None is skipped in a scan of
  // every node, in a table whose rows without a known label take the label as their scope's
  // name, where a group lacks the statistics, or when ZELKRA_LABEL_GROUP_SKIP is exactly "0".
  std::vector<bool> groups_without_label(const NodeTableInput& table,
                                         const catalog::SstDescriptor& sst) const {
    const parquet::FileMetaData& metadata = *table.input.metadata;
    std::vector<bool> skipped(static_cast<size_t>(metadata.num_row_groups()), false);
    if (every_node_ || sst.scope == label_ || !label_group_skip_road()) return skipped;
    const int leaf = sst::nodes::find_leaf_under(*metadata.schema(), sst::nodes::kLabelsColumn);
    if (leaf < 0) return skipped;
    std::vector<uint32_t> ids;  // every stored id naming the label (a name may repeat)
    const std::vector<std::string>& names = snapshot_.label_dict().names();
    for (size_t id = 0; id < names.size(); ++id) {
      if (names[id] == label_) ids.push_back(static_cast<uint32_t>(id));
    }
    for (size_t g = 0; g < skipped.size(); ++g) {
      const std::shared_ptr<parquet::Statistics> stats =
          metadata.RowGroup(static_cast<int>(g))->ColumnChunk(leaf)->statistics();
      const auto* typed = dynamic_cast<const parquet::Int32Statistics*>(stats.get());
      if (typed == nullptr || !typed->HasMinMax()) continue;
      // The label ids are stored as unsigned 32-bit integers in Parquet's INT32.
      const auto least = static_cast<uint32_t>(typed->min());
      const auto greatest = static_cast<uint32_t>(typed->max());
      skipped[g] = std::none_of(ids.begin(), ids.end(),
                                [&](uint32_t id) { return least <= id && id <= greatest; });
    }
    return skipped;
  }

  // Of each row group of the table, the one label id every row stores where the statistics
  // prove it (sole_label_id) and ZELKRA_SOLE_LABEL_GROUPS is on; none elsewhere.
  std::vector<std::optional<uint32_t>> sole_label_groups(const NodeTableInput& table) const {
    const parquet::FileMetaData& metadata = *table.input.metadata;
    std::vector<std::optional<uint32_t>> sole(static_cast<size_t>(metadata.num_row_groups()));
    if (!sole_groups_) return sole;
    for (size_t g = 0; g < sole.size(); ++g) sole[g] = sole_label_id(metadata, static_cast<int>(g));
    return sole;
  }

  // The plan of row group `g`'s fixed columns: without the label lists where one label id is
  // proven for every row.
  static sst::nodes::ReadPlan group_plan(const NodeTableInput& table,
                                         const sst::nodes::ReadPlan& plan, size_t g,
                                         std::optional<uint32_t> sole) {
    sst::nodes::ReadPlan group{{static_cast<int>(g)}, plan.leaves};
    if (sole && group.leaves) {
      const int leaf =
          sst::nodes::find_leaf_under(*table.input.metadata->schema(), sst::nodes::kLabelsColumn);
      std::erase(*group.leaves, leaf);
    }
    return group;
  }

  // Kept fixed columns as this scan may read them: a group kept without its label lists (its
  // one label proven) is read again, and kept whole in its place, where no label id is proven
  // to this scan.
  static std::shared_ptr<const DecodedRowGroup> fixed_as_read(
      std::shared_ptr<const DecodedRowGroup> kept, std::optional<uint32_t> sole) {
    if (kept == nullptr || sole) return kept;
    for (const std::shared_ptr<arrow::RecordBatch>& batch : *kept) {
      if (batch->GetColumnByName(std::string(sst::nodes::kLabelsColumn)) == nullptr) return nullptr;
    }
    return kept;
  }

  // The first and last ids of the rows a row group read handed over or checked.
  struct IdBounds {
    std::optional<core::NodeId> first;
    core::NodeId last;
  };

  // Row group `g` of a paged table (from ordinal `first_ordinal`) read under the filter, in the
  // batches of the plain read: each batch's cells, as kept or decoded from the pages, are tested
  // first; the group's fixed columns are taken (as kept, else read and kept) only once a row
  // passes, and of the rows that pass the live rows of the label are handed over in parts
  // numbered from `first_part` (a batch where most rows pass: the whole batch, visit_slices).
  // The cells' nodes and the ascending ids are checked in the batches whose fixed columns were
  // taken; the bounds of those ids are returned.
  IdBounds read_group_filtered(const NodeTableInput& table, const sst::nodes::ReadPlan& plan,
                               const ScanColumnCache& kept, size_t g, uint64_t first_ordinal,
                               size_t first_part, std::string_view scope,
                               std::optional<uint32_t> sole) const {
    const int64_t group_rows = table.input.metadata->RowGroup(static_cast<int>(g))->num_rows();
    IdBounds bounds;
    std::shared_ptr<const DecodedRowGroup> fixed;
    PooledPageWindow window;
    PooledPageWindow rest;  // the cells the filter does not read, of a batch where a row passed
    RowLabelSets label_sets(snapshot_.label_dict(), scope, scanned());
    std::vector<uint32_t> selected;
    size_t part = first_part;
    size_t b = 0;
    for (int64_t at = 0; at < group_rows; at += kColumnBatchRows, ++b) {
      check_installed_query_limits();
      const int64_t rows = std::min(kColumnBatchRows, group_rows - at);
      const uint64_t ordinal = first_ordinal + static_cast<uint64_t>(at);
      if (!screened_in(g, at, at + rows)) {
        screen_->skipped_rows += static_cast<uint64_t>(rows);
        continue;
      }
      record_batches(kPageBatchEvent, rows);
      std::vector<LabelColumnCells> cells(properties_.size());
      std::vector<std::shared_ptr<arrow::Array>> arrays;
      std::vector<bool> missing;
      if (kept_cells(kept, g, b, rows, cells, arrays, missing)) {
        core::profile::record(kKeptCellsEvent, 0);
      }
      // The missing cells the filter reads now, the others (`later`) once a row has passed.
      std::vector<bool> later(properties_.size(), false);
      bool decoded = false;
      bool deferred = false;
      for (size_t p = 0; p < missing.size(); ++p) {
        if (missing[p] && !later_.empty() && later_[p]) {
          missing[p] = false;
          later[p] = true;
          deferred = true;
        }
        decoded = decoded || missing[p];
      }
      // Pages of rows the screen left out are not decoded, now or later: those rows keep Null
      // cells, which pass no screened test, and the cells decoded for the batch are then not
      // kept for later scans (kept cells are always whole).
      const std::optional<ScreenedOrdinals> partial =
          decoded || deferred
              ? partly_screened(g, at, at + rows, ordinal - static_cast<uint64_t>(at))
              : std::nullopt;
      const ScreenedOrdinals* screened = partial ? &*partial : nullptr;
      if (decoded) {
        decode_window(nullptr, ordinal, static_cast<uint64_t>(rows), window.get(), missing,
                      screened);
        point_at_window(window.get(), missing, cells);
      }
      // A batch whose sample mostly passes is picked whole, as without the filter: testing
      // every row first would only add work.
      // The rows to test: the batch's live rows of the label where an earlier pick kept them,
      // else every row.
      const std::shared_ptr<arrow::Array> kept_live = kept_live_rows(kept, g, b);
      std::span<const int64_t> candidates;
      if (kept_live != nullptr) {
        const auto& array = static_cast<const arrow::Int64Array&>(*kept_live);
        candidates = {array.raw_values(), static_cast<size_t>(array.length())};
      } else {
        candidates = every_row(rows);
      }
      const bool whole = !candidates.empty() && mostly_passes(cells, candidates);
      if (whole) {
        selected.clear();
      } else {
        const std::optional<std::vector<int64_t>> kept_in = screened_candidates(g, at, candidates);
        if (!kept_in) {
          passing_rows(cells, candidates, selected, part);
        } else if (kept_in->empty()) {
          selected.clear();
        } else {
          passing_rows(cells, *kept_in, selected, part);
        }
      }
      if (decoded && !partial) keep_window_cells(kept, g, b, window.get(), missing);
      if (!whole && selected.empty()) {
        if (deferred) core::profile::record(kCellsUnreadEvent, 0);
        continue;
      }
      if (fixed == nullptr) fixed = group_fixed(table, plan, kept, g, sole);
      if (b >= fixed->size() || (*fixed)[b]->num_rows() != rows) throw ColumnRoadDeclined{};
      const BatchRows columns = batch_rows(*(*fixed)[b], sole);
      const auto set_of = [&](int64_t row) -> const RowLabelSets::Set& {
        return sole ? label_sets.sole(*sole)
                    : label_sets.of(columns.label_lists, columns.label_values, row);
      };
      // Ids compare as their bytes do.
      constexpr auto kWidth = static_cast<size_t>(sst::nodes::kNodeIdBytes);
      const uint8_t* ids = columns.ids->GetValue(0);
      if (bounds.first && !id_bytes_before(bounds.last.bytes.data(), ids)) {
        throw ColumnRoadDeclined{};
      }
      for (int64_t row = 1; row < rows; ++row) {
        const uint8_t* id = ids + static_cast<size_t>(row) * kWidth;
        if (!id_bytes_before(id - kWidth, id)) throw ColumnRoadDeclined{};
      }
      if (!bounds.first) bounds.first = id_at(*columns.ids, 0);
      bounds.last = id_at(*columns.ids, rows - 1);
      if (decoded) verify_window(window.get(), *columns.ids, ordinal);
      if (deferred) {
        // With the ids at hand the pages' nodes are checked as they are decoded.
        decode_window(columns.ids, ordinal, static_cast<uint64_t>(rows), rest.get(), later,
                      screened);
        point_at_window(rest.get(), later, cells);
        if (!partial) keep_window_cells(kept, g, b, rest.get(), later);
      }
      if (whole || selected.size() * kFilterFirstShare > static_cast<size_t>(rows)) {
        // Most rows pass: the batch is picked and handed over in slices side by side, as
        // without the filter (the visitor tests the rows it gets).
        visit_batch_sliced(columns, cells, arrays, scope, kept, g, b, part);
        continue;
      }
      // Of the rows that passed, the live rows of the label: the batch's live rows as an earlier
      // pick kept them, else picked here (every row) and kept for the next scan.
      const std::shared_ptr<arrow::Array> kept_rows = kept_live_rows(kept, g, b);
      std::vector<int64_t> picked;
      std::span<const int64_t> live;
      if (kept_rows != nullptr) {
        core::profile::record(kKeptRowsEvent, 0);
        const auto& array = static_cast<const arrow::Int64Array&>(*kept_rows);
        live = {array.raw_values(), static_cast<size_t>(array.length())};
      } else if (every_node_) {
        // Every live row counts and nothing is kept: only the rows that passed are looked at.
        for (const uint32_t k : selected) {
          if (!columns.tombstones->Value(k)) picked.push_back(k);
        }
        live = picked;
      } else {
        for (int64_t row = 0; row < rows; ++row) {
          if (columns.tombstones->Value(row)) continue;
          if (set_of(row).scanned) {
            picked.push_back(row);
          }
        }
        keep_live_rows(kept, g, b, picked);
        live = picked;
      }
      LabelColumnBatch out;
      out.columns = cells;
      out.arrays = arrays;
      auto next_live = live.begin();
      for (const uint32_t k : selected) {
        const int64_t row = k;
        next_live = std::lower_bound(next_live, live.end(), row);
        if (next_live == live.end()) break;
        if (*next_live != row) continue;
        out.rows.push_back(row);
        if (identity_) {
          out.ids.push_back(id_at(*columns.ids, row));
          out.labels.push_back(set_of(row).names.get());
        }
      }
      if (!out.rows.empty() && !offer(part, out)) throw ColumnRoadDeclined{};
      ++part;
    }
    if (fixed == nullptr) core::profile::record(kFixedUnreadEvent, 0);
    return bounds;
  }

  // Of a batch's candidate rows (batch positions, ascending; the batch's first row is row `at`
  // of row group `g`), those within the rows the screen keeps, when it leaves some of them out:
  // no row it leaves out can pass the filter, so they are not tested, and they count as left out
  // (screen_->skipped_rows), as the rows of batches and pages the screen leaves out do, so that
  // the rows tested and left out add up as before. None (every candidate is tested) where the
  // screen keeps them all, where it does not bound the group, or when ZELKRA_SCREENED_CANDIDATES
  // is exactly "0". A filtered scan of a few ids in a large group tested every row of the group.
  std::optional<std::vector<int64_t>> screened_candidates(
      size_t g, int64_t at, std::span<const int64_t> candidates) const {
    if (!screened_ || g >= screened_->size() || !(*screened_)[g] || candidates.empty() ||
        !screened_candidates_road()) {
      return std::nullopt;
    }
    std::vector<int64_t> kept;
    const ScreenedRows& rows = *(*screened_)[g];
    auto range = rows.begin();
    for (const int64_t row : candidates) {
      const int64_t in_group = at + row;
      while (range != rows.end() && range->second <= in_group) ++range;
      if (range == rows.end()) break;
      if (range->first <= in_group) kept.push_back(row);
    }
    if (kept.size() == candidates.size()) return std::nullopt;
    screen_->skipped_rows += candidates.size() - kept.size();
    core::profile::record(kScreenedCandidatesEvent, candidates.size() - kept.size());
    return kept;
  }

  // Whether more than one row in kFilterFirstShare of an even sample of the batch's rows passes
  // the filter.
  bool mostly_passes(const std::vector<LabelColumnCells>& cells,
                     std::span<const int64_t> candidates) const {
    constexpr size_t kSampleRows = 1024;
    LabelColumnBatch sample;
    const size_t step = std::max<size_t>(1, candidates.size() / kSampleRows);
    for (size_t k = 0; k < candidates.size(); k += step) sample.rows.push_back(candidates[k]);
    sample.columns = cells;
    std::vector<uint32_t> selected(sample.rows.size());
    std::iota(selected.begin(), selected.end(), uint32_t{0});
    (*filter_)(sample, selected);
    return selected.size() * kFilterFirstShare > sample.rows.size();
  }

  // The rows of a batch of `rows` rows whose cells pass the filter, ascending: the batch is cut
  // into slices tested side by side on the CPU pool.
  // The batch's rows pass to part `part`, unless the ids that pass are only collected.
  void passing_rows(const std::vector<LabelColumnCells>& cells, std::span<const int64_t> candidates,
                    std::vector<uint32_t>& passed, size_t part) const {
    const auto rows = static_cast<int64_t>(candidates.size());
    const size_t slices = slices_of(rows);
    std::vector<std::vector<uint32_t>> parts(slices);
    const QueryLimits* installed = installed_query_limits();
    const std::optional<QueryLimits> limits =
        installed ? std::optional<QueryLimits>(*installed) : std::nullopt;
    const auto test = [&](size_t k) {
      std::optional<QueryLimitsScope> limits_scope;
      if (limits) limits_scope.emplace(*limits);
      const int64_t begin = rows * static_cast<int64_t>(k) / static_cast<int64_t>(slices);
      const int64_t end = rows * static_cast<int64_t>(k + 1) / static_cast<int64_t>(slices);
      LabelColumnBatch batch;
      batch.rows.assign(candidates.begin() + begin, candidates.begin() + end);
      batch.columns = cells;
      if (collected_ == nullptr) batch.part = part;
      std::vector<uint32_t>& selected = parts[k];
      selected.resize(batch.rows.size());
      std::iota(selected.begin(), selected.end(), uint32_t{0});
      (*filter_)(batch, selected);
      for (uint32_t& at : selected) at = static_cast<uint32_t>(batch.rows[at]);
    };
    if (slices == 1) {
      test(0);
    } else {
      core::run_side_by_side(core::cpu_pool(), slices, 0, test);
    }
    passed.clear();
    for (const std::vector<uint32_t>& part : parts)
      passed.insert(passed.end(), part.begin(), part.end());
  }

  // The positions 0 .. rows-1 of a batch (at most kColumnBatchRows), from one list made once: a
  // list of its own per row group and scan, freed after each, took fresh memory (and its page
  // faults) again in every scan.
  static std::span<const int64_t> every_row(int64_t rows) {
    static const std::vector<int64_t> positions = [] {
      std::vector<int64_t> all(static_cast<size_t>(kColumnBatchRows));
      std::iota(all.begin(), all.end(), int64_t{0});
      return all;
    }();
    return std::span<const int64_t>(positions).first(static_cast<size_t>(rows));
  }

  // The fixed columns of row group `g` in the batches of the plain read, as an earlier scan kept
  // them, else read and kept for the next.
  std::shared_ptr<const DecodedRowGroup> group_fixed(const NodeTableInput& table,
                                                     const sst::nodes::ReadPlan& plan,
                                                     const ScanColumnCache& kept, size_t g,
                                                     std::optional<uint32_t> sole) const {
    if (std::shared_ptr<const DecodedRowGroup> fixed = fixed_as_read(kept.fixed(g), sole)) {
      return fixed;
    }
    NodeTableBatches batches(table, group_plan(table, plan, g, sole), kColumnBatchRows);
    DecodedRowGroup read;
    while (std::shared_ptr<arrow::RecordBatch> batch = batches.next()) read.push_back(batch);
    auto fixed = std::make_shared<const DecodedRowGroup>(read);
    kept.keep_fixed(g, std::move(read));
    return fixed;
  }

  // The cells of the requested properties of batch `b` of row group `g` as an earlier scan kept
  // them (with the arrays they view), `missing` set for each property whose cells are not kept;
  // true when none is missing. With ZELKRA_SCAN_FILTER_COLUMNS_FIRST=0 a batch takes kept cells
  // only when every property's are kept (else all are missing).
  bool kept_cells(const ScanColumnCache& cache, size_t g, size_t b, int64_t rows,
                  std::vector<LabelColumnCells>& cells,
                  std::vector<std::shared_ptr<arrow::Array>>& arrays,
                  std::vector<bool>& missing) const {
    missing.assign(properties_.size(), false);
    bool all = true;
    for (size_t p = 0; p < properties_.size(); ++p) {
      std::shared_ptr<arrow::Array> array = cache.cells(g, b, properties_[p]);
      if (array == nullptr || array->length() != rows) {
        missing[p] = true;
        all = false;
        if (cells_each_) continue;
        arrays.clear();
        missing.assign(properties_.size(), true);
        return false;
      }
      if (const core::TaggedCell* mixed = mixed_cells(*array)) {
        cells[p] = LabelColumnCells{};
        cells[p].kind = LabelColumnCells::Kind::Tagged;
        cells[p].tagged = mixed;
      } else {
        cells[p] = cells_of(*array);
      }
      arrays.push_back(std::move(array));
    }
    return all;
  }

  // Points the cells of the properties `of` at the window's.
  void point_at_window(PageWindow& window, const std::vector<bool>& of,
                       std::vector<LabelColumnCells>& cells) const {
    for (size_t p = 0; p < properties_.size(); ++p) {
      if (!of[p]) continue;
      cells[p] = LabelColumnCells{};
      cells[p].kind = LabelColumnCells::Kind::Tagged;
      cells[p].tagged = window.cells[p].data();
    }
  }

  // Keeps the window's cells of the properties `of` for the next scan.
  void keep_window_cells(const ScanColumnCache& cache, size_t g, size_t b, const PageWindow& window,
                         const std::vector<bool>& of) const {
    for (size_t p = 0; p < properties_.size(); ++p) {
      if (of[p]) cache.keep_cells(g, b, properties_[p], window.cells[p]);
    }
  }

  // The cells of batch `b` of a table read in one sequence (window_columns_): as an earlier
  // scan kept them, else decoded from the pages into the window and kept for the next scan.
  void window_cells(const ScanColumnCache& cache, size_t b, const arrow::RecordBatch& batch,
                    uint64_t first) {
    const int64_t rows = batch.num_rows();
    window_columns_.assign(properties_.size(), LabelColumnCells{});
    window_arrays_.clear();
    std::vector<bool> missing(properties_.size(), true);
    if (rows > 0 &&
        kept_cells(cache, kSequenceGroup, b, rows, window_columns_, window_arrays_, missing)) {
      core::profile::record(kKeptCellsEvent, 0);
      return;
    }
    decode_window(batch, first, window_.get(), missing);
    point_at_window(window_.get(), missing, window_columns_);
    keep_window_cells(cache, kSequenceGroup, b, window_.get(), missing);
  }

  // The fixed columns of a batch that picking its rows reads.
  struct BatchRows {
    const arrow::FixedSizeBinaryArray* ids = nullptr;
    const arrow::BooleanArray* tombstones = nullptr;
    const arrow::ListArray* label_lists = nullptr;
    const arrow::UInt32Array* label_values = nullptr;
    // The one label id of every row, where the row group's statistics prove it
    // (sole_label_id): the label lists are then not read.
    std::optional<uint32_t> sole;
  };

  static BatchRows batch_rows(const arrow::RecordBatch& batch,
                              std::optional<uint32_t> sole = std::nullopt) {
    BatchRows out;
    out.sole = sole;
    out.ids = &batch_column<arrow::FixedSizeBinaryArray>(batch, sst::nodes::kNodeIdColumn,
                                                         "node_id column missing");
    if (out.ids->byte_width() != sst::nodes::kNodeIdBytes) {
      throw StorageError::invariant("node_id row length != 16");
    }
    out.tombstones = &batch_column<arrow::BooleanArray>(batch, sst::nodes::kTombstoneColumn,
                                                        "tombstone column missing");
    const auto label_column = batch.GetColumnByName(std::string(sst::nodes::kLabelsColumn));
    out.label_lists = dynamic_cast<const arrow::ListArray*>(label_column.get());
    out.label_values =
        out.label_lists == nullptr
            ? nullptr
            : dynamic_cast<const arrow::UInt32Array*>(out.label_lists->values().get());
    return out;
  }

  // A batch of a row group read under the filter where most rows passed, picked and handed over
  // as visit_slices does (from part `part`, which is moved past the parts used), its live rows
  // taken as kept or kept for the next scan.
  void visit_batch_sliced(const BatchRows& columns, const std::vector<LabelColumnCells>& cells,
                          const std::vector<std::shared_ptr<arrow::Array>>& arrays,
                          std::string_view scope, const ScanColumnCache& kept, size_t g, size_t b,
                          size_t& part) const {
    const size_t slices = slices_of(columns.ids->length());
    const std::shared_ptr<arrow::Array> kept_rows = kept_live_rows(kept, g, b);
    if (kept_rows != nullptr) core::profile::record(kKeptRowsEvent, 0);
    // A scan of every node keeps no rows: none are gathered for it.
    const bool keeps = kept_rows == nullptr && !every_node_;
    std::vector<std::vector<int64_t>> picked(keeps ? slices : 0);
    visit_slices(columns, cells, arrays, scope, part, slices,
                 static_cast<const arrow::Int64Array*>(kept_rows.get()), keeps ? &picked : nullptr);
    if (keeps) {
      std::vector<int64_t> all;
      size_t picked_rows = 0;
      for (const std::vector<int64_t>& slice : picked) picked_rows += slice.size();
      all.reserve(picked_rows);
      for (const std::vector<int64_t>& slice : picked)
        all.insert(all.end(), slice.begin(), slice.end());
      keep_live_rows(kept, g, b, all);
    }
    part += slices;
  }

  // The label scanned (null: every node).
  const std::string* scanned() const { return every_node_ ? nullptr : &label_; }

  // Whether a row of the set (a record of the labels) is handed over: it carries the scanned
  // label, and in a scan of owned rows the label is the least of its labels.
  bool takes(const RowLabelSets::Set& set) const { return owned_ ? set.owned : set.scanned; }
  bool takes(const std::set<std::string>& labels) const {
    if (every_node_) return true;
    return owned_ ? owns(labels, label_) : labels.contains(label_);
  }

  // The batch's live rows of the label as an earlier scan kept them; a scan of every node keeps
  // none (the cache keys rows by label name).
  std::shared_ptr<arrow::Array> kept_live_rows(const ScanColumnCache& kept, size_t g,
                                               size_t b) const {
    return every_node_ ? nullptr : kept.live_rows(g, b, label_);
  }
  void keep_live_rows(const ScanColumnCache& kept, size_t g, size_t b,
                      std::span<const int64_t> rows) const {
    if (!every_node_) kept.keep_live_rows(g, b, label_, rows);
  }

  static core::NodeId id_at(const arrow::FixedSizeBinaryArray& ids, int64_t row) {
    core::NodeId id;
    std::memcpy(id.bytes.data(), ids.GetValue(row), id.bytes.size());
    return id;
  }

  static size_t slices_of(int64_t rows) {
    const auto workers = static_cast<int64_t>(core::cpu_pool().worker_count() + 1);
    return static_cast<size_t>(std::clamp<int64_t>(rows / kSliceRows, 1, workers));
  }

  // The batch's rows cut into `slices` runs read side by side on the CPU pool, each picking its
  // live rows of the label and handing them over as part `first_part` + its index. Declines
  // where ids do not ascend within the batch. `live`, when given, holds the batch's live rows
  // of the label as an earlier pick found them, and each run takes its own from there; else,
  // when `picked` is given, each run's rows are left in picked[run] as well.
  void visit_slices(const BatchRows& batch, const std::vector<LabelColumnCells>& columns,
                    const std::vector<std::shared_ptr<arrow::Array>>& arrays,
                    std::string_view scope, size_t first_part, size_t slices,
                    const arrow::Int64Array* live = nullptr,
                    std::vector<std::vector<int64_t>>* picked = nullptr) const {
    const int64_t rows = batch.ids->length();
    const QueryLimits* installed = installed_query_limits();
    const std::optional<QueryLimits> limits =
        installed ? std::optional<QueryLimits>(*installed) : std::nullopt;
    const auto read = [&](size_t k) {
      std::optional<QueryLimitsScope> limits_scope;
      if (limits) limits_scope.emplace(*limits);
      const int64_t begin = rows * static_cast<int64_t>(k) / static_cast<int64_t>(slices);
      const int64_t end = rows * static_cast<int64_t>(k + 1) / static_cast<int64_t>(slices);
      RowLabelSets label_sets(snapshot_.label_dict(), scope, scanned());
      const RowLabelSets::Set* sole = batch.sole ? &label_sets.sole(*batch.sole) : nullptr;
      const auto set_of = [&](int64_t row) -> const RowLabelSets::Set& {
        return sole != nullptr ? *sole : label_sets.of(batch.label_lists, batch.label_values, row);
      };
      LabelColumnBatch out;
      out.columns = columns;
      out.arrays = arrays;
      if (live != nullptr) {
        const int64_t* kept = live->raw_values();
        const int64_t* from = std::lower_bound(kept, kept + live->length(), begin);
        const int64_t* to = std::lower_bound(from, kept + live->length(), end);
        if (!owned_ || (sole != nullptr && sole->owned)) {
          out.rows.assign(from, to);
        } else if (sole == nullptr) {
          // The kept rows carry the label; of those, the rows it owns.
          for (const int64_t* row = from; row != to; ++row) {
            if (set_of(*row).owned) out.rows.push_back(*row);
          }
        }
        if (identity_) {
          for (const int64_t row : out.rows) {
            out.ids.push_back(id_at(*batch.ids, row));
            out.labels.push_back(set_of(row).names.get());
          }
        }
      } else {
        // Ids compare as their bytes do.
        constexpr auto kWidth = static_cast<size_t>(sst::nodes::kNodeIdBytes);
        const uint8_t* ids = batch.ids->GetValue(0);
        // Room for every row of the run at once: grown by doubling, the lists were copied and
        // faulted in about twice over on a scan's first run after opening (only what is filled
        // is touched).
        const auto run_rows = static_cast<size_t>(end - begin);
        out.rows.reserve(run_rows);
        if (identity_) {
          out.ids.reserve(run_rows);
          out.labels.reserve(run_rows);
        }
        // A scan of every node without identity scans every live row and reads no labels.
        const bool read_labels = !every_node_ || identity_;
        // A scan of owned rows keeps the rows of the label for later scans, and hands over the
        // rows it owns.
        std::vector<int64_t> carrying;
        if (owned_ && picked != nullptr) carrying.reserve(run_rows);
        for (int64_t row = begin; row < end; ++row) {
          const uint8_t* id = ids + static_cast<size_t>(row) * kWidth;
          if (row > 0 && !id_bytes_before(id - kWidth, id)) throw ColumnRoadDeclined{};
          if (batch.tombstones->Value(row)) continue;
          if (!read_labels) {
            out.rows.push_back(row);
            continue;
          }
          const RowLabelSets::Set& set = set_of(row);
          if (!set.scanned) continue;
          if (owned_) {
            if (picked != nullptr) carrying.push_back(row);
            if (!set.owned) continue;
          }
          out.rows.push_back(row);
          if (identity_) {
            out.ids.push_back(id_at(*batch.ids, row));
            out.labels.push_back(set.names.get());
          }
        }
        if (picked != nullptr) (*picked)[k] = owned_ ? std::move(carrying) : out.rows;
      }
      if (owned_ && !identity_ && !out.rows.empty()) {
        out.id_bounds.emplace(id_at(*batch.ids, out.rows.front()),
                              id_at(*batch.ids, out.rows.back()));
      }
      if (!out.rows.empty() && !offer(first_part + k, out)) throw ColumnRoadDeclined{};
    };
    if (slices == 1) {
      read(0);
    } else {
      core::run_side_by_side(core::cpu_pool(), slices, 0, read);
    }
  }

  // The road reads batches larger than the record road's; its batch events count them in the
  // record road's batches, so that they tell how much of a table either road decoded.
  static void record_batches(std::string_view event, int64_t rows) {
    for (int64_t at = 0; at < rows; at += sst::nodes::kReadBatchRows)
      core::profile::record(event, 0);
  }

  // Leaves out of the plan the fixed columns the road does not read: the schema version, and
  // the LSNs when no memtable version lies within the table's key range (they only settle
  // which version wins).
  void leave_out_unread_columns(const NodeTableInput& table, const catalog::SstDescriptor& sst,
                                sst::nodes::ReadPlan& plan) const {
    if (!plan.leaves) return;
    std::vector<int> unread = {sst::nodes::find_leaf_under(*table.input.metadata->schema(),
                                                           sst::nodes::kSchemaVersionColumn)};
    if (!memtable_within(sst)) {
      unread.push_back(
          sst::nodes::find_leaf_under(*table.input.metadata->schema(), sst::nodes::kLsnColumn));
    }
    std::erase_if(*plan.leaves, [&](int leaf) {
      return std::find(unread.begin(), unread.end(), leaf) != unread.end();
    });
  }

  // The table's record batches in order, each handed to `read` (the batch, or its shared handle
  // where `read` takes one) while the next one is decoded on the CPU pool (its columns side by
  // side).
  template <class Read>
  void read_batches_ahead(const NodeTableInput& table, const sst::nodes::ReadPlan& plan,
                          Read&& read) {
    NodeTableBatches batches(table, plan, kColumnBatchRows, true);
    const QueryLimits* installed = installed_query_limits();
    const std::optional<QueryLimits> limits =
        installed ? std::optional<QueryLimits>(*installed) : std::nullopt;
    const auto next = [&] {
      std::optional<QueryLimitsScope> scope;
      if (limits) scope.emplace(*limits);
      return batches.next();
    };
    std::shared_ptr<arrow::RecordBatch> batch = next();
    while (batch != nullptr) {
      core::TaskFuture<std::shared_ptr<arrow::RecordBatch>> ahead = core::cpu_pool().submit(next);
      try {
        if constexpr (std::is_invocable_v<Read&, const std::shared_ptr<arrow::RecordBatch>&>) {
          read(batch);
        } else {
          read(*batch);
        }
      } catch (...) {
        ahead.wait();  // the read-ahead uses `batches`: it must end before they go
        throw;
      }
      batch = ahead.get();
    }
  }

  // Whether the table types every requested property in a column of a direct kind.
  bool all_typed(const NodeTableInput& table) const {
    for (const std::string& name : properties_) {
      const auto def =
          std::find_if(table.label.properties.begin(), table.label.properties.end(),
                       [&](const catalog::PropertyDef& property) { return property.name == name; });
      if (def == table.label.properties.end() || !direct_kind(def->data_type.kind)) return false;
      if (sst::nodes::find_leaf_under(*table.input.metadata->schema(),
                                      sst::nodes::property_column_name(name)) < 0) {
        return false;
      }
    }
    return true;
  }

  // The pages of `sst` with the page index of every requested property they hold; null when
  // they do not serve.
  std::shared_ptr<const sst::pages::NodePropertyPages> open_pages(
      const catalog::SstDescriptor& sst) {
    std::shared_ptr<const sst::pages::NodePropertyPages> pages =
        guarded([&] { return snapshot_.node_property_pages(sst); });
    if (pages == nullptr) return nullptr;
    page_index_.assign(properties_.size(), {});
    guarded([&] {
      for (size_t p = 0; p < properties_.size(); ++p) {
        if (const auto* entry = pages->find(properties_[p])) {
          page_index_[p] = pages->page_index_range(*entry);
        }
      }
      return true;
    });
    return pages;
  }

  // A read of the pages: damage or a vanished object declines (the record road reads the
  // table's rows instead); other errors fail the scan.
  template <class Read>
  auto guarded(Read&& read) const -> decltype(read()) {
    try {
      return read();
    } catch (const StorageError& e) {
      if (!is_shortcut_fallback(e)) throw;
      throw ColumnRoadDeclined{};
    }
  }

  // The pages' cells of the batch's rows (row ordinals from `first`), Null where a property has
  // no cell: the pages overlapping the window are fetched and decoded side by side on the CPU
  // pool, each writing the cells of its own ordinals. A cell whose node is not the table's row
  // at its ordinal declines.
  void decode_window(const arrow::RecordBatch& batch, uint64_t first, PageWindow& window,
                     const std::vector<bool>& of) const {
    const auto& ids = batch_column<arrow::FixedSizeBinaryArray>(batch, sst::nodes::kNodeIdColumn,
                                                                "node_id column missing");
    if (ids.byte_width() != sst::nodes::kNodeIdBytes) {
      throw StorageError::invariant("node_id row length != 16");
    }
    decode_window(&ids, first, static_cast<uint64_t>(batch.num_rows()), window, of);
  }

  // The same for `rows` rows from ordinal `first`; without `ids` the cells' nodes are left to
  // verify_window. Only the properties `of` are decoded; the others' cells are left empty. With
  // `screened`, pages holding none of its ordinals are left out (their rows' cells stay Null).
  void decode_window(const arrow::FixedSizeBinaryArray* ids, uint64_t first, uint64_t rows,
                     PageWindow& window, const std::vector<bool>& of,
                     const ScreenedOrdinals* screened = nullptr) const {
    std::vector<WindowPage> reads;
    for (size_t p = 0; p < page_index_.size(); ++p) {
      if (!of[p]) continue;
      const auto& index = page_index_[p];
      // Pages ascend by ordinal: from the first that ends at or after the window's first row.
      auto it = std::lower_bound(index.begin(), index.end(), first,
                                 [](const sst::pages::NodePropertyPageIndexEntry& e, uint64_t o) {
                                   return e.last_ordinal < o;
                                 });
      for (; it != index.end() && it->first_ordinal < first + rows; ++it) {
        if (screened != nullptr && !meets(*screened, it->first_ordinal, it->last_ordinal)) {
          continue;
        }
        reads.push_back(WindowPage{p, &*it});
      }
    }
    window.start(of, rows, reads.size());
    core::profile::record(kDecodedCellsEvent, 0);
    const QueryLimits* installed = installed_query_limits();
    const std::optional<QueryLimits> limits =
        installed ? std::optional<QueryLimits>(*installed) : std::nullopt;
    const auto read = [&](size_t k) {
      std::optional<QueryLimitsScope> scope;
      if (limits) scope.emplace(*limits);
      guarded([&] {
        decode_window_page(reads[k], ids, first, rows, window.cells[reads[k].property],
                           *window.decoded[k]);
        return true;
      });
    };
    if (reads.size() == 1) {
      read(0);
    } else {
      core::run_side_by_side(core::cpu_pool(), reads.size(), 0, read);
    }
  }

  // Declines unless every cell the window's pages hold for its rows belongs to the table's row
  // at the cell's ordinal.
  // Only the batches where a row passes are verified, after the decode: a page whose nodes the
  // decode kept (page_node_checks.h) is checked from them; else its rows are walked again from
  // its verified bytes, which the window still holds, or, for a page decompressed into the
  // thread's buffer and let go, from its stored bytes.
  void verify_window(const PageWindow& window, const arrow::FixedSizeBinaryArray& ids,
                     uint64_t first) const {
    const auto rows = static_cast<uint64_t>(ids.length());
    for (size_t k = 0; k < window.used; ++k) {
      const PageWindow::Decoded& held = *window.decoded[k];
      if (held.entry == nullptr) throw ColumnRoadDeclined{};
      if (held.nodes.held()) {
        if (rows > 0 && (ids.byte_width() != sst::nodes::kNodeIdBytes ||
                         !held.nodes.match(ids.GetValue(0), rows, sst::nodes::kNodeIdBytes))) {
          throw ColumnRoadDeclined{};
        }
        core::profile::record(kPageNodeChecksEvent, 0);
        continue;
      }
      auto check = [&](const sst::pages::NodePropertyPageCells::Cell& cell) {
        if (cell.ordinal < first || cell.ordinal - first >= rows) return;
        const auto row = static_cast<int64_t>(cell.ordinal - first);
        if (std::memcmp(ids.GetValue(row), cell.node_id.data(), cell.node_id.size()) != 0) {
          throw ColumnRoadDeclined{};
        }
      };
      guarded([&] {
        if (!held.page_bytes.empty()) {
          pages_->visit_verified_page_cells(*held.entry, held.page_bytes, check);
          return true;
        }
        const std::string_view stored =
            held.payload ? std::string_view(reinterpret_cast<const char*>(held.payload->data()),
                                            static_cast<size_t>(held.payload->size()))
                         : std::string_view();
        pages_->visit_page_cells(*held.entry, stored, SharedPageBuffer::thread_cells(), check);
        return true;
      });
    }
  }

  void decode_window_page(const WindowPage& read, const arrow::FixedSizeBinaryArray* ids,
                          uint64_t first, uint64_t rows, std::vector<core::TaggedCell>& cells,
                          PageWindow::Decoded& out) const {
    check_installed_query_limits();
    std::vector<Bytes> payload = pages_->fetch_payload({*read.entry});
    out.payload = std::move(payload.at(0));
    const std::string_view bytes =
        out.payload ? std::string_view(reinterpret_cast<const char*>(out.payload->data()),
                                       static_cast<size_t>(out.payload->size()))
                    : std::string_view();
    // Each row goes straight into the window's cells as the page is walked: the rows are not
    // kept in between, which on a first scan after opening spares faulting in memory for them.
    // With the ids at hand the nodes are checked here and the page is not walked again, so it
    // is decompressed into the thread's one scratch buffer (shared_page_buffer.h) rather than a
    // buffer of the window's own; only a page whose text cells view it is copied out. Without
    // them, so too while the window has no buffer large enough (its first pages after opening):
    // verify_window then walks the page again from its stored bytes, only in the batches where
    // a row passes.
    out.entry = read.entry;
    out.nodes.start(ids == nullptr && page_node_checks_road());
    // The page hands the window at most one cell per ordinal it shares with the window, and no
    // more than it holds.
    const uint64_t shared_first = std::max(read.entry->first_ordinal, first);
    const uint64_t shared_last = std::min(read.entry->last_ordinal, first + rows - 1);
    if (rows > 0 && shared_first <= shared_last) {
      out.nodes.reserve(std::min(shared_last - shared_first + 1, uint64_t{read.entry->row_count}));
    }
    SharedPageBuffer scratch(ids != nullptr || out.nodes.held() ||
                             out.page.capacity < read.entry->decoded_length);
    size_t low = SIZE_MAX;
    size_t high = 0;
    bool texts = false;
    const std::string_view page = pages_->visit_page_cells(
        *read.entry, bytes, scratch.pick(out.page),
        [&](const sst::pages::NodePropertyPageCells::Cell& cell) {
          if (cell.ordinal < first || cell.ordinal - first >= rows) return;
          const auto row = static_cast<size_t>(cell.ordinal - first);
          if (ids != nullptr && std::memcmp(ids->GetValue(static_cast<int64_t>(row)),
                                            cell.node_id.data(), cell.node_id.size()) != 0) {
            throw ColumnRoadDeclined{};
          }
          if (out.nodes.held()) out.nodes.add(row, cell.node_id);
          if (cell.valued) {
            core::TaggedCell& into = cells[row];
            sst::pages::decode_node_property_cell_into(cell.value, pages_->limits(), into,
                                                       out.others);
            if (into.tag == core::TaggedCell::Tag::Text) {
              texts = true;
              low = std::min(low, row);
              high = std::max(high, row);
            }
          }
        });
    out.page_bytes =
        texts ? scratch.keep(page, out.page, std::span(cells).subspan(low, high - low + 1),
                             pages_->limits().page_target_bytes)
              : scratch.release(page);
  }

  void read_batch(const arrow::RecordBatch& batch, const catalog::LabelDef& def,
                  RowLabelSets& label_sets) {
    const auto& ids = batch_column<arrow::FixedSizeBinaryArray>(batch, sst::nodes::kNodeIdColumn,
                                                                "node_id column missing");
    if (ids.byte_width() != sst::nodes::kNodeIdBytes) {
      throw StorageError::invariant("node_id row length != 16");
    }
    const auto& tombstones = batch_column<arrow::BooleanArray>(batch, sst::nodes::kTombstoneColumn,
                                                               "tombstone column missing");
    // Absent where no memtable version lies within the table (leave_out_unread_columns).
    const auto lsn_column = batch.GetColumnByName(std::string(sst::nodes::kLsnColumn));
    const auto* lsns = dynamic_cast<const arrow::UInt64Array*>(lsn_column.get());
    const auto label_column = batch.GetColumnByName(std::string(sst::nodes::kLabelsColumn));
    const auto* label_lists = dynamic_cast<const arrow::ListArray*>(label_column.get());
    const auto* label_values =
        label_lists == nullptr
            ? nullptr
            : dynamic_cast<const arrow::UInt32Array*>(label_lists->values().get());
    const auto overflow_column =
        batch.GetColumnByName(std::string(sst::nodes::kOverflowJsonColumn));
    const auto* overflow = dynamic_cast<const arrow::StringArray*>(overflow_column.get());

    start_batch(batch, def);
    if (read_batch_in_slices(ids, tombstones, label_lists, label_values, overflow,
                             label_sets.scope())) {
      batch_ = nullptr;
      return;
    }
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      core::NodeId id;
      std::memcpy(id.bytes.data(), ids.GetValue(row), id.bytes.size());
      if (have_last_id_ && !(last_id_ < id)) throw ColumnRoadDeclined{};
      last_id_ = id;
      have_last_id_ = true;
      if (next_memtable_ < memtable_.size()) {
        emit_memtable_below(&id);
        if (next_memtable_ < memtable_.size() && memtable_[next_memtable_].id == id) {
          MemtableVersion& version = memtable_[next_memtable_++];
          if (lsns == nullptr) throw StorageError::invariant("lsn column missing");
          if (lsns->Value(row) <= version.lsn) {
            // The memtable's version wins (among equal LSNs the memtable is offered first).
            if (version.record) {
              flush_picked();
              emit_record(std::move(*version.record));
            }
            continue;
          }
        }
      }
      if (tombstones.Value(row)) continue;
      const RowLabelSets::Set& set = batch_sole_ ? label_sets.sole(*batch_sole_)
                                                 : label_sets.of(label_lists, label_values, row);
      if (!takes(set)) continue;
      // LSNs are read wherever a memtable entry lies within the table (memtable_within).
      if (lsns != nullptr && entries_.committed_stands_over(id, lsns->Value(row))) continue;
      if (overflow != nullptr && !properties_.empty() && overflow->IsValid(row)) {
        overflow_rows_ = true;
      }
      flush_records();
      if (owned_ && !identity_) {
        if (picked_.empty()) picked_first_id_ = id;
        picked_last_id_ = id;
      }
      picked_.push_back(row);
      if (identity_) {
        picked_ids_.push_back(id);
        picked_labels_.push_back(set.names.get());
      }
    }
    flush_picked();
    batch_ = nullptr;
  }

  // A batch that no memtable version falls within and whose cells the executor reads in place
  // is cut into slices read side by side on the CPU pool, each handed over as a part of its
  // own; false (nothing done) for any other batch.
  bool read_batch_in_slices(const arrow::FixedSizeBinaryArray& ids,
                            const arrow::BooleanArray& tombstones,
                            const arrow::ListArray* label_lists,
                            const arrow::UInt32Array* label_values,
                            const arrow::StringArray* overflow, std::string_view scope) {
    const int64_t rows = ids.length();
    const size_t slices = slices_of(rows);
    if (slices < 2) return false;
    if (pages_ == nullptr &&
        (!direct_ || (overflow != nullptr && overflow->null_count() != overflow->length()))) {
      return false;
    }
    const core::NodeId first = id_at(ids, 0);
    const core::NodeId last = id_at(ids, rows - 1);
    if (have_last_id_ && !(last_id_ < first)) throw ColumnRoadDeclined{};
    emit_memtable_below(&first);
    if (next_memtable_ < memtable_.size() && !(last < memtable_[next_memtable_].id)) {
      return false;
    }
    if (entries_.committed_within(first, last)) return false;
    flush_records();
    std::vector<LabelColumnCells> columns(properties_.size());
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    if (pages_ != nullptr) arrays = window_arrays_;
    for (size_t p = 0; p < properties_.size(); ++p) {
      if (pages_ != nullptr) {
        columns[p] = window_columns_[p];
      } else if (std::shared_ptr<arrow::Array> array = typed_column(properties_[p])) {
        columns[p] = cells_of(*array);
        arrays.push_back(std::move(array));
      }
    }
    const size_t base = next_part_;
    next_part_ += slices;
    visit_slices(BatchRows{&ids, &tombstones, label_lists, label_values, batch_sole_}, columns,
                 arrays, scope, base, slices);
    part_ = next_part_++;
    last_id_ = last;
    have_last_id_ = true;
    return true;
  }

  void start_batch(const arrow::RecordBatch& batch, const catalog::LabelDef& def) {
    batch_ = &batch;
    def_ = &def;
    overflow_rows_ = false;
    direct_ = true;
    for (const std::string& name : properties_) {
      for (const catalog::PropertyDef& property : def.properties) {
        if (property.name == name && !direct_kind(property.data_type.kind)) direct_ = false;
      }
    }
  }

  // The declared kinds whose columns the executor reads as they are decoded.
  static bool direct_kind(catalog::DataType::Kind kind) {
    switch (kind) {
      case catalog::DataType::Kind::Bool:
      case catalog::DataType::Kind::Int32:
      case catalog::DataType::Kind::Int64:
      case catalog::DataType::Kind::Float32:
      case catalog::DataType::Kind::Float64:
      case catalog::DataType::Kind::Utf8:
      case catalog::DataType::Kind::LargeUtf8:
        return true;
      default:
        return false;
    }
  }

  // Hands over the rows picked so far of the current batch.
  void flush_picked() {
    if (picked_.empty()) return;
    LabelColumnBatch out;
    out.columns.resize(properties_.size());
    if (pages_ != nullptr) {
      // The window's cells stay put until its batch has been read.
      out.columns = window_columns_;
      out.arrays = window_arrays_;
      out.rows = std::move(picked_);
    } else if (overflow_rows_ || !direct_) {
      decode_picked_cells(out);
    } else {
      for (size_t p = 0; p < properties_.size(); ++p) {
        std::shared_ptr<arrow::Array> array = typed_column(properties_[p]);
        if (array == nullptr) continue;
        out.columns[p] = cells_of(*array);
        out.arrays.push_back(std::move(array));
      }
      out.rows = std::move(picked_);
    }
    out.ids = std::move(picked_ids_);
    out.labels = std::move(picked_labels_);
    if (owned_ && !identity_) out.id_bounds.emplace(picked_first_id_, picked_last_id_);
    picked_.clear();
    picked_ids_.clear();
    picked_labels_.clear();
    overflow_rows_ = false;
    hand_over(out);
  }

  // The buffers of a column of a direct kind.
  static LabelColumnCells cells_of(const arrow::Array& array) {
    using Kind = LabelColumnCells::Kind;
    const arrow::ArrayData& data = *array.data();
    LabelColumnCells cells;
    cells.offset = data.offset;
    if (data.null_count != 0 && data.buffers[0] != nullptr)
      cells.validity = data.buffers[0]->data();
    const auto buffer = [&](size_t i) -> const void* {
      return data.buffers.size() > i && data.buffers[i] != nullptr ? data.buffers[i]->data()
                                                                   : nullptr;
    };
    switch (array.type_id()) {
      case arrow::Type::BOOL:
        cells.kind = Kind::Bool;
        break;
      case arrow::Type::INT32:
        cells.kind = Kind::Int32;
        break;
      case arrow::Type::INT64:
        cells.kind = Kind::Int64;
        break;
      case arrow::Type::FLOAT:
        cells.kind = Kind::Float32;
        break;
      case arrow::Type::DOUBLE:
        cells.kind = Kind::Float64;
        break;
      case arrow::Type::STRING:
        cells.kind = Kind::Utf8;
        break;
      case arrow::Type::LARGE_STRING:
        cells.kind = Kind::LargeUtf8;
        break;
      default:
        throw ColumnRoadDeclined{};  // not the declared kind's array: the record road reports it
    }
    cells.values = buffer(1);
    if (cells.kind == Kind::Utf8 || cells.kind == Kind::LargeUtf8) {
      cells.offsets = buffer(1);
      cells.values = nullptr;
      cells.text = static_cast<const char*>(buffer(2));
      if (cells.text == nullptr) cells.text = "";
    }
    if (data.length != 0 && cells.values == nullptr && cells.offsets == nullptr) {
      throw ColumnRoadDeclined{};
    }
    return cells;
  }

  std::shared_ptr<arrow::Array> typed_column(const std::string& name) const {
    for (const catalog::PropertyDef& property : def_->properties) {
      if (property.name == name) {
        return batch_->GetColumnByName(sst::nodes::property_column_name(property.name));
      }
    }
    return nullptr;
  }

  // The picked rows' values as the record road decodes them: the typed cells, then the overflow
  // entries, which replace them.
  void decode_picked_cells(LabelColumnBatch& out) {
    const auto overflow_column =
        batch_->GetColumnByName(std::string(sst::nodes::kOverflowJsonColumn));
    const auto* overflow = dynamic_cast<const arrow::StringArray*>(overflow_column.get());
    std::vector<const catalog::PropertyDef*> defs(properties_.size(), nullptr);
    std::vector<std::shared_ptr<arrow::Array>> arrays(properties_.size());
    for (size_t p = 0; p < properties_.size(); ++p) {
      for (const catalog::PropertyDef& property : def_->properties) {
        if (property.name == properties_[p]) defs[p] = &property;
      }
      arrays[p] = typed_column(properties_[p]);
    }
    out.values.resize(properties_.size());
    for (std::vector<core::Value>& cells : out.values) cells.reserve(picked_.size());
    for (size_t k = 0; k < picked_.size(); ++k) {
      const int64_t row = picked_[k];
      core::PropertyMap extra;
      if (overflow != nullptr && overflow->IsValid(row)) {
        try {
          extra = core::value_json::properties_from_json(overflow->GetView(row));
        } catch (const core::JsonError& error) {
          throw StorageError::json(error);
        }
      }
      for (size_t p = 0; p < properties_.size(); ++p) {
        std::vector<core::Value>& cells = out.values[p];
        if (auto it = extra.find(properties_[p]); it != extra.end()) {
          cells.push_back(std::move(it->second));
        } else if (arrays[p] != nullptr && defs[p] != nullptr) {
          std::optional<core::Value> value =
              sst::nodes::column_value_at(*arrays[p], row, defs[p]->data_type);
          cells.push_back(value ? std::move(*value) : core::Value());
        } else {
          cells.emplace_back();
        }
      }
      out.rows.push_back(static_cast<int64_t>(k));
    }
    for (size_t p = 0; p < properties_.size(); ++p) {
      out.columns[p].kind = LabelColumnCells::Kind::Values;
      out.columns[p].decoded = &out.values[p];
    }
  }

  // Every memtable version below `bound` (all when null), its live records handed over.
  void emit_memtable_below(const core::NodeId* bound) {
    while (next_memtable_ < memtable_.size() &&
           (bound == nullptr || memtable_[next_memtable_].id < *bound)) {
      MemtableVersion& version = memtable_[next_memtable_++];
      if (!version.record) continue;
      flush_picked();
      emit_record(std::move(*version.record));
    }
  }

  // Memtable records are handed over together, between the table rows around them.
  void emit_record(NodeRecord record) {
    records_.push_back(std::move(record));
    if (records_.size() >= kRecordsPerBatch) flush_records();
  }

  void flush_records() {
    if (records_.empty()) return;
    LabelColumnBatch out;
    out.columns.resize(properties_.size());
    out.values.resize(properties_.size());
    for (size_t k = 0; k < records_.size(); ++k) {
      NodeRecord& record = records_[k];
      out.rows.push_back(static_cast<int64_t>(k));
      for (size_t p = 0; p < properties_.size(); ++p) {
        auto it = record.properties.find(properties_[p]);
        out.values[p].push_back(it == record.properties.end() ? core::Value()
                                                              : std::move(it->second));
      }
      if (owned_ && !identity_) {
        if (k == 0) out.id_bounds.emplace(record.id, record.id);
        out.id_bounds->second = record.id;
      }
      if (identity_) {
        out.ids.push_back(record.id);
        out.label_sets.push_back(std::make_shared<const std::vector<std::string>>(
            record.labels.begin(), record.labels.end()));
        out.labels.push_back(out.label_sets.back().get());
      }
    }
    for (size_t p = 0; p < properties_.size(); ++p) {
      out.columns[p].kind = LabelColumnCells::Kind::Values;
      out.columns[p].decoded = &out.values[p];
    }
    records_.clear();
    hand_over(out);
  }

  void hand_over(const LabelColumnBatch& out) {
    if (!offer(part_, out)) throw ColumnRoadDeclined{};
  }

  static inline const std::string kEveryNode;
  const SnapshotState& snapshot_;
  const std::string& label_;  // empty for a scan of every node
  const bool every_node_;
  // Only the rows whose least label is the scanned one are handed over (scan_owned_label_columns).
  const bool owned_;
  // Row groups whose statistics prove one label for every row are read without their label
  // lists (ZELKRA_SOLE_LABEL_GROUPS).
  const bool sole_groups_;
  const std::vector<std::string>& properties_;
  const bool identity_;
  const LabelColumnVisitor& visit_;
  const LabelColumnFilter* filter_;  // null: every row's fixed columns are read
  // Cells are kept and taken per property (ZELKRA_SCAN_FILTER_COLUMNS_FIRST).
  const bool cells_each_;
  // Per property, whether the filter leaves its cells unread: they are decoded only in the
  // batches where a row passes. Empty: the filter may read every column.
  std::vector<bool> later_;
  const PageValueScreen* screen_;  // null: no row is left out by page bounds
  // The current table's screened rows per row group; none: every row is read.
  std::optional<std::vector<std::optional<ScreenedRows>>> screened_;

  static constexpr size_t kRecordsPerBatch = 4096;
  // The most memtable versions within overlapping tables' range that read_overlapping_screened
  // looks up in every table.
  static constexpr size_t kMostOverlapLookups = 4096;
  // While overlapping tables are read for their passing ids: where the ids go.
  std::vector<core::NodeId>* collected_ = nullptr;
  std::mutex* collected_mutex_ = nullptr;
  // A batch where more than one row in this many passes the filter is handed over whole.
  static constexpr size_t kFilterFirstShare = 8;
  // The fewest rows of a slice of a batch read side by side.
  static constexpr int64_t kSliceRows = 4096;
  // The spacing of the part numbers of row groups read side by side.
  static constexpr size_t kRowGroupParts = size_t{1} << 32;
  // The part of the batches handed over one after another, and the next part to number.
  size_t part_ = 0;
  size_t next_part_ = 1;
  // Rows per record batch of a table: a default row group, so that the work of a batch is
  // large enough to share out and its columns are read in few steps.
  static constexpr int64_t kColumnBatchRows = kScanBatchRows;
  LabelMemtableEntries entries_ =
      every_node_ ? LabelMemtableEntries(snapshot_) : LabelMemtableEntries(snapshot_, label_);
  std::vector<MemtableVersion> memtable_;
  size_t next_memtable_ = 0;
  std::vector<NodeRecord> records_;  // memtable records not yet handed over
  core::NodeId last_id_;
  bool have_last_id_ = false;

  // The pages of the table being read (null: its own columns), the page index of each
  // requested property (empty where the pages lack it) and the cells of the current batch.
  std::shared_ptr<const sst::pages::NodePropertyPages> pages_;
  std::vector<std::vector<sst::pages::NodePropertyPageIndexEntry>> page_index_;
  PooledPageWindow window_;
  // The current batch's cells of a table read in one sequence, with the arrays they view.
  std::vector<LabelColumnCells> window_columns_;
  std::vector<std::shared_ptr<arrow::Array>> window_arrays_;

  const arrow::RecordBatch* batch_ = nullptr;
  const catalog::LabelDef* def_ = nullptr;
  bool overflow_rows_ = false;  // a picked row holds overflow text
  bool direct_ = true;          // every requested typed column is of a direct kind
  // The one label id of every row of the batches being read (sole_label_id), where their row
  // group's is proven and they are read without their label lists.
  std::optional<uint32_t> batch_sole_;
  std::vector<int64_t> picked_;
  std::vector<core::NodeId> picked_ids_;
  // The ids of the first and last picked row, for a scan of owned rows without ids.
  core::NodeId picked_first_id_;
  core::NodeId picked_last_id_;
  std::vector<const std::vector<std::string>*> picked_labels_;
};

// The filter is run before the fixed columns are read unless ZELKRA_SCAN_FILTER_FIRST is
// exactly "0".
bool filter_first_road() {
  const char* text = core::env_value("ZELKRA_SCAN_FILTER_FIRST");
  return text == nullptr || std::string_view(text) != "0";
}

}  // namespace

bool scan_label_property_columns(const SnapshotState& snapshot, const std::string& label,
                                 const std::vector<std::string>& properties, bool with_identity,
                                 const LabelColumnVisitor& visit, const LabelColumnFilter& filter,
                                 std::span<const size_t> filter_reads,
                                 const PageValueScreen* screen) {
  const LabelColumnFilter* first = filter && filter_first_road() ? &filter : nullptr;
  try {
    ColumnScan(snapshot, &label, properties, with_identity, visit, first, filter_reads, screen)
        .run();
    return true;
  } catch (const ColumnRoadDeclined&) {
    return false;
  }
}

bool scan_owned_label_property_columns(const SnapshotState& snapshot, const std::string& label,
                                       const std::vector<std::string>& properties,
                                       bool with_identity, const LabelColumnVisitor& visit) {
  try {
    ColumnScan(snapshot, &label, properties, with_identity, visit, nullptr, {}, nullptr, true)
        .run();
    return true;
  } catch (const ColumnRoadDeclined&) {
    return false;
  }
}

std::optional<uint32_t> sole_label_id(const parquet::FileMetaData& metadata, int group) {
  const int leaf = sst::nodes::find_leaf_under(*metadata.schema(), sst::nodes::kLabelsColumn);
  if (leaf < 0 || group < 0 || group >= metadata.num_row_groups()) return std::nullopt;
  const std::unique_ptr<parquet::RowGroupMetaData> row_group = metadata.RowGroup(group);
  const std::unique_ptr<parquet::ColumnChunkMetaData> chunk = row_group->ColumnChunk(leaf);
  const std::shared_ptr<parquet::Statistics> stats = chunk->statistics();
  const auto* typed = dynamic_cast<const parquet::Int32Statistics*>(stats.get());
  if (typed == nullptr || !typed->HasMinMax() || !typed->HasNullCount()) return std::nullopt;
  // One level per row (no row holds two items) and none of them null (no row holds an empty,
  // null or null-item list): every row holds one id, and all hold the same one.
  if (typed->null_count() != 0 || chunk->num_values() != row_group->num_rows() ||
      typed->min() != typed->max()) {
    return std::nullopt;
  }
  // The label ids are stored as unsigned 32-bit integers in Parquet's INT32.
  return static_cast<uint32_t>(typed->min());
}

bool scan_every_node_property_columns(const SnapshotState& snapshot,
                                      const std::vector<std::string>& properties,
                                      bool with_identity, const LabelColumnVisitor& visit,
                                      const LabelColumnFilter& filter,
                                      std::span<const size_t> filter_reads,
                                      const PageValueScreen* screen) {
  const LabelColumnFilter* first = filter && filter_first_road() ? &filter : nullptr;
  try {
    ColumnScan(snapshot, nullptr, properties, with_identity, visit, first, filter_reads, screen)
        .run();
    return true;
  } catch (const ColumnRoadDeclined&) {
    return false;
  }
}

}  // namespace zelkra::storage
