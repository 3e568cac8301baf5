/*
 * Reads a Parquet node table through Arrow record batches, yielding a cheap key for the row under
 * the cursor and building the full version only on request. open() checks the schema and resolves
 * the property columns before a row is read. activate() and advance() both end in next_row(),
 * which loads batches, checks the id order and sets current_. materialize() reads the same batch
 * and row held in State without moving them, so it has to run before the next advance().
 */
#include "zelkra/storage/compaction/node_merge_cursor.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/storage/compaction/compaction_input.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_columns.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/nodes/read/node_sst_object.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;
namespace nodes = sst::nodes;

// How often a cursor lets go of the pages of its input it has read through.
constexpr uint64_t kReleaseEveryBatches = 512;

// The typed views of the fixed columns of one held batch, bound by name.
struct BatchColumns {
  // Owns the arrays that the raw pointers below refer to, so they are valid only as long as this
  // batch is held.
  std::shared_ptr<arrow::RecordBatch> batch;
  const arrow::FixedSizeBinaryArray* node_id = nullptr;
  const arrow::BooleanArray* tombstone = nullptr;
  const arrow::UInt64Array* lsn = nullptr;
  const arrow::StringArray* overflow = nullptr;
  const arrow::UInt64Array* schema_version = nullptr;
  const arrow::ListArray* labels = nullptr;  // absent or of another type: no labels
};

// The type id is compared before the static_cast, which checks nothing itself. The returned
// pointer outlives the local shared_ptr because the batch keeps its column.
template <class ArrayType>
const ArrayType* bound_column(const arrow::RecordBatch& batch, std::string_view name,
                              arrow::Type::type id) {
  const std::shared_ptr<arrow::Array> column = batch.GetColumnByName(std::string(name));
  if (column == nullptr || column->type_id() != id) {
    throw StorageError::invariant(fmt::format("{} column missing", name));
  }
  return static_cast<const ArrayType*>(column.get());
}

BatchColumns bind_columns(std::shared_ptr<arrow::RecordBatch> batch) {
  BatchColumns c;
  c.node_id = bound_column<arrow::FixedSizeBinaryArray>(*batch, nodes::kNodeIdColumn,
                                                        arrow::Type::FIXED_SIZE_BINARY);
  c.tombstone =
      bound_column<arrow::BooleanArray>(*batch, nodes::kTombstoneColumn, arrow::Type::BOOL);
  c.lsn = bound_column<arrow::UInt64Array>(*batch, nodes::kLsnColumn, arrow::Type::UINT64);
  c.overflow =
      bound_column<arrow::StringArray>(*batch, nodes::kOverflowJsonColumn, arrow::Type::STRING);
  c.schema_version =
      bound_column<arrow::UInt64Array>(*batch, nodes::kSchemaVersionColumn, arrow::Type::UINT64);
  const std::shared_ptr<arrow::Array> labels =
      batch->GetColumnByName(std::string(nodes::kLabelsColumn));
  // The element type is tested as well as the list type, because materialize() casts the list's
  // values to UInt32Array unchecked.
  if (labels != nullptr && labels->type_id() == arrow::Type::LIST) {
    const auto* list = static_cast<const arrow::ListArray*>(labels.get());
    if (list->value_type()->id() == arrow::Type::UINT32) c.labels = list;
  }
  // Moved only after the lookups above, which dereference it. Moving the shared_ptr leaves the
  // batch where it is, so the bound pointers stay good.
  c.batch = std::move(batch);
  return c;
}

NodeMergeKey row_key(const BatchColumns& c, int64_t row) {
  // bound_column() proves only that the column is fixed-size binary, not how wide it is; the
  // memcpy below reads kNodeIdBytes from the row and needs this check first.
  if (c.node_id->byte_width() != nodes::kNodeIdBytes) {
    throw StorageError::invariant("node_id row length != 16");
  }
  NodeMergeKey key;
  std::memcpy(key.id.bytes.data(), c.node_id->GetValue(row), nodes::kNodeIdBytes);
  key.lsn = c.lsn->Value(row);
  return key;
}

}  // namespace

// Members are destroyed in reverse order: the held batch and the batch reader go before the file
// reader that made them, and the bytes go last.
struct NodeMergeCursor::State {
  Bytes bytes;  // keeps the mapped object alive while the reader reads it
  std::vector<catalog::PropertyDef> declared;
  std::vector<int> property_columns;  // per declared property: its column in the file, or -1
  std::unique_ptr<parquet::arrow::FileReader> parquet;
  std::shared_ptr<arrow::RecordBatchReader> reader;
  std::optional<BatchColumns> batch;
  int64_t row = 0;
  uint64_t batches_read = 0;
};

// Defaulted here rather than in the header because unique_ptr needs the complete State to destroy
// it.
NodeMergeCursor::~NodeMergeCursor() = default;
NodeMergeCursor::NodeMergeCursor(NodeMergeCursor&&) noexcept = default;
NodeMergeCursor& NodeMergeCursor::operator=(NodeMergeCursor&&) noexcept = default;

NodeMergeCursor NodeMergeCursor::open(std::span<const catalog::PropertyDef> declared,
                                      NodeMergeSource source) {
  auto state = std::make_unique<State>();
  state->bytes = std::move(source.bytes);
  state->declared.assign(declared.begin(), declared.end());
  auto file = std::make_shared<arrow::io::BufferReader>(state->bytes);

  parquet::arrow::FileReaderBuilder builder;
  nodes::check_arrow(builder.Open(std::move(file), nodes::node_sst_reader_properties()),
                     "parquet open: ");
  const std::shared_ptr<parquet::FileMetaData> metadata = builder.raw_reader()->metadata();
  const int64_t rows = std::max<int64_t>(metadata->num_rows(), 0);
  parquet::ArrowReaderProperties properties;
  // The batch size is the row count clamped to 1..kNodeMergeBatchRows: 1000 rows give 64, 10 rows
  // give 10, and an empty table gives 1.
  properties.set_batch_size(std::max<int64_t>(std::min(kNodeMergeBatchRows, rows), 1));
  builder.properties(properties);
  state->parquet = nodes::check_arrow(builder.Build(), "parquet build: ");

  std::shared_ptr<arrow::Schema> schema;
  nodes::check_arrow(state->parquet->GetSchema(&schema), "parquet open: ");
  nodes::check_node_sst_columns(*schema, declared, source.path);
  for (const catalog::PropertyDef& property : declared) {
    state->property_columns.push_back(
        schema->GetFieldIndex(nodes::property_column_name(property.name)));
  }
  state->reader = nodes::check_arrow(state->parquet->GetRecordBatchReader(), "parquet build: ");

  NodeMergeCursor cursor;
  cursor.state_ = std::move(state);
  cursor.min_key_ = source.min_key;
  cursor.path_ = std::move(source.path);
  cursor.rows_ = static_cast<uint64_t>(rows);
  return cursor;
}

void NodeMergeCursor::activate() {
  // The flag is set before the read, so if next_row() throws, a later activate() does not try
  // again.
  if (activated_) return;
  activated_ = true;
  next_row();
}

void NodeMergeCursor::advance() {
  if (!activated_) throw StorageError::invariant("node merge cursor advanced before activation");
  ++state_->row;
  next_row();
}

void NodeMergeCursor::next_row() {
  State& s = *state_;
  // Loops until a row is found or the reader ends. With 64 rows held and row at 64, the batch is
  // dropped, row returns to 0 and the next batch is read before its first key is taken.
  for (;;) {
    if (s.batch) {
      if (s.row < s.batch->batch->num_rows()) {
        NodeMergeKey key = row_key(*s.batch, s.row);
        // previous_id_ outlives the batch, so the first row of a batch is compared with the last
        // row of the one before; an equal id fails too. The merge holds one key per input in its
        // heap and relies on this order.
        if (previous_id_ && !(*previous_id_ < key.id)) {
          throw StorageError::corrupted(
              path_, fmt::format("node SST ids are not strictly ascending: {} follows {}",
                                 key.id.to_string(), previous_id_->to_string()));
        }
        previous_id_ = key.id;
        current_ = key;
        return;
      }
      s.batch.reset();
      s.row = 0;
    }
    std::shared_ptr<arrow::RecordBatch> batch;
    nodes::check_page_read(s.reader->ReadNext(&batch), "parquet read: ", path_);
    if (batch == nullptr) {
      current_.reset();
      return;
    }
    if (batch->num_rows() == 0) continue;
    // At 64 rows a batch, this runs once per 32768 rows at most; empty batches are not counted.
    if (++s.batches_read % kReleaseEveryBatches == 0) release_input_pages(s.bytes);
    s.batch = bind_columns(std::move(batch));
  }
}

MaterializedNodeRow NodeMergeCursor::materialize() const {
  const State& s = *state_;
  if (!s.batch || s.row >= s.batch->batch->num_rows()) {
    throw StorageError::invariant("node merge cursor materialised past its end");
  }
  const BatchColumns& c = *s.batch;
  const NodeMergeKey key = row_key(c, s.row);
  MaterializedNodeRow out;
  out.node_id = key.id;
  out.lsn = key.lsn;
  if (c.tombstone->Value(s.row)) return out;

  core::NodeWriteRecord record;
  for (size_t i = 0; i < s.declared.size(); ++i) {
    const int column = s.property_columns[i];
    if (column < 0) continue;  // declared after the table was written
    std::optional<core::Value> value =
        nodes::column_value_at(*c.batch->column(column), s.row, s.declared[i].data_type);
    // A property without a value is left out of the record, so the overflow JSON below can still
    // supply it.
    if (value) record.properties.insert_or_assign(s.declared[i].name, std::move(*value));
  }
  if (!c.overflow->IsNull(s.row)) {
    for (auto& [name, value] : core::value_json::properties_from_json(c.overflow->GetView(s.row))) {
      // Overflow entries are applied after the columns and replace them: a column value of 30 and
      // an overflow value of 31 under one name give 31.
      record.properties.insert_or_assign(name, std::move(value));
    }
  }
  record.schema_version = c.schema_version->Value(s.row);
  if (c.labels != nullptr && !c.labels->IsNull(s.row)) {
    const auto& items = static_cast<const arrow::UInt32Array&>(*c.labels->values());
    // The values of all rows in the batch lie in one child array, and the offsets pick out this
    // row's share. With offset 2 and length 3, items 2, 3 and 4 are read.
    const int64_t begin = c.labels->value_offset(s.row);
    const int64_t end = begin + c.labels->value_length(s.row);
    for (int64_t i = begin; i < end; ++i) {
      if (!items.IsNull(i)) record.labels.push_back(items.Value(i));
    }
  }
  // Serialised from the combined record, before the next line moves that record away.
  out.payload = SharedBytes::copy_of(core::NodeWriteRecord::to_json(record));
  out.record = std::move(record);
  return out;
}

}  // namespace zelkra::storage::compaction
