/*
 * Turns a stream of rows sorted by node id into one Parquet object plus a summary of it. Rows
 * collect in State until a chunk is full; the chunk then becomes an Arrow batch that is checked,
 * fed to the sketches and encoded into the spool file. Key range, counters and the Bloom filter
 * build up during the check. finish() consumes the writer: it flushes the rest, closes and seals
 * the file, and reads the column statistics back from the sealed bytes.
 */
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/util/base64.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_writer.h>
#include <parquet/properties.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/errors/core_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_columns.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/positive_count_text.h"
#include "zelkra/storage/sst/nodes/write/node_sst_spool.h"

namespace zelkra::storage::sst::nodes {

using core::StorageError;

namespace {

constexpr int64_t kDictionaryPageSizeLimit = 1 << 20;
constexpr int64_t kMaxRowsPerPage = 20000;
constexpr const char* kArrowSchemaKey = "ARROW:schema";
constexpr const char* kRootGroupName = "arrow_schema";

// "0a1b2c3d…": the first four bytes of an id, enough to find it in a log.
std::string short_id(const core::NodeId& id) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}\u2026", id.bytes[0], id.bytes[1], id.bytes[2],
                     id.bytes[3]);
}

std::shared_ptr<parquet::WriterProperties> writer_properties(const NodeSstWriterOptions& o) {
  parquet::WriterProperties::Builder b;
  // max_row_group_rows is unsigned, so a value above the int64 maximum is capped before the cast,
  // which would otherwise turn UINT64_MAX into -1. The chunk statistics enabled here are what
  // finish() reads back for property_stats.
  b.compression(parquet::Compression::ZSTD)
      ->compression_level(o.zstd_level)
      ->max_row_group_length(static_cast<int64_t>(
          std::min<uint64_t>(o.max_row_group_rows, std::numeric_limits<int64_t>::max())))
      ->data_pagesize(o.data_page_size_limit)
      ->write_batch_size(o.write_batch_size)
      ->dictionary_pagesize_limit(kDictionaryPageSizeLimit)
      ->max_rows_per_page(kMaxRowsPerPage)
      ->enable_dictionary()
      ->enable_statistics()
      ->enable_write_page_index()
      // Every page records the CRC-32 of its bytes; readers verify it (node_sst_footer.h).
      ->enable_page_checksum();
  return b.build();
}

// The Parquet file writer with the root group renamed and the Arrow schema in the footer.
std::unique_ptr<parquet::arrow::FileWriter> open_parquet_writer(
    const std::shared_ptr<arrow::Schema>& schema, std::shared_ptr<arrow::io::OutputStream> sink,
    const NodeSstWriterOptions& options) {
  constexpr std::string_view kInit = "parquet writer init: ";
  if (options.max_row_group_rows == 0) {
    throw StorageError::invariant("parquet writer init: max_row_group_rows must be positive");
  }
  const auto properties = writer_properties(options);
  // List items keep the name "item" in the Parquet schema too, so readers see the declared
  // child fields whether or not they apply the stored Arrow schema.
  // Columns are encoded side by side when the options say so; each column chunk is buffered
  // and the row group written in column order, so the bytes are the same either way.
  const auto arrow_properties = parquet::ArrowWriterProperties::Builder()
                                    .store_schema()
                                    ->disable_compliant_nested_types()
                                    ->set_use_threads(options.parallel_columns)
                                    ->build();
  // A schema node's name is fixed once made, so the converted root is replaced by a new group that
  // shares its field nodes.
  std::shared_ptr<parquet::SchemaDescriptor> descriptor;
  check_arrow(
      parquet::arrow::ToParquetSchema(schema.get(), *properties, *arrow_properties, &descriptor),
      kInit);
  const auto& root = *descriptor->group_node();
  parquet::schema::NodeVector fields;
  for (int i = 0; i < root.field_count(); ++i) fields.push_back(root.field(i));
  auto renamed = std::static_pointer_cast<parquet::schema::GroupNode>(
      parquet::schema::GroupNode::Make(kRootGroupName, parquet::Repetition::REQUIRED, fields));

  // The file is opened through ParquetFileWriter, so the Arrow schema is put into the footer by
  // hand: serialized as IPC and base64-encoded, the form Arrow readers expect.
  const auto serialized = check_arrow(arrow::ipc::SerializeSchema(*schema), kInit);
  const auto metadata = arrow::key_value_metadata(
      {kArrowSchemaKey}, {arrow::util::base64_encode(serialized->ToString())});

  std::unique_ptr<parquet::ParquetFileWriter> file;
  try {
    // Open reports failure by exception while the Arrow calls around it return a Status, so it is
    // translated here under the same message prefix.
    file = parquet::ParquetFileWriter::Open(std::move(sink), renamed, properties, metadata);
  } catch (const parquet::ParquetException& error) {
    throw StorageError::invariant(std::string(kInit) + error.what());
  }
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  check_arrow(parquet::arrow::FileWriter::Make(arrow::default_memory_pool(), std::move(file),
                                               schema, arrow_properties, &writer),
              kInit);
  return writer;
}

}  // namespace

uint64_t row_group_rows_from_env() {
  const char* text = std::getenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS");
  // An unset variable and a text that parse_positive_u64 turns down both give the default, so a
  // bad setting does not stop a write.
  if (text == nullptr) return kDefaultRowGroupRows;
  return parse_positive_u64(text).value_or(kDefaultRowGroupRows);
}

NodeSstWriterOptions NodeSstWriterOptions::for_table(uint64_t expected_keys) {
  NodeSstWriterOptions options;
  options.max_row_group_rows = row_group_rows_from_env();
  options.expected_keys = expected_keys;
  return options;
}

struct NodeSstWriter::State {
  // A chunk of 0 is treated as 1, which writes each row as soon as it is pushed.
  State(catalog::LabelDef label_def, const NodeSstWriterOptions& options, uint64_t chunk)
      : label(std::move(label_def)),
        schema(node_sst_schema(label.properties)),
        spool(NodeSstSpool::create()),
        sink(spool.output_stream()),
        parquet(open_parquet_writer(schema, sink, options)),
        chunk_rows(chunk == 0 ? 1 : chunk),
        bloom(options.expected_keys, options.bloom_bits_per_key) {
    for (const auto& property : label.properties) {
      if (HllSketch::sketches(property.data_type.kind)) {
        sketches.emplace(property_column_name(property.name), HllSketch(kNodeSstHllPrecision));
      }
    }
    // The cap of 65536 rows keeps a huge chunk size from reserving memory up front; pending still
    // grows beyond it.
    pending.reserve(std::min<uint64_t>(chunk_rows, 1 << 16));
  }

  void check_rows(const arrow::RecordBatch& batch);

  // Declaration order matters, since members are initialized in it: schema reads label, sink comes
  // from spool, and parquet takes schema and sink. Destruction runs the other way, so the Parquet
  // writer goes before the stream and file it writes to.
  catalog::LabelDef label;
  std::shared_ptr<arrow::Schema> schema;
  NodeSstSpool spool;
  std::shared_ptr<arrow::io::OutputStream> sink;
  std::unique_ptr<parquet::arrow::FileWriter> parquet;
  uint64_t chunk_rows;
  std::vector<NodeSstRow> pending;
  std::map<std::string, HllSketch> sketches;
  BloomFilter bloom;
  uint64_t row_count = 0;
  uint64_t tombstone_count = 0;
  // Minima start at the largest value and maxima at 0, so the first row settles both; a table
  // without rows keeps min above max.
  uint64_t lsn_min = UINT64_MAX;
  uint64_t lsn_max = 0;
  uint64_t schema_version_min = UINT64_MAX;
  uint64_t schema_version_max = 0;
  std::optional<core::NodeId> first_key;
  // Kept across batches, so the order check also covers the step from one chunk to the next.
  std::optional<core::NodeId> last_key;
};

namespace {

// The type id is tested before the cast, so `type` must be the id that belongs to ArrayT. The
// reference points into an array the batch holds and is good only while the batch lives.
template <class ArrayT>
const ArrayT& fixed_column(const arrow::RecordBatch& batch, std::string_view name,
                           arrow::Type::type type, const char* missing, const char* wrong_type) {
  const auto column = batch.GetColumnByName(std::string(name));
  if (!column) throw StorageError::invariant(missing);
  if (column->type_id() != type) throw StorageError::invariant(wrong_type);
  return static_cast<const ArrayT&>(*column);
}

}  // namespace

void NodeSstWriter::State::check_rows(const arrow::RecordBatch& batch) {
  // Equal pointers skip the full comparison, which includes metadata, so a batch differing only in
  // that is an error too.
  if (batch.schema() != schema && !batch.schema()->Equals(*schema, /*check_metadata=*/true)) {
    throw StorageError::invariant(fmt::format("node SST batch schema mismatch: expected {}, got {}",
                                              schema->ToString(), batch.schema()->ToString()));
  }
  const auto& ids = fixed_column<arrow::FixedSizeBinaryArray>(
      batch, kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY, "missing node_id column",
      "node_id column has wrong array type");
  const auto& tombstones = fixed_column<arrow::BooleanArray>(
      batch, kTombstoneColumn, arrow::Type::BOOL, "missing tombstone column",
      "tombstone column has wrong array type");
  const auto& lsns =
      fixed_column<arrow::UInt64Array>(batch, kLsnColumn, arrow::Type::UINT64, "missing lsn column",
                                       "lsn column has wrong array type");
  const auto& versions = fixed_column<arrow::UInt64Array>(
      batch, kSchemaVersionColumn, arrow::Type::UINT64, "missing __schema_version column",
      "__schema_version column has wrong array type");

  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    if (ids.IsNull(r)) throw StorageError::invariant("node_id may not be null");
    if (ids.byte_width() != kNodeIdBytes) throw StorageError::invariant("node_id row length != 16");
    core::NodeId id;
    std::memcpy(id.bytes.data(), ids.GetValue(r), kNodeIdBytes);
    // Strict ascent also rejects duplicates: after id 05, 06 is accepted but neither 05 nor 04.
    // The reported row counts from the start of this batch, not of the table.
    if (last_key && !(*last_key < id)) {
      throw StorageError::invariant(
          fmt::format("node SST rows must be sorted by node_id ascending; observed {} after {} at "
                      "row {}",
                      short_id(id), short_id(*last_key), r));
    }
    last_key = id;
    if (!first_key) first_key = id;
    bloom.insert(id);
    // A tombstone is still a row: it enters the Bloom filter, the key range and row_count as well.
    if (tombstones.Value(r)) ++tombstone_count;
    const uint64_t lsn = lsns.Value(r);
    lsn_min = std::min(lsn_min, lsn);
    lsn_max = std::max(lsn_max, lsn);
    const uint64_t version = versions.Value(r);
    schema_version_min = std::min(schema_version_min, version);
    schema_version_max = std::max(schema_version_max, version);
    ++row_count;
  }
}

NodeSstWriter::NodeSstWriter(catalog::LabelDef label, const NodeSstWriterOptions& options,
                             uint64_t chunk_rows) {
  // Names are checked before State exists, so a bad one fails before a spool file is created.
  for (const auto& property : label.properties) {
    try {
      catalog::validate_property_name(property.name);
    } catch (const core::CoreError& error) {
      throw StorageError::invariant(fmt::format("label '{}' contains invalid property '{}': {}",
                                                label.name, property.name, error.what()));
    }
  }
  state_ = std::make_unique<State>(std::move(label), options, chunk_rows);
}

// Defined here because destroying the owned State needs its complete type.
NodeSstWriter::~NodeSstWriter() = default;
NodeSstWriter::NodeSstWriter(NodeSstWriter&&) noexcept = default;
NodeSstWriter& NodeSstWriter::operator=(NodeSstWriter&&) noexcept = default;

const std::shared_ptr<arrow::Schema>& NodeSstWriter::schema() const { return state_->schema; }

void NodeSstWriter::push_row(NodeSstRow row) {
  state_->pending.push_back(std::move(row));
  if (state_->pending.size() >= state_->chunk_rows) write_batch();
}

void NodeSstWriter::write_batch() {
  State& s = *state_;
  // finish() calls this even when the last chunk was just written, so an empty one is normal.
  if (s.pending.empty()) return;
  const auto batch = build_node_columns(s.schema, s.label.properties, s.pending);
  // The check runs first so that a badly ordered batch reaches neither the sketches nor the file.
  // If it or the Parquet write throws, pending keeps its rows, and the next call meets them again
  // and throws too.
  s.check_rows(*batch);
  HllSketch::update_column(s.label.properties, s.sketches, *batch);
  check_arrow(s.parquet->WriteRecordBatch(*batch), "parquet write: ");
  s.pending.clear();
}

void NodeSstWriter::add_footer_metadata(const std::string& key, const std::string& value) {
  // The pairs are written with the footer when finish() closes the Parquet writer; after that
  // state_ is empty and this must not be called.
  check_arrow(state_->parquet->AddKeyValueMetadata(arrow::key_value_metadata({key}, {value})),
              "parquet metadata: ");
}

NodeSstSummary NodeSstWriter::finish() && {
  write_batch();
  State& s = *state_;
  // Closing the Parquet writer emits the footer into the buffered sink, and closing the sink
  // pushes that buffer into the file. Sealing earlier would map a file without its tail.
  check_arrow(s.parquet->Close(), "parquet close: ");
  check_arrow(s.sink->Close(), "parquet close: ");
  NodeSstSummary summary;
  summary.bytes = s.spool.seal();
  // The summary gets a descriptor of its own, because the spool's closes with state_ below.
  summary.file = std::make_shared<UniqueFd>(s.spool.duplicate());
  summary.property_stats = collect_property_stats(s.label.properties, summary.bytes, s.sketches);
  // A smaller object goes without the filter, so the summary's bloom keeps its initial value.
  if (static_cast<uint64_t>(summary.bytes->size()) >= kBloomSidecarMinObjectBytes) {
    summary.bloom = std::move(s.bloom);
  }
  summary.row_count = s.row_count;
  summary.tombstone_count = s.tombstone_count;
  // Without rows both keys are the default NodeId; row_count is what tells an empty table apart.
  summary.min_key = s.first_key.value_or(core::NodeId{});
  summary.max_key = s.last_key.value_or(core::NodeId{});
  summary.lsn_min = s.lsn_min;
  summary.lsn_max = s.lsn_max;
  summary.schema_version_min = s.schema_version_min;
  summary.schema_version_max = s.schema_version_max;
  state_.reset();
  return summary;
}

}  // namespace zelkra::storage::sst::nodes
