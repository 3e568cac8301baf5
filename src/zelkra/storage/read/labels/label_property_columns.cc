#include "zelkra/storage/read/labels/label_property_columns.h"

#include <arrow/api.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/object_store/shortcut_fallback.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_table_input.h"
#include "zelkra/storage/read/tables/node_table_scan.h"
#include "zelkra/storage/sst/nodes/node_sst_columns.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/pages/node_property_pages.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using RowLabelNames = std::shared_ptr<const std::vector<std::string>>;

// Thrown inside the scan when the road declines; caught at the top.
struct ColumnRoadDeclined {};

// One node entry of the memtable view: its LSN and, when live and of the label, its record.
struct MemtableVersion {
  core::NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;
};

std::vector<MemtableVersion> memtable_versions(const SnapshotState& snapshot,
                                               const std::string& label) {
  std::vector<MemtableVersion> out;
  MemtableCursor cursor = snapshot.memtable_cursor();
  while (std::optional<MemtableItem> item = cursor.next()) {
    MemtableVersion version{item->first->as_node()->id, item->second->lsn, std::nullopt};
    if (!out.empty() && !(out.back().id < version.id)) throw ColumnRoadDeclined{};
    if (!item->second->is_tombstone()) {
      NodeRecord record = snapshot.decode_memtable_node(version.id, *item->second);
      if (record.labels.contains(label)) version.record = std::move(record);
    }
    out.push_back(std::move(version));
  }
  return out;
}

// The node tables with rows in ascending key order, when their key ranges are disjoint.
std::vector<size_t> disjoint_node_tables(const SnapshotState& snapshot) {
  const catalog::Manifest& m = snapshot.manifest();
  std::vector<size_t> run;
  for (const size_t position : node_table_positions(m)) {
    if (m.ssts[position].row_count == 0) continue;
    if (m.ssts[position].min_key > m.ssts[position].max_key) throw ColumnRoadDeclined{};
    run.push_back(position);
  }
  if (run.size() >= 2) sort_sst_indices_by_id_range(m, run);
  for (size_t i = 1; i < run.size(); ++i) {
    if (m.ssts[run[i - 1]].max_key >= m.ssts[run[i]].min_key) throw ColumnRoadDeclined{};
  }
  return run;
}

// The label names of a table row, remembered for the run of rows with the same stored label
// ids (rows of one table share a few label sets, and neighbours mostly share one).
class RowLabelSets {
 public:
  RowLabelSets(const catalog::LabelDict& dict, std::string_view scope, const std::string& label)
      : dict_(dict), scope_(scope), label_(label) {}

  struct Set {
    bool scanned = false;
    RowLabelNames names;
  };

  const Set& of(const arrow::ListArray* list, const arrow::UInt32Array* values, int64_t row) {
    ids_.clear();
    if (list != nullptr && values != nullptr && !list->IsNull(row)) {
      for (int64_t i = list->value_offset(row); i < list->value_offset(row + 1); ++i) {
        if (!values->IsNull(i)) ids_.push_back(values->Value(i));
      }
    }
    if (last_ != nullptr && ids_ == last_ids_) return *last_;
    const std::string key(reinterpret_cast<const char*>(ids_.data()), ids_.size() * 4);
    auto [it, added] = memo_.try_emplace(key);
    if (added) {
      const std::set<std::string> names = sst::nodes::label_names_from_ids(ids_, dict_, scope_);
      it->second.scanned = names.contains(label_);
      it->second.names =
          std::make_shared<const std::vector<std::string>>(names.begin(), names.end());
    }
    last_ids_ = ids_;
    last_ = &it->second;
    return *last_;
  }

 private:
  const catalog::LabelDict& dict_;
  std::string_view scope_;
  const std::string& label_;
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

// The cells of one property in a table's node property pages, read page by page in row ordinal
// order.
struct PageCellCursor {
  const sst::pages::NodePropertyCatalogEntry* entry = nullptr;  // null: no cell in the table
  std::vector<std::vector<sst::pages::NodePropertyPageIndexEntry>> runs;
  size_t next_run = 0;
  std::vector<Bytes> payloads;
  size_t next_page = 0;
  std::vector<sst::pages::NodePropertyRow> rows;
  size_t next_row = 0;

  // The next cell, the following pages fetched and decoded as they are reached; null at the end.
  sst::pages::NodePropertyRow* head(const sst::pages::NodePropertyPages& pages) {
    if (entry == nullptr) return nullptr;
    while (next_row >= rows.size()) {
      rows.clear();
      next_row = 0;
      if (next_page >= payloads.size()) {
        if (next_run >= runs.size()) return nullptr;
        payloads = pages.fetch_payload(runs[next_run]);
        next_page = 0;
        ++next_run;
      }
      const sst::pages::NodePropertyPageIndexEntry& page = runs[next_run - 1][next_page];
      const Bytes payload = std::move(payloads[next_page++]);
      const std::string_view bytes =
          payload ? std::string_view(reinterpret_cast<const char*>(payload->data()),
                                     static_cast<size_t>(payload->size()))
                  : std::string_view();
      rows = pages.decode_page(page, bytes, nullptr);
    }
    return &rows[next_row];
  }
};

class ColumnScan {
 public:
  ColumnScan(const SnapshotState& snapshot, const std::string& label,
             const std::vector<std::string>& properties, bool with_identity,
             const LabelColumnVisitor& visit)
      : snapshot_(snapshot),
        label_(label),
        properties_(properties),
        identity_(with_identity),
        visit_(visit) {}

  void run() {
    memtable_ = memtable_versions(snapshot_, label_);
    const catalog::Manifest& m = snapshot_.manifest();
    for (const size_t position : disjoint_node_tables(snapshot_)) {
      const catalog::SstDescriptor& sst = m.ssts[position];
      // A table that cannot hold the label is skipped unless a memtable node lies in its range
      // (its version there might be the newer one).
      if (!sst_has_label(m, position, label_) && !memtable_within(sst)) continue;
      read_table(sst);
    }
    emit_memtable_below(nullptr);
    flush_records();
  }

 private:
  bool memtable_within(const catalog::SstDescriptor& sst) const {
    for (size_t i = next_memtable_; i < memtable_.size(); ++i) {
      if (memtable_[i].id.bytes > sst.max_key) return false;
      if (memtable_[i].id.bytes >= sst.min_key) return true;
    }
    return false;
  }

  void read_table(const catalog::SstDescriptor& sst) {
    const NodeTableInput table = open_node_table(snapshot_, sst);
    // The node property pages hold every property of the table by name, as the record road's
    // projected reads take them; where they serve, the table gives only its fixed columns.
    pages_ = all_typed(table) ? nullptr : open_pages(sst);
    if (pages_ != nullptr) {
      const sst::nodes::ReadPlan plan = sst::nodes::plan_read(
          *table.input.metadata, table.label.properties, {}, std::vector<std::string>{});
      RowLabelSets labels(snapshot_.label_dict(), sst.scope, label_);
      for_each_node_table_batch(table, plan, [&](const arrow::RecordBatch& batch) {
        core::profile::record(kPageBatchEvent, 0);
        read_batch(batch, table.label, labels);
        return true;
      });
      for (PageCellCursor& cursor : cursors_) {
        // Cells past the table's last row: the pages do not describe this table.
        if (guarded([&] { return cursor.head(*pages_) != nullptr; })) throw ColumnRoadDeclined{};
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
    RowLabelSets labels(snapshot_.label_dict(), sst.scope, label_);
    for_each_node_table_batch(table, plan, [&](const arrow::RecordBatch& batch) {
      core::profile::record(kRowBatchEvent, 0);
      read_batch(batch, table.label, labels);
      return true;
    });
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

  // The pages of `sst` with a cursor per requested property; null when they do not serve.
  std::shared_ptr<const sst::pages::NodePropertyPages> open_pages(
      const catalog::SstDescriptor& sst) {
    std::shared_ptr<const sst::pages::NodePropertyPages> pages =
        guarded([&] { return snapshot_.node_property_pages(sst); });
    if (pages == nullptr) return nullptr;
    cursors_.assign(properties_.size(), PageCellCursor{});
    guarded([&] {
      for (size_t p = 0; p < properties_.size(); ++p) {
        cursors_[p].entry = pages->find(properties_[p]);
        if (cursors_[p].entry != nullptr) {
          cursors_[p].runs = pages->batch_runs(pages->page_index_range(*cursors_[p].entry));
        }
      }
      return true;
    });
    ordinal_ = 0;
    page_values_.assign(properties_.size(), {});
    row_values_.assign(properties_.size(), core::Value());
    return pages;
  }

  // A read of the pages: damage or a vanished object declines (the record road reads the
  // table's rows instead); other errors fail the scan.
  template <class Read>
  auto guarded(Read&& read) -> decltype(read()) {
    try {
      return read();
    } catch (const StorageError& e) {
      if (!is_shortcut_fallback(e)) throw;
      throw ColumnRoadDeclined{};
    }
  }

  // The pages' cells of the row at the next ordinal into row_values_ (Null where missing).
  void read_page_cells(const core::NodeId& id) {
    guarded([&] {
      for (size_t p = 0; p < cursors_.size(); ++p) {
        row_values_[p] = core::Value();
        sst::pages::NodePropertyRow* cell = cursors_[p].head(*pages_);
        if (cell == nullptr || cell->ordinal > ordinal_) continue;
        if (cell->ordinal < ordinal_ || cell->node_id != id.bytes) throw ColumnRoadDeclined{};
        if (cell->value) row_values_[p] = std::move(*cell->value);
        ++cursors_[p].next_row;
      }
      return true;
    });
    ++ordinal_;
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
    const auto& lsns =
        batch_column<arrow::UInt64Array>(batch, sst::nodes::kLsnColumn, "lsn column missing");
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
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      core::NodeId id;
      std::memcpy(id.bytes.data(), ids.GetValue(row), id.bytes.size());
      if (have_last_id_ && !(last_id_ < id)) throw ColumnRoadDeclined{};
      last_id_ = id;
      have_last_id_ = true;
      if (pages_ != nullptr) read_page_cells(id);
      if (next_memtable_ < memtable_.size()) {
        emit_memtable_below(&id);
        if (next_memtable_ < memtable_.size() && memtable_[next_memtable_].id == id) {
          MemtableVersion& version = memtable_[next_memtable_++];
          if (lsns.Value(row) <= version.lsn) {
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
      const RowLabelSets::Set& set = label_sets.of(label_lists, label_values, row);
      if (!set.scanned) continue;
      if (overflow != nullptr && !properties_.empty() && overflow->IsValid(row)) {
        overflow_rows_ = true;
      }
      flush_records();
      picked_.push_back(row);
      if (pages_ != nullptr) {
        for (size_t p = 0; p < properties_.size(); ++p) {
          page_values_[p].push_back(std::move(row_values_[p]));
        }
      }
      if (identity_) {
        picked_ids_.push_back(id);
        picked_labels_.push_back(set.names);
      }
    }
    flush_picked();
    batch_ = nullptr;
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
      out.values = std::move(page_values_);
      page_values_.assign(properties_.size(), {});
      for (size_t p = 0; p < properties_.size(); ++p) {
        out.columns[p].kind = LabelColumnCells::Kind::Values;
        out.columns[p].decoded = &out.values[p];
      }
      for (size_t k = 0; k < picked_.size(); ++k) out.rows.push_back(static_cast<int64_t>(k));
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
      if (identity_) {
        out.ids.push_back(record.id);
        out.labels.push_back(std::make_shared<const std::vector<std::string>>(record.labels.begin(),
                                                                              record.labels.end()));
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
    if (!visit_(out)) throw ColumnRoadDeclined{};
  }

  const SnapshotState& snapshot_;
  const std::string& label_;
  const std::vector<std::string>& properties_;
  const bool identity_;
  const LabelColumnVisitor& visit_;

  static constexpr size_t kRecordsPerBatch = 4096;
  std::vector<MemtableVersion> memtable_;
  size_t next_memtable_ = 0;
  std::vector<NodeRecord> records_;  // memtable records not yet handed over
  core::NodeId last_id_;
  bool have_last_id_ = false;

  // The pages of the table being read (null: its own columns), one cursor per property, the
  // ordinal of the next row, the current row's cells and the picked rows' values.
  std::shared_ptr<const sst::pages::NodePropertyPages> pages_;
  std::vector<PageCellCursor> cursors_;
  uint64_t ordinal_ = 0;
  std::vector<core::Value> row_values_;
  std::vector<std::vector<core::Value>> page_values_;

  const arrow::RecordBatch* batch_ = nullptr;
  const catalog::LabelDef* def_ = nullptr;
  bool overflow_rows_ = false;  // a picked row holds overflow text
  bool direct_ = true;          // every requested typed column is of a direct kind
  std::vector<int64_t> picked_;
  std::vector<core::NodeId> picked_ids_;
  std::vector<RowLabelNames> picked_labels_;
};

}  // namespace

bool scan_label_property_columns(const SnapshotState& snapshot, const std::string& label,
                                 const std::vector<std::string>& properties, bool with_identity,
                                 const LabelColumnVisitor& visit) {
  try {
    ColumnScan(snapshot, label, properties, with_identity, visit).run();
    return true;
  } catch (const ColumnRoadDeclined&) {
    return false;
  }
}

}  // namespace zelkra::storage
