/*
 * Joins the rows of a node table's record batches with property values held apart in property
 * pages. `decode_projection` serves one batch on its own by looking its ids up in the pages;
 * `SequentialProjection` keeps one cursor per property across batches and merges cells with rows
 * by ordinal. In both, the batch supplies lsn, tombstone, schema version and labels. Disagreement
 * over an id or ordinal, or an error that `is_shortcut_fallback` accepts, gives nullopt, while
 * other errors reach the caller. The sequential reader must be handed every batch from the table's
 * first row on, because it counts ordinals itself from 0.
 */
#include "zelkra/storage/sst/pages/node_property_projection.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"

namespace zelkra::storage::sst::pages {

using core::StorageError;

namespace {

// An absent column and one of another Arrow type fail alike, with the `missing` text. The pointer
// is borrowed from the batch, so it must not outlive it.
template <class ArrayType>
const ArrayType* column(const arrow::RecordBatch& batch, const char* name, const char* missing) {
  const auto array = batch.GetColumnByName(name);
  const auto* typed = array ? dynamic_cast<const ArrayType*>(array.get()) : nullptr;
  if (typed == nullptr) throw StorageError::invariant(missing);
  return typed;
}

// The row columns a projected batch keeps beside the pages' properties, checked present.
struct RowColumns {
  // Members initialise in declaration order, so when several columns are missing the error names
  // node_id first, then tombstone, lsn and __schema_version.
  explicit RowColumns(const arrow::RecordBatch& batch)
      : node_id(column<arrow::FixedSizeBinaryArray>(batch, "node_id", "node_id column missing")),
        tombstone(column<arrow::BooleanArray>(batch, "tombstone", "tombstone column missing")),
        lsn(column<arrow::UInt64Array>(batch, "lsn", "lsn column missing")),
        schema_version(column<arrow::UInt64Array>(batch, "__schema_version",
                                                  "__schema_version column missing")) {}
  const arrow::FixedSizeBinaryArray* node_id;
  const arrow::BooleanArray* tombstone;
  const arrow::UInt64Array* lsn;
  const arrow::UInt64Array* schema_version;
};

}  // namespace

std::vector<core::NodeId> batch_node_ids(const arrow::RecordBatch& batch, int64_t start,
                                         int64_t end) {
  std::vector<core::NodeId> ids;
  // An empty or reversed range returns before the column is looked up, so it cannot report a
  // missing column.
  if (start >= end) return ids;
  const auto* col = column<arrow::FixedSizeBinaryArray>(batch, "node_id", "node_id column missing");
  // The copy below takes 16 bytes per row, so a narrower column would be read past its values.
  if (col->byte_width() != 16) throw StorageError::invariant("node_id row length != 16");
  for (int64_t i = start; i < end; ++i) {
    core::NodeId id;
    std::memcpy(id.bytes.data(), col->GetValue(i), 16);
    ids.push_back(id);
  }
  return ids;
}

std::optional<ProjectedRows> decode_projection(const NodePropertyPages& pages,
                                               const std::vector<std::string>& names,
                                               const arrow::RecordBatch& batch,
                                               uint64_t first_ordinal,
                                               const catalog::LabelDict& labels,
                                               std::string_view fallback_label) {
  const RowColumns columns(batch);
  const auto* tombstone = columns.tombstone;
  const auto* lsn = columns.lsn;
  const auto* schema_version = columns.schema_version;
  const std::vector<core::NodeId> ids = batch_node_ids(batch, 0, batch.num_rows());
  // Stays outside the try, so that a refused request throws instead of turning into a fallback.
  pages.check_projection(ids.size(), names);
  NodePropertyRows found;
  try {
    found = pages.read_rows(ids, names);
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return std::nullopt;  // the pages cannot serve this batch; the table's rows will
  }
  // The loop indexes `found.nodes` by batch position, so the counts must agree first.
  if (found.nodes.size() != ids.size()) return std::nullopt;
  ProjectedRows out;
  out.stats = found.stats;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto expected = core::checked_add(first_ordinal, i);
    if (!expected) throw StorageError::invariant("node property ordinal exceeds u64");
    ProjectedNode& node = found.nodes[i];
    // Nodes must come back in batch order. With `first_ordinal` 100, row 3 must carry ordinal 103;
    // a node without an ordinal is accepted on its id alone.
    if (node.node_id != ids[i] || (node.ordinal && *node.ordinal != *expected)) {
      return std::nullopt;
    }
    const int64_t row = static_cast<int64_t>(i);
    ProjectedNodeRow result{ids[i], lsn->Value(row), std::nullopt};
    // A null tombstone counts as live. A tombstone row still yields its id and lsn, but no record.
    if (!(tombstone->IsValid(row) && tombstone->Value(row))) {
      NodeRecord record;
      record.id = ids[i];
      for (auto& [name, slot] : node.slots) {
        // Missing leaves the name out of the map, whereas Null stores an explicit null value, so
        // readers can tell the two apart.
        if (slot.state == ProjectionSlot::State::Missing) continue;
        record.properties.emplace(name, slot.state == ProjectionSlot::State::Null
                                            ? core::Value::null()
                                            : std::move(slot.value));
      }
      record.labels = nodes::labels_at(batch, row, labels, fallback_label);
      record.lsn = result.lsn;
      record.schema_version = schema_version->Value(row);
      result.record = std::move(record);
    }
    out.rows.push_back(std::move(result));
  }
  return out;
}

// The position in one property's cells, at three nested levels: the run of index entries fetched
// together, the page within that run, and the row within the decoded page. `run` points into
// `runs`, so `runs` must not change once reading has begun.
struct SequentialProjection::Cursor {
  const NodePropertyCatalogEntry* entry = nullptr;  // null: the pages lack the property
  std::vector<std::vector<NodePropertyPageIndexEntry>> runs;
  size_t next_run = 0;
  const std::vector<NodePropertyPageIndexEntry>* run = nullptr;  // the fetched run
  std::vector<Bytes> payloads;
  size_t next_page = 0;  // in the fetched run
  std::vector<NodePropertyRow> rows;
  size_t next_row = 0;
};

SequentialProjection::SequentialProjection(const NodePropertyPages& pages,
                                           std::vector<std::string> names)
    : pages_(pages), names_(std::move(names)) {
  // Ascending order lets `next` append each property at the end of the record's map; a repeated
  // name would open a second cursor and read the same pages twice.
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

// Defined here because destroying `cursors_` needs the complete Cursor type, which the header only
// declares.
SequentialProjection::~SequentialProjection() = default;

// Peeks without consuming: the caller steps `next_row` to take the cell, and until then gets the
// same one again. The pointer leads into `c.rows`, so it holds only until a later call replaces
// the page.
NodePropertyRow* SequentialProjection::head(Cursor& c, PageReadStats& stats) {
  // A loop rather than a single test, so that a page decoding to no rows is passed over.
  while (c.next_row >= c.rows.size()) {
    c.rows.clear();
    c.next_row = 0;
    if (c.run == nullptr || c.next_page >= c.payloads.size()) {
      if (c.next_run >= c.runs.size()) return nullptr;
      c.run = &c.runs[c.next_run++];
      c.payloads = pages_.fetch_payload(*c.run);
      c.next_page = 0;
    }
    const NodePropertyPageIndexEntry& page = (*c.run)[c.next_page];
    // Gives up the cursor's hold on the payload once it is decoded. `page` is taken above, before
    // `next_page` moves, so entry and payload belong together.
    const Bytes payload = std::move(c.payloads[c.next_page++]);
    ++stats.pages;
    auto sum = core::checked_add(stats.page_bytes, page.stored_length);
    if (!sum) throw StorageError::invariant("node property probe bytes exceed u64");
    stats.page_bytes = *sum;
    const std::string_view bytes =
        payload ? std::string_view(reinterpret_cast<const char*>(payload->data()),
                                   static_cast<size_t>(payload->size()))
                : std::string_view();
    c.rows = pages_.decode_page(page, bytes, nullptr);
  }
  return &c.rows[c.next_row];
}

std::optional<ProjectedRows> SequentialProjection::next(const arrow::RecordBatch& batch,
                                                        const catalog::LabelDict& labels,
                                                        std::string_view fallback_label) {
  const RowColumns columns(batch);
  const auto* tombstone = columns.tombstone;
  const auto* lsn = columns.lsn;
  const auto* schema_version = columns.schema_version;
  const std::vector<core::NodeId> ids = batch_node_ids(batch, 0, batch.num_rows());
  pages_.check_projection(ids.size(), names_);
  // The range counters are running totals of `pages_`; the differences taken at the end give this
  // call's share.
  const uint64_t reads0 = pages_.range_reads(), bytes0 = pages_.range_bytes();
  ProjectedRows out;
  out.rows.reserve(ids.size());
  try {
    // Opening waits for the first batch and sits inside the try, so a fallback error from a page
    // index declines the batch just as a bad page does.
    if (!opened_) {
      cursors_.resize(names_.size());
      for (size_t k = 0; k < names_.size(); ++k) {
        cursors_[k].entry = pages_.find(names_[k]);
        if (cursors_[k].entry != nullptr) {
          cursors_[k].runs = pages_.batch_runs(pages_.page_index_range(*cursors_[k].entry));
        }
      }
      opened_ = true;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto ordinal = core::checked_add(next_ordinal_, i);
      if (!ordinal) throw StorageError::invariant("node property ordinal exceeds u64");
      const int64_t row = static_cast<int64_t>(i);
      const bool live = !(tombstone->IsValid(row) && tombstone->Value(row));
      NodeRecord record;
      for (size_t k = 0; k < names_.size(); ++k) {
        Cursor& c = cursors_[k];
        if (c.entry == nullptr) continue;
        NodePropertyRow* cell = head(c, out.stats);
        // A cell ahead of the row stays at the head for a later row. With `next_ordinal_` 1000 and
        // i = 2 the row is 1002: a cell at 1005 waits, one at 1002 is taken, and one at 1001
        // declines the batch.
        if (cell == nullptr || cell->ordinal > *ordinal) continue;  // Missing for this row
        // A cell before this row's ordinal, or of another node, does not describe this table.
        if (cell->ordinal < *ordinal || cell->node_id != ids[i].bytes) return std::nullopt;
        if (live) {
          record.properties.emplace_hint(
              record.properties.end(), names_[k],
              cell->value ? std::move(*cell->value) : core::Value::null());
        }
        // Steps past the cell for tombstone rows too; left in place, it would lie behind the next
        // row's ordinal and decline the batch.
        ++c.next_row;
      }
      ProjectedNodeRow result{ids[i], lsn->Value(row), std::nullopt};
      if (live) {
        record.id = ids[i];
        record.labels = labels_of(batch, row, labels, fallback_label);
        record.lsn = result.lsn;
        record.schema_version = schema_version->Value(row);
        result.record = std::move(record);
      }
      out.rows.push_back(std::move(result));
    }
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return std::nullopt;  // the pages cannot serve this table; its rows will
  }
  // Reached only when the whole batch was served. A declined batch leaves the cursors partway
  // through its rows, so it cannot be retried on this reader.
  next_ordinal_ += ids.size();
  out.stats.range_reads = pages_.range_reads() - reads0;
  out.stats.range_bytes = pages_.range_bytes() - bytes0;
  return out;
}

// The memo is keyed by the id list alone, so `labels` and `fallback_label` must stay the same for
// the reader's lifetime. The same ids in another order make a separate entry.
std::set<std::string> SequentialProjection::labels_of(const arrow::RecordBatch& batch, int64_t row,
                                                      const catalog::LabelDict& labels,
                                                      std::string_view fallback_label) {
  const auto column = batch.GetColumnByName(std::string(nodes::kLabelsColumn));
  const auto* list = dynamic_cast<const arrow::ListArray*>(column.get());
  const auto* values =
      list != nullptr ? dynamic_cast<const arrow::UInt32Array*>(list->values().get()) : nullptr;
  // A label column that is absent or not a list of uint32 goes to the general decoder, bypassing
  // the memo.
  if (values == nullptr) return nodes::labels_at(batch, row, labels, fallback_label);
  label_ids_.clear();
  if (!list->IsNull(row)) {
    // `value_offset` already includes the list array's own offset, so it indexes `values`
    // directly.
    for (int64_t i = list->value_offset(row); i < list->value_offset(row + 1); ++i) {
      if (!values->IsNull(i)) label_ids_.push_back(values->Value(i));
    }
  }
  for (const auto& [ids, names] : label_memo_) {
    if (ids == label_ids_) return names;
  }
  std::set<std::string> names = nodes::label_names_from_ids(label_ids_, labels, fallback_label);
  // The cap keeps the linear search above short; once 16 lists are held, further ones are resolved
  // on each row.
  if (label_memo_.size() < 16) label_memo_.emplace_back(label_ids_, names);
  return names;
}

// Looking for a leftover cell may fetch and decode another page, whose counts are dropped. A
// fallback error answers false, like a leftover cell, and before the first `next` there are no
// cursors, so the answer is true.
bool SequentialProjection::finished() {
  PageReadStats ignored;
  try {
    for (Cursor& c : cursors_) {
      if (c.entry != nullptr && head(c, ignored) != nullptr) return false;
    }
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return false;
  }
  return true;
}

}  // namespace zelkra::storage::sst::pages
