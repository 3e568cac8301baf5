#include "zelkra/storage/sst/pages/node_property_projection.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"

namespace zelkra::storage::sst::pages {

using core::StorageError;

namespace {

template <class ArrayType>
const ArrayType* column(const arrow::RecordBatch& batch, const char* name, const char* missing) {
  const auto array = batch.GetColumnByName(name);
  const auto* typed = array ? dynamic_cast<const ArrayType*>(array.get()) : nullptr;
  if (typed == nullptr) throw StorageError::invariant(missing);
  return typed;
}

}  // namespace

std::vector<core::NodeId> batch_node_ids(const arrow::RecordBatch& batch, int64_t start,
                                         int64_t end) {
  std::vector<core::NodeId> ids;
  if (start >= end) return ids;
  const auto* col = column<arrow::FixedSizeBinaryArray>(batch, "node_id", "node_id column missing");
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
  column<arrow::FixedSizeBinaryArray>(batch, "node_id", "node_id column missing");
  const auto* tombstone =
      column<arrow::BooleanArray>(batch, "tombstone", "tombstone column missing");
  const auto* lsn = column<arrow::UInt64Array>(batch, "lsn", "lsn column missing");
  const auto* schema_version =
      column<arrow::UInt64Array>(batch, "__schema_version", "__schema_version column missing");
  const std::vector<core::NodeId> ids = batch_node_ids(batch, 0, batch.num_rows());
  pages.check_projection(ids.size(), names);
  NodePropertyRows found;
  try {
    found = pages.read_rows(ids, names);
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return std::nullopt;  // the pages cannot serve this batch; the table's rows will
  }
  if (found.nodes.size() != ids.size()) return std::nullopt;
  ProjectedRows out;
  out.stats = found.stats;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto expected = core::checked_add(first_ordinal, i);
    if (!expected) throw StorageError::invariant("node property ordinal exceeds u64");
    ProjectedNode& node = found.nodes[i];
    if (node.node_id != ids[i] || (node.ordinal && *node.ordinal != *expected)) {
      return std::nullopt;
    }
    const int64_t row = static_cast<int64_t>(i);
    ProjectedNodeRow result{ids[i], lsn->Value(row), std::nullopt};
    if (!(tombstone->IsValid(row) && tombstone->Value(row))) {
      NodeRecord record;
      record.id = ids[i];
      for (auto& [name, slot] : node.slots) {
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

}  // namespace zelkra::storage::sst::pages
