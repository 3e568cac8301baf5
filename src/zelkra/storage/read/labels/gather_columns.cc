#include "zelkra/storage/read/labels/gather_columns.h"

#include <arrow/api.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/object_store/shortcut_fallback.h"
#include "zelkra/storage/read/labels/id_bytes_order.h"
#include "zelkra/storage/read/labels/label_property_columns.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_table_input.h"
#include "zelkra/storage/read/tables/node_table_scan.h"
#include "zelkra/storage/read/tables/scan_column_cache.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"
#include "zelkra/storage/sst/pages/node_property_pages.h"
#include "zelkra/storage/sst/pages/node_property_value.h"

namespace zelkra::storage {

namespace {

// Label sets by content, each stored once in the gathered columns.
class GatherLabelSets {
 public:
  explicit GatherLabelSets(GatheredNodeColumns& out) : out_(out) {}

  // Nodes mostly share a few label sets, neighbours mostly one: the last set answers first.
  template <class Names>
  uint32_t index_of(const Names& names) {
    if (!out_.label_sets.empty()) {
      const std::vector<std::string>& last = out_.label_sets[last_];
      if (std::is_sorted(names.begin(), names.end()) &&
          std::equal(names.begin(), names.end(), last.begin(), last.end())) {
        return last_;
      }
    }
    std::vector<std::string> key(names.begin(), names.end());
    std::sort(key.begin(), key.end());
    const auto [it, added] = known_.try_emplace(key, static_cast<uint32_t>(out_.label_sets.size()));
    if (added) out_.label_sets.push_back(std::move(key));
    last_ = it->second;
    return last_;
  }

 private:
  GatheredNodeColumns& out_;
  uint32_t last_ = 0;
  std::map<std::vector<std::string>, uint32_t> known_;
};

bool gather_bit_at(const void* bits, int64_t i) {
  return (static_cast<const uint8_t*>(bits)[i >> 3] >> (i & 7)) & 1;
}

// The stored value of one cell, as the record road decodes the property (Null where absent).
core::Value gathered_value(const core::ColumnCells& column, int64_t row) {
  using K = core::ColumnCells::Kind;
  switch (column.kind) {
    case K::Absent:
      return core::Value::null();
    case K::Values:
      return (*column.decoded)[static_cast<size_t>(row)];
    case K::Tagged: {
      const core::TaggedCell& t = column.tagged[row];
      using Tag = core::TaggedCell::Tag;
      switch (t.tag) {
        case Tag::Null:
          return core::Value::null();
        case Tag::Bool:
          return core::Value::boolean(t.b);
        case Tag::Int:
          return core::Value::i64(t.i);
        case Tag::Float:
          return core::Value::f64(t.f);
        case Tag::Text:
          return core::Value::str(std::string(t.text, t.length));
        case Tag::Other:
          return *t.other;
      }
      return core::Value::null();
    }
    default:
      break;
  }
  const int64_t at = column.offset + row;
  if (column.validity != nullptr && !gather_bit_at(column.validity, at)) {
    return core::Value::null();
  }
  switch (column.kind) {
    case K::Bool:
      return core::Value::boolean(gather_bit_at(column.values, at));
    case K::Int32:
      return core::Value::i64(static_cast<const int32_t*>(column.values)[at]);
    case K::Int64:
      return core::Value::i64(static_cast<const int64_t*>(column.values)[at]);
    case K::Float32:
      return core::Value::f64(static_cast<double>(static_cast<const float*>(column.values)[at]));
    case K::Float64:
      return core::Value::f64(static_cast<const double*>(column.values)[at]);
    case K::Utf8: {
      const auto* offsets = static_cast<const int32_t*>(column.offsets);
      return core::Value::str(std::string(column.text + offsets[at],
                                          static_cast<size_t>(offsets[at + 1] - offsets[at])));
    }
    case K::LargeUtf8: {
      const auto* offsets = static_cast<const int64_t*>(column.offsets);
      return core::Value::str(std::string(column.text + offsets[at],
                                          static_cast<size_t>(offsets[at + 1] - offsets[at])));
    }
    default:
      return core::Value::null();
  }
}

void reset_gathered(GatheredNodeColumns& out, size_t ids, size_t properties) {
  out.found.assign(ids, 0);
  out.label_set.assign(ids, 0);
  out.label_sets.clear();
  out.columns.assign(properties, std::vector<core::Value>(ids));
  out.scanned = false;
}

// One column scan of `label`: each batch's ids ascend, so each is placed by a merge from the
// first asked id not below the batch's first. Batches of different parts may come at once;
// they hold distinct ids, so they fill distinct slots, and only the label sets are shared.
// Slots found already (by the scan of another of the node's labels) are left as they are.
bool gather_by_scan(const SnapshotState& snapshot, const std::string& label,
                    std::span<const core::NodeId> ids, const std::vector<std::string>& properties,
                    GatherLabelSets& sets, GatheredNodeColumns& out) {
  std::mutex sets_mutex;
  return scan_label_property_columns(
      snapshot, label, properties, true, [&](size_t, const LabelColumnBatch& batch) {
        if (batch.ids.empty()) return true;
        size_t i = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), batch.ids.front()) -
                                       ids.begin());
        std::vector<std::pair<size_t, size_t>> hits;  // (slot, batch row)
        for (size_t k = 0; k < batch.ids.size() && i < ids.size(); ++k) {
          while (i < ids.size() && ids[i] < batch.ids[k]) ++i;
          if (i < ids.size() && ids[i] == batch.ids[k]) {
            if (out.found[i] == 0) hits.emplace_back(i, k);
            ++i;
          }
        }
        if (hits.empty()) return true;
        {
          const std::lock_guard lock(sets_mutex);
          std::unordered_map<const std::vector<std::string>*, uint32_t> seen;
          for (const auto& [slot, k] : hits) {
            const std::vector<std::string>* names = batch.labels[k];
            auto it = seen.find(names);
            if (it == seen.end()) {
              const uint32_t index =
                  names != nullptr ? sets.index_of(*names) : sets.index_of(std::vector{label});
              it = seen.emplace(names, index).first;
            }
            out.label_set[slot] = it->second;
          }
        }
        for (const auto& [slot, k] : hits) {
          out.found[slot] = 1;
          for (size_t p = 0; p < properties.size(); ++p) {
            out.columns[p][slot] = gathered_value(batch.columns[p], batch.rows[k]);
          }
        }
        return true;
      });
}

// The lookups: one batch lookup through the node caches (NodeReader::batch_lookup), its
// answers' properties moved into the columns. The caches stay in this road: without them a
// warm gather of 38,000 far nodes took 240 ms against 88 ms through them, every table row
// being decoded into a record again.
// Only the slots not found yet are read (all of them on a fresh gather), less those `settled`
// marks (answered already, found or not).
void gather_by_lookup(const SnapshotState& snapshot, const std::optional<std::string>& label,
                      std::span<const core::NodeId> ids, const std::vector<std::string>& properties,
                      GatherLabelSets& sets, GatheredNodeColumns& out,
                      const std::vector<uint8_t>* settled = nullptr) {
  // The batch lookup's projection takes names ascending, each once.
  const bool projects = std::adjacent_find(properties.begin(), properties.end(),
                                           std::greater_equal<>()) == properties.end();
  std::vector<size_t> slots;
  std::vector<core::NodeId> asked;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (out.found[i] != 0 || (settled != nullptr && (*settled)[i] != 0)) continue;
    slots.push_back(i);
    asked.push_back(ids[i]);
  }
  if (asked.empty()) return;
  std::vector<std::optional<NodeRecord>> records = NodeReader(snapshot).batch_lookup(
      label.value_or(""), asked, projects ? &properties : nullptr);
  for (size_t k = 0; k < slots.size() && k < records.size(); ++k) {
    if (!records[k]) continue;
    const size_t i = slots[k];
    NodeRecord& record = *records[k];
    out.found[i] = 1;
    out.label_set[i] = sets.index_of(record.labels);
    for (size_t p = 0; p < properties.size(); ++p) {
      if (auto value = record.properties.find(properties[p]); value != record.properties.end()) {
        out.columns[p][i] = std::move(value->second);
      }
    }
  }
}

// The every-label road below is on unless ZELKRA_GATHER_EVERY_LABEL is exactly "0".
bool every_label_road() {
  const char* text = core::env_value("ZELKRA_GATHER_EVERY_LABEL");
  return text == nullptr || std::string_view(text) != "0";
}

// Without a label: the column scan of every label in turn, each placing the asked ids it holds
// (a node of several labels is placed by the first), then lookups of the ids no scan placed:
// nodes without a label and ids of no live node. False when a scan declines.
bool gather_by_every_label(const SnapshotState& snapshot, std::span<const core::NodeId> ids,
                           const std::vector<std::string>& properties, GatherLabelSets& sets,
                           GatheredNodeColumns& out) {
  for (const std::string& label : LabelScanReader(snapshot).names()) {
    if (std::find(out.found.begin(), out.found.end(), 0) == out.found.end()) break;
    if (!gather_by_scan(snapshot, label, ids, properties, sets, out)) return false;
  }
  gather_by_lookup(snapshot, std::nullopt, ids, properties, sets, out);
  core::profile::record("Gather.every_label_scan", 0);
  return true;
}

// The row-group road below is on unless ZELKRA_GATHER_ROW_GROUPS is exactly "0".
bool row_group_road() {
  const char* text = core::env_value("ZELKRA_GATHER_ROW_GROUPS");
  return text == nullptr || std::string_view(text) != "0";
}

// The page road below is on unless ZELKRA_GATHER_PAGES is exactly "0": a table holding the
// asked ids sparsely still takes the row groups whose fixed columns a scan kept, and a batch
// whose hits lie in few of its pages decodes only those pages.
bool pages_road() {
  const char* text = core::env_value("ZELKRA_GATHER_PAGES");
  return text == nullptr || std::string_view(text) != "0";
}

// Within the row-group road, the asked ids are placed in a batch by halving from the row the
// id before reached, the ids compared as words, and a batch's tombstone and label columns are
// found once, unless ZELKRA_GATHER_ROW_SEEK is exactly "0" (each asked id then halves the whole
// batch with memcmp and finds those columns by name again).
bool gather_row_seek_road() {
  const char* text = core::env_value("ZELKRA_GATHER_ROW_SEEK");
  return text == nullptr || std::string_view(text) != "0";
}

// Thrown inside a table's row-group gather when its pages cannot be trusted; the table's ids
// are then left to the lookups.
struct RowGroupsDeclined {};

// The stored value of row `row` of a kept cell column (ScanColumnCache: int64, double, utf8 or
// bool, Null where the node lacks the property); none for a column of another type.
std::optional<core::Value> kept_cell_value(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return core::Value::null();
  switch (array.type_id()) {
    case arrow::Type::INT64:
      return core::Value::i64(static_cast<const arrow::Int64Array&>(array).Value(row));
    case arrow::Type::DOUBLE:
      return core::Value::f64(static_cast<const arrow::DoubleArray&>(array).Value(row));
    case arrow::Type::BOOL:
      return core::Value::boolean(static_cast<const arrow::BooleanArray&>(array).Value(row));
    case arrow::Type::STRING:
      return core::Value::str(
          std::string(static_cast<const arrow::StringArray&>(array).GetView(row)));
    default:
      return std::nullopt;
  }
}

// The gather of one node table (its key range overlapping no other table's) from its row groups:
// for each row group whose node_id statistics admit an asked id, the fixed columns (ids,
// tombstones, labels) and the asked properties' cells of only the record batches holding an
// asked id, as an earlier scan or gather kept them (scan_column_cache.h), else read (the fixed
// columns from the table, the cells decoded from the node property pages overlapping the batch)
// and kept for the next. Each id is placed in its batch by halving the ascending node_id column.
// Fills the slots of the ids it answers (found or not) and marks them `settled`; declines (false,
// its slots reset) where the table has no usable pages or they disagree with its rows.
class TableRowGroupGather {
 public:
  TableRowGroupGather(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                      const std::optional<std::string>& label, std::span<const core::NodeId> ids,
                      const std::vector<std::string>& properties, GatherLabelSets& sets,
                      GatheredNodeColumns& out, std::vector<uint8_t>& settled,
                      bool kept_only = false)
      : kept_only_(kept_only),
        snapshot_(snapshot),
        sst_(sst),
        label_(label),
        ids_(ids),
        properties_(properties),
        sets_(sets),
        out_(out),
        settled_(settled) {}

  // Gathers the slots (ascending, not overlaid by the memtable) whose ids lie in the table's
  // key range.
  bool run(const std::vector<size_t>& slots) {
    try {
      read(slots);
      return read_any_ || !kept_only_;
    } catch (const RowGroupsDeclined&) {
    } catch (const core::StorageError& error) {
      if (!is_shortcut_fallback(error)) throw;
    }
    for (const size_t slot : slots) {
      settled_[slot] = 0;
      out_.found[slot] = 0;
      for (std::vector<core::Value>& column : out_.columns) column[slot] = core::Value::null();
    }
    return false;
  }

 private:
  void read(const std::vector<size_t>& slots) {
    pages_ = snapshot_.node_property_pages(sst_);
    if (pages_ == nullptr) throw RowGroupsDeclined{};
    index_.assign(properties_.size(), {});
    for (size_t p = 0; p < properties_.size(); ++p) {
      if (const auto* entry = pages_->find(properties_[p])) {
        index_[p] = pages_->page_index_range(*entry);
      }
    }
    table_.emplace(open_node_table(snapshot_, sst_));
    const parquet::FileMetaData& metadata = *table_->input.metadata;
    plan_ =
        sst::nodes::plan_read(metadata, table_->label.properties, {}, std::vector<std::string>{});
    // The fixed columns as the label scans keep them: without the schema version and the LSNs
    // (the ids the memtable overlays are not read here).
    if (plan_.leaves) {
      const std::array<int, 2> unread = {
          sst::nodes::find_leaf_under(*metadata.schema(), sst::nodes::kSchemaVersionColumn),
          sst::nodes::find_leaf_under(*metadata.schema(), sst::nodes::kLsnColumn)};
      std::erase_if(*plan_.leaves, [&](int leaf) {
        return std::find(unread.begin(), unread.end(), leaf) != unread.end();
      });
    }
    const int id_leaf = sst::nodes::find_leaf_under(*metadata.schema(), sst::nodes::kNodeIdColumn);
    if (id_leaf < 0) throw RowGroupsDeclined{};
    const int groups = metadata.num_row_groups();
    uint64_t first_ordinal = 0;
    size_t next = 0;
    for (int g = 0; g < groups && next < slots.size(); ++g) {
      const auto rows = static_cast<uint64_t>(metadata.RowGroup(g)->num_rows());
      const sst::nodes::NodeIdBounds bounds = sst::nodes::node_id_bounds(metadata, g, id_leaf);
      if (!bounds.min || !bounds.max) throw RowGroupsDeclined{};
      std::vector<size_t> in_group;
      for (; next < slots.size(); ++next) {
        const core::NodeId& id = ids_[slots[next]];
        if (sst::nodes::id_within_bounds(id, bounds.min, bounds.max)) {
          in_group.push_back(slots[next]);
          continue;
        }
        // Below the group's minimum: in no row group (the row groups ascend); the node is not in
        // this table.
        const std::string_view key(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
        if (key < std::string_view(*bounds.min)) {
          settled_[slots[next]] = 1;
          continue;
        }
        break;
      }
      if (!in_group.empty()) read_group(static_cast<size_t>(g), groups, first_ordinal, in_group);
      first_ordinal += rows;
    }
    // Past the last row group's maximum: not in this table.
    for (; next < slots.size(); ++next) settled_[slots[next]] = 1;
  }

  // The fixed columns of row group `g`, in the batches of the label scans, as kept or read and
  // kept; each read batch's ids are checked to ascend.
  std::shared_ptr<const DecodedRowGroup> group_fixed(const ScanColumnCache& cache, size_t key,
                                                     size_t g) const {
    if (std::shared_ptr<const DecodedRowGroup> fixed = cache.fixed(key)) return fixed;
    NodeTableBatches batches(*table_, sst::nodes::ReadPlan{{static_cast<int>(g)}, plan_.leaves},
                             kScanBatchRows);
    DecodedRowGroup read;
    while (std::shared_ptr<arrow::RecordBatch> batch = batches.next()) {
      const arrow::FixedSizeBinaryArray& ids = id_column(*batch);
      for (int64_t row = 1; row < ids.length(); ++row) {
        if (!id_bytes_before(ids.GetValue(row - 1), ids.GetValue(row))) {
          throw RowGroupsDeclined{};
        }
      }
      read.push_back(std::move(batch));
    }
    auto fixed = std::make_shared<const DecodedRowGroup>(read);
    cache.keep_fixed(key, std::move(read));
    return fixed;
  }

  static const arrow::FixedSizeBinaryArray& id_column(const arrow::RecordBatch& batch) {
    const auto column = batch.GetColumnByName(std::string(sst::nodes::kNodeIdColumn));
    const auto* ids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(column.get());
    if (ids == nullptr || ids->byte_width() != 16) throw RowGroupsDeclined{};
    return *ids;
  }

  // One asked node placed in a batch.
  struct Hit {
    size_t slot = 0;
    int64_t row = 0;
  };

  void read_group(size_t g, int groups, uint64_t first_ordinal, const std::vector<size_t>& slots) {
    // A table of one row group is read by the label scans in one sequence of batches.
    const size_t key = groups == 1 ? kSequenceGroup : g;
    const ScanColumnCache cache(snapshot_.storage_caches().get(), table_->path);
    // Ids too sparse to pay for a row group's fixed columns are looked up unless a scan kept them.
    if (kept_only_ && cache.fixed(key) == nullptr) return;
    read_any_ = true;
    const std::shared_ptr<const DecodedRowGroup> fixed = group_fixed(cache, key, g);
    // Per batch with an asked id: its hits (found nodes) in row order.
    std::vector<std::pair<size_t, std::vector<Hit>>> batches;
    uint64_t ordinal = first_ordinal;
    std::vector<uint64_t> batch_ordinal;
    size_t next = 0;
    for (size_t b = 0; b < fixed->size() && next < slots.size(); ++b) {
      const arrow::RecordBatch& batch = *(*fixed)[b];
      batch_ordinal.push_back(ordinal);
      ordinal += static_cast<uint64_t>(batch.num_rows());
      const arrow::FixedSizeBinaryArray& ids = id_column(batch);
      const int64_t rows = ids.length();
      if (rows == 0) continue;
      const auto row_of = [&](const core::NodeId& id) -> std::optional<int64_t> {
        int64_t low = 0;
        int64_t high = rows;
        while (low < high) {
          const int64_t mid = low + (high - low) / 2;
          if (std::memcmp(ids.GetValue(mid), id.bytes.data(), 16) < 0) {
            low = mid + 1;
          } else {
            high = mid;
          }
        }
        if (low < rows && std::memcmp(ids.GetValue(low), id.bytes.data(), 16) == 0) return low;
        return std::nullopt;
      };
      const bool last = b + 1 == fixed->size();
      std::vector<Hit> hits;
      int64_t from = 0;
      std::optional<BatchLiveness> live;
      const auto liveness = [&]() -> const BatchLiveness& {
        if (!live) live = liveness_of(batch, key == kSequenceGroup ? -1 : static_cast<int>(g));
        return *live;
      };
      const uint8_t* batch_last = ids.GetValue(rows - 1);
      for (; next < slots.size(); ++next) {
        const core::NodeId& id = ids_[slots[next]];
        if (seek_) {
          if (!last && id_bytes_before(batch_last, id.bytes.data())) break;
        } else if (!last && std::memcmp(ids.GetValue(rows - 1), id.bytes.data(), 16) < 0) {
          break;
        }
        settled_[slots[next]] = 1;
        if (seek_) {
          // The asked ids ascend: each is sought from the row the one before it reached.
          const std::optional<int64_t> row = seek_row(ids, from, id);
          if (row && live_in(liveness(), *row, slots[next])) hits.push_back(Hit{slots[next], *row});
          continue;
        }
        const std::optional<int64_t> row = row_of(id);
        if (row && live_of_label(batch, *row, slots[next],
                                 key == kSequenceGroup ? -1 : static_cast<int>(g))) {
          hits.push_back(Hit{slots[next], *row});
        }
      }
      if (!hits.empty()) batches.emplace_back(b, std::move(hits));
    }
    if (properties_.empty() || batches.empty()) return;
    // The cells of each (batch, property): kept, else decoded side by side on the CPU pool.
    const size_t width = properties_.size();
    const QueryLimits* installed = installed_query_limits();
    const std::optional<QueryLimits> limits =
        installed ? std::optional<QueryLimits>(*installed) : std::nullopt;
    core::run_side_by_side(core::cpu_pool(), batches.size() * width, 0, [&](size_t k) {
      std::optional<QueryLimitsScope> scope;
      if (limits) scope.emplace(*limits);
      const auto& [b, hits] = batches[k / width];
      const size_t p = k % width;
      const arrow::RecordBatch& batch = *(*fixed)[b];
      if (std::shared_ptr<arrow::Array> kept = cache.cells(key, b, properties_[p]);
          kept != nullptr && kept->length() == batch.num_rows()) {
        bool usable = true;
        for (const Hit& hit : hits) {
          std::optional<core::Value> value = kept_cell_value(*kept, hit.row);
          if (!value) {
            usable = false;
            break;
          }
          out_.columns[p][hit.slot] = std::move(*value);
        }
        if (usable) {
          core::profile::record(kKeptCellsEvent, 0);
          return;
        }
      }
      decode_cells(cache, key, b, batch, batch_ordinal[b], p, hits);
    });
  }

  // Whether row `row` of the batch holds a live node carrying the label (any when none); if so
  // the slot is found with the node's labels.
  // A batch of row group `g` (-1: of a table read in one sequence) kept by a label scan without
  // its label lists holds the one label id its statistics prove (sole_label_id).
  bool live_of_label(const arrow::RecordBatch& batch, int64_t row, size_t slot, int g) {
    const auto tombstones = std::dynamic_pointer_cast<arrow::BooleanArray>(
        batch.GetColumnByName(std::string(sst::nodes::kTombstoneColumn)));
    if (tombstones == nullptr) throw RowGroupsDeclined{};
    if (tombstones->IsValid(row) && tombstones->Value(row)) return false;
    std::vector<uint32_t> label_ids;
    const auto lists = std::dynamic_pointer_cast<arrow::ListArray>(
        batch.GetColumnByName(std::string(sst::nodes::kLabelsColumn)));
    const auto* values =
        lists == nullptr ? nullptr : dynamic_cast<const arrow::UInt32Array*>(lists->values().get());
    if (lists != nullptr && values != nullptr && !lists->IsNull(row)) {
      for (int64_t i = lists->value_offset(row); i < lists->value_offset(row + 1); ++i) {
        if (!values->IsNull(i)) label_ids.push_back(values->Value(i));
      }
    } else if (lists == nullptr && g >= 0) {
      if (const std::optional<uint32_t> sole = sole_label_id(*table_->input.metadata, g)) {
        label_ids.push_back(*sole);
      }
    }
    return placed(label_ids, slot);
  }

  // The columns of one batch that tell whether a row holds a live node and its labels, found
  // once per batch (live_of_label finds them again for every asked row).
  struct BatchLiveness {
    const arrow::BooleanArray* tombstones = nullptr;
    const arrow::ListArray* lists = nullptr;
    const arrow::UInt32Array* values = nullptr;  // the lists' label ids
    std::optional<uint32_t> sole;                // no lists: the one label id the group proves
  };

  BatchLiveness liveness_of(const arrow::RecordBatch& batch, int g) const {
    BatchLiveness live;
    live.tombstones = dynamic_cast<const arrow::BooleanArray*>(
        batch.GetColumnByName(std::string(sst::nodes::kTombstoneColumn)).get());
    if (live.tombstones == nullptr) throw RowGroupsDeclined{};
    live.lists = dynamic_cast<const arrow::ListArray*>(
        batch.GetColumnByName(std::string(sst::nodes::kLabelsColumn)).get());
    if (live.lists != nullptr) {
      live.values = dynamic_cast<const arrow::UInt32Array*>(live.lists->values().get());
    } else if (g >= 0) {
      live.sole = sole_label_id(*table_->input.metadata, g);
    }
    return live;
  }

  // live_of_label over a batch's columns found once.
  bool live_in(const BatchLiveness& live, int64_t row, size_t slot) {
    if (live.tombstones->IsValid(row) && live.tombstones->Value(row)) return false;
    std::vector<uint32_t>& label_ids = label_scratch_;
    label_ids.clear();
    if (live.lists != nullptr && live.values != nullptr && !live.lists->IsNull(row)) {
      for (int64_t i = live.lists->value_offset(row); i < live.lists->value_offset(row + 1); ++i) {
        if (!live.values->IsNull(i)) label_ids.push_back(live.values->Value(i));
      }
    } else if (live.lists == nullptr && live.sole) {
      label_ids.push_back(*live.sole);
    }
    // Rows of one table mostly hold one label set: the last one met is tried before the memo.
    if (last_set_ == nullptr || label_ids != last_label_ids_) {
      last_label_ids_ = label_ids;
      last_set_ = &label_set_of(label_ids);
    }
    if (!last_set_->carries) return false;
    out_.found[slot] = 1;
    out_.label_set[slot] = last_set_->set;
    return true;
  }

  // The row of `id` among a batch's ascending `ids` at `from` or after, found by halving with
  // the ids compared as words; `from` moves to where the search ended, as the next asked id
  // lies no earlier.
  static std::optional<int64_t> seek_row(const arrow::FixedSizeBinaryArray& ids, int64_t& from,
                                         const core::NodeId& id) {
    int64_t low = from;
    int64_t high = ids.length();
    while (low < high) {
      const int64_t mid = low + (high - low) / 2;
      if (id_bytes_before(ids.GetValue(mid), id.bytes.data())) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    from = low;
    if (low < ids.length() && std::memcmp(ids.GetValue(low), id.bytes.data(), 16) == 0) return low;
    return std::nullopt;
  }

  // Whether a row of stored `label_ids` is found (it carries the label); if so the slot is
  // found with the node's labels.
  bool placed(const std::vector<uint32_t>& label_ids, size_t slot) {
    const LabelSet& set = label_set_of(label_ids);
    if (!set.carries) return false;
    out_.found[slot] = 1;
    out_.label_set[slot] = set.set;
    return true;
  }

  struct LabelSet {
    bool carries = false;
    uint32_t set = 0;
  };

  // Of stored `label_ids`: whether they carry the label, and their names' set.
  const LabelSet& label_set_of(const std::vector<uint32_t>& label_ids) {
    const std::string key(reinterpret_cast<const char*>(label_ids.data()), label_ids.size() * 4);
    auto [it, added] = label_memo_.try_emplace(key);
    if (added) {
      const std::set<std::string> names =
          sst::nodes::label_names_from_ids(label_ids, snapshot_.label_dict(), sst_.scope);
      it->second.carries = !label_ || names.contains(*label_);
      it->second.set = sets_.index_of(names);
    }
    return it->second;
  }

  // The decompressed pages that decoded cells view, and one buffer free for the next page.
  struct PageHolders {
    std::vector<std::unique_ptr<sst::pages::NodePropertyPageCells>> held;
    std::unique_ptr<sst::pages::NodePropertyPageCells> spare;
  };

  // Fetches one property page and hands each of its rows to `visit(cell)` as it is walked (no
  // row kept), which returns whether the cell it decoded views the page's bytes (a text). The
  // payload stays in `payloads`; the decompressed bytes of a page that some cell views stay in
  // `holders.held`, the others' buffer is reused by the next page, so that a column of numbers
  // decompresses into one buffer instead of fresh memory for every page.
  template <class Visit>
  void visit_page(const sst::pages::NodePropertyPageIndexEntry& entry, std::vector<Bytes>& payloads,
                  PageHolders& holders, Visit&& visit) {
    check_installed_query_limits();
    std::vector<Bytes> payload = pages_->fetch_payload({entry});
    payloads.push_back(std::move(payload.at(0)));
    const Bytes& held = payloads.back();
    const std::string_view bytes =
        held ? std::string_view(reinterpret_cast<const char*>(held->data()),
                                static_cast<size_t>(held->size()))
             : std::string_view();
    if (holders.spare == nullptr) {
      holders.spare = std::make_unique<sst::pages::NodePropertyPageCells>();
    }
    bool viewed = false;
    pages_->visit_page_cells(entry, bytes, *holders.spare,
                             [&](const sst::pages::NodePropertyPageCells::Cell& cell) {
                               if (visit(cell)) viewed = true;
                             });
    if (viewed) holders.held.push_back(std::move(holders.spare));
  }

  // Decodes the cells of property `p` of batch `b` (row ordinals from `first`) from the pages
  // overlapping it, checking each cell's node against the batch's row, keeps them and fills the
  // hits' slots.
  void decode_cells(const ScanColumnCache& cache, size_t key, size_t b,
                    const arrow::RecordBatch& batch, uint64_t first, size_t p,
                    const std::vector<Hit>& hits) {
    const arrow::FixedSizeBinaryArray& ids = id_column(batch);
    const auto rows = static_cast<uint64_t>(batch.num_rows());
    if (pages_road() && decode_hit_pages(ids, first, rows, p, hits)) return;
    std::vector<core::TaggedCell> cells(rows);
    std::deque<core::Value> others;
    // What the cells view: the payloads and the decoded pages.
    std::vector<Bytes> payloads;
    PageHolders holders;
    const auto& index = index_[p];
    auto it = std::lower_bound(index.begin(), index.end(), first,
                               [](const sst::pages::NodePropertyPageIndexEntry& e, uint64_t o) {
                                 return e.last_ordinal < o;
                               });
    for (; it != index.end() && it->first_ordinal < first + rows; ++it) {
      visit_page(*it, payloads, holders, [&](const sst::pages::NodePropertyPageCells::Cell& cell) {
        if (cell.ordinal < first || cell.ordinal - first >= rows) return false;
        const auto row = static_cast<int64_t>(cell.ordinal - first);
        if (std::memcmp(ids.GetValue(row), cell.node_id.data(), cell.node_id.size()) != 0) {
          throw RowGroupsDeclined{};
        }
        if (!cell.valued) return false;
        core::TaggedCell& decoded = cells[static_cast<size_t>(row)];
        sst::pages::decode_node_property_cell_into(cell.value, pages_->limits(), decoded, others);
        return decoded.tag == core::TaggedCell::Tag::Text;
      });
    }
    core::ColumnCells column;
    column.kind = core::ColumnCells::Kind::Tagged;
    column.tagged = cells.data();
    for (const Hit& hit : hits) out_.columns[p][hit.slot] = gathered_value(column, hit.row);
    cache.keep_cells(key, b, properties_[p], cells);
  }

  // The hits' cells of property `p` from only the pages holding their rows, when those are at
  // most half of the pages overlapping the batch (rows from ordinal `first`); nothing is kept,
  // so a later scan of the batch decodes it whole. False (nothing read) otherwise.
  bool decode_hit_pages(const arrow::FixedSizeBinaryArray& ids, uint64_t first, uint64_t rows,
                        size_t p, const std::vector<Hit>& hits) {
    using Entry = sst::pages::NodePropertyPageIndexEntry;
    const std::vector<Entry>& index = index_[p];
    const auto begin =
        std::lower_bound(index.begin(), index.end(), first,
                         [](const Entry& e, uint64_t o) { return e.last_ordinal < o; });
    auto end = begin;
    while (end != index.end() && end->first_ordinal < first + rows) ++end;
    // The hits ascend by row, so the pages holding them ascend too.
    std::vector<Entry> holding;
    auto page = begin;
    for (const Hit& hit : hits) {
      const uint64_t ordinal = first + static_cast<uint64_t>(hit.row);
      while (page != end && page->last_ordinal < ordinal) ++page;
      if (page == end) break;
      if (page->first_ordinal > ordinal) continue;  // no cell: the node lacks the property
      if (holding.empty() || holding.back().page_ordinal != page->page_ordinal) {
        holding.push_back(*page);
      }
    }
    if (holding.size() * 2 > static_cast<size_t>(end - begin)) return false;
    std::vector<core::TaggedCell> cells(hits.size());
    std::deque<core::Value> others;
    std::vector<Bytes> payloads;
    PageHolders holders;
    for (const Entry& entry : holding) {
      visit_page(
          entry, payloads, holders, [&](const sst::pages::NodePropertyPageCells::Cell& cell) {
            if (cell.ordinal < first || cell.ordinal - first >= rows) return false;
            const auto row = static_cast<int64_t>(cell.ordinal - first);
            const auto hit = std::lower_bound(hits.begin(), hits.end(), row,
                                              [](const Hit& h, int64_t r) { return h.row < r; });
            if (hit == hits.end() || hit->row != row) return false;
            if (std::memcmp(ids.GetValue(row), cell.node_id.data(), cell.node_id.size()) != 0) {
              throw RowGroupsDeclined{};
            }
            if (!cell.valued) return false;
            core::TaggedCell& decoded = cells[static_cast<size_t>(hit - hits.begin())];
            sst::pages::decode_node_property_cell_into(cell.value, pages_->limits(), decoded,
                                                       others);
            return decoded.tag == core::TaggedCell::Tag::Text;
          });
    }
    core::ColumnCells column;
    column.kind = core::ColumnCells::Kind::Tagged;
    column.tagged = cells.data();
    for (size_t k = 0; k < hits.size(); ++k) {
      out_.columns[p][hits[k].slot] = gathered_value(column, static_cast<int64_t>(k));
    }
    core::profile::record(kGatherPagesEvent, 0);
    return true;
  }

  const bool kept_only_;
  const bool seek_ = gather_row_seek_road();
  bool read_any_ = false;  // a row group was read (kept_only_: one a scan kept)

  const SnapshotState& snapshot_;
  const catalog::SstDescriptor& sst_;
  const std::optional<std::string>& label_;
  std::span<const core::NodeId> ids_;
  const std::vector<std::string>& properties_;
  GatherLabelSets& sets_;
  GatheredNodeColumns& out_;
  std::vector<uint8_t>& settled_;
  std::shared_ptr<const sst::pages::NodePropertyPages> pages_;
  std::vector<std::vector<sst::pages::NodePropertyPageIndexEntry>> index_;  // per property
  std::optional<NodeTableInput> table_;
  sst::nodes::ReadPlan plan_;
  std::unordered_map<std::string, LabelSet> label_memo_;  // by the row's stored label ids
  std::vector<uint32_t> label_scratch_;
  std::vector<uint32_t> last_label_ids_;  // the label ids last placed, and their set
  const LabelSet* last_set_ = nullptr;    // (the memo's entries stay where they are)
};

// Of one table the row-group road gathers (kRowGroupGatherMinimum ids at least) at least one id
// per this many of its rows: sparser ids are looked up, which reads a few pages of the table's
// node-record index per id instead of whole batches' fixed columns and cells. On a 200,000-node
// table, 300 ids took about 390 ms cold from the row groups against 190 ms looked up (both 3 ms
// warm); 1,200 ids about 330 ms against 300 ms.
constexpr uint64_t kRowsPerGatheredId = 128;

// The whole query's demand sends a batch to a table's row groups only when the batch alone asks
// at least one id per kRowsPerGatheredId * this many of its rows. A Post table of 1M rows met by
// 674 batches of under 256 ids each took 6.8 s cold / 5.4 s warm from the row groups against
// 5.5 / 3.8 s looked up; 8 batches of 5.7-7.7k ids of it took half the time of their lookups.
constexpr uint64_t kDemandedBatchSparseness = 8;

// The ids the whole query asks of one table, of `batch` ids of the `ids` this gather asks: those
// its earlier batches and this one asked, or those it foretells at the table's share of the ids
// asked so far, whichever are more.
uint64_t demanded_of_table(const GatherDemand& demand, const std::string& path, uint64_t batch,
                           uint64_t ids) {
  const auto before = demand.asked_of.find(path);
  const uint64_t asked = (before != demand.asked_of.end() ? before->second : 0) + batch;
  const uint64_t all = demand.asked + ids;
  if (demand.foretold <= all || all == 0) return asked;
  const double share = static_cast<double>(asked) / static_cast<double>(all);
  return std::max(asked, static_cast<uint64_t>(static_cast<double>(demand.foretold) * share));
}

// The row-group road over every node table: the ids the memtable view (staged writes included)
// holds, and those of tables whose key ranges overlap another's or that hold the asked ids too
// sparsely (unless the table's first batch is kept), are left to the lookups (not marked in
// `settled`), as are the ids of a table whose gather declines. The sparseness is the query's
// with `demand`, the batch's without; `few`: the batch alone is too small for this road (only
// a demand brings it here).
void gather_by_row_groups(const SnapshotState& snapshot, const std::optional<std::string>& label,
                          std::span<const core::NodeId> ids,
                          const std::vector<std::string>& properties, GatherLabelSets& sets,
                          GatheredNodeColumns& out, std::vector<uint8_t>& settled,
                          GatherDemand* demand, bool few) {
  const catalog::Manifest& m = snapshot.manifest();
  std::vector<size_t> tables;
  for (const size_t position : node_table_positions(m)) {
    if (m.ssts[position].row_count != 0) tables.push_back(position);
  }
  std::vector<uint8_t> overlaid(ids.size(), 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (snapshot.memtable_node_entry(ids[i])) overlaid[i] = 1;
  }
  bool answered = false;
  for (const size_t position : tables) {
    const catalog::SstDescriptor& sst = m.ssts[position];
    if (sst.max_key < sst.min_key) continue;
    const bool overlaps = std::any_of(tables.begin(), tables.end(), [&](size_t other) {
      const catalog::SstDescriptor& o = m.ssts[other];
      return other != position && !(o.max_key < sst.min_key) && !(sst.max_key < o.min_key);
    });
    if (overlaps) continue;
    const auto low = std::lower_bound(
        ids.begin(), ids.end(), sst.min_key,
        [](const core::NodeId& id, const catalog::SstKey& key) { return id.bytes < key; });
    const auto high = std::upper_bound(
        low, ids.end(), sst.max_key,
        [](const catalog::SstKey& key, const core::NodeId& id) { return key < id.bytes; });
    std::vector<size_t> slots;
    for (auto it = low; it != high; ++it) {
      const auto slot = static_cast<size_t>(it - ids.begin());
      if (overlaid[slot] == 0) slots.push_back(slot);
    }
    if (slots.empty()) continue;
    // Sparse ids take the row groups too once a scan or an earlier gather kept the table's first
    // batch's fixed columns (many gathers of one query meet the same batches).
    const ScanColumnCache cache(snapshot.storage_caches().get(), snapshot.object_key(sst.path));
    bool sparse = slots.size() * kRowsPerGatheredId < sst.row_count &&
                  cache.fixed(kSequenceGroup) == nullptr && cache.fixed(0) == nullptr;
    // The batch alone looks all its ids up when too few, and when sparse those of the row groups
    // no scan kept.
    const bool sparse_batch = sparse;
    // Ids sparse in this batch that the whole query asks densely of the table: its first batch
    // reads (and keeps) the row groups the later ones then find kept. Only a batch at most
    // kDemandedBatchSparseness times sparser than the batch rule's share: sparser ids lie one to
    // a page, whose cells the batch decodes afresh (nothing kept) where their lookups meet the
    // pages earlier batches decoded, so hundreds of such batches cost more than they save.
    if (demand != nullptr) {
      const bool dense_enough =
          slots.size() * kRowsPerGatheredId * kDemandedBatchSparseness >= sst.row_count &&
          demanded_of_table(*demand, sst.path, slots.size(), ids.size()) * kRowsPerGatheredId >=
              sst.row_count;
      demand->asked_of[sst.path] += slots.size();
      if (few && !dense_enough) continue;
      if (sparse && dense_enough) sparse = false;
    }
    if (sparse && !pages_road()) continue;
    const bool read =
        TableRowGroupGather(snapshot, sst, label, ids, properties, sets, out, settled, sparse)
            .run(slots);
    if (read && (few || (sparse_batch && !sparse))) core::profile::record(kGatherDemandEvent, 0);
    answered = read || answered;
  }
  if (demand != nullptr) demand->asked += ids.size();
  if (answered) core::profile::record("Gather.row_groups", 0);
}

}  // namespace

bool gather_node_columns(const SnapshotState& snapshot, const std::optional<std::string>& label,
                         std::span<const core::NodeId> ids,
                         const std::vector<std::string>& properties, uint64_t scan_minimum,
                         GatheredNodeColumns& out, GatherDemand* demand) {
  for (size_t i = 1; i < ids.size(); ++i) {
    if (!(ids[i - 1] < ids[i])) return false;
  }
  reset_gathered(out, ids.size(), properties.size());
  if (ids.empty()) return true;
  std::optional<GatherLabelSets> sets(std::in_place, out);
  if ((label || every_label_road()) && ids.size() >= scan_minimum &&
      ids.size() * 8 >= LabelScanReader(snapshot).count(label)) {
    const bool scanned = label ? gather_by_scan(snapshot, *label, ids, properties, *sets, out)
                               : gather_by_every_label(snapshot, ids, properties, *sets, out);
    if (scanned) {
      out.scanned = true;
      return true;
    }
    core::profile::record("Gather.scan_declined", 0);
    reset_gathered(out, ids.size(), properties.size());
    sets.emplace(out);
  }
  std::vector<uint8_t> settled(ids.size(), 0);
  // A small batch of a query that asks many ids in all meets the row groups its earlier batches
  // kept.
  const bool few = ids.size() < kRowGroupGatherMinimum;
  if (row_group_road() &&
      (!few || (demand != nullptr && std::max(demand->foretold, demand->asked + ids.size()) >=
                                         kRowGroupGatherMinimum))) {
    gather_by_row_groups(snapshot, label, ids, properties, *sets, out, settled, demand, few);
  }
  gather_by_lookup(snapshot, label, ids, properties, *sets, out, &settled);
  return true;
}

}  // namespace zelkra::storage
