// A stored node SST: checked against its descriptor and pinned before any byte is read, then
// served to the Parquet reader through the byte-range cache (NodeSstFileReader); and a node SST
// held whole in memory, opened with a check of its Arrow schema (InMemoryNodeSst).
#pragma once

#include <arrow/result.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/storage/cache/byte_buffer.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/object_store/byte_range.h"
#include "zelkra/storage/object_store/object_path.h"

namespace arrow {
class Schema;
namespace io {
class RandomAccessFile;
}
}  // namespace arrow
namespace parquet {
class FileMetaData;
}

namespace zelkra::storage::sst::nodes {

// The suffix read that normally brings the footer and the metadata in one request.
inline constexpr uint64_t kFooterPrefetchBytes = 262144;

// HEAD of `location`, checked against it ("node SST HEAD returned metadata for unexpected
// location {}") and against the descriptor's size ("node SST object size {} differs from
// descriptor size {}"), both StorageError::Corrupted; then the object pinned to the identity in
// the answer. A failed HEAD is StorageError::ObjectStore. Reads go through the process-wide range
// cache unless `cache` is given (null: no cache).
std::shared_ptr<PinnedObjectRangeSource> head_and_check(
    const std::shared_ptr<ObjectStore>& store, const ObjectPath& location, uint64_t expected_size,
    std::optional<std::shared_ptr<ImmutableRangeCache>> cache = std::nullopt);

// The Parquet reader's input over one pinned node SST. Metadata the caller already holds is
// handed out without a read; otherwise one suffix read of 256 KiB normally brings the footer and
// the metadata (a longer metadata block costs one more read). Page index reads, when a reader
// asks for them, go through the range cache like every other read.
class NodeSstFileReader {
 public:
  NodeSstFileReader(std::shared_ptr<PinnedObjectRangeSource> source, uint64_t size,
                    std::shared_ptr<parquet::FileMetaData> metadata = nullptr);

  // [start, end) through the pinned source. Throws StorageError.
  Bytes get_bytes(uint64_t start, uint64_t end) const;
  // One buffer per range in request order, through the source's batched read.
  std::vector<Bytes> get_byte_ranges(std::span<const ByteRange> ranges) const;
  // The metadata held, or read from the footer; a read failure keeps its StorageError inside the
  // status (storage_error_from_status).
  arrow::Result<std::shared_ptr<parquet::FileMetaData>> get_metadata() const;
  // A Parquet input file over a clone of the source (batched reads map to read_ranges).
  std::shared_ptr<arrow::io::RandomAccessFile> input_file() const;

  uint64_t size() const noexcept { return size_; }
  const std::shared_ptr<PinnedObjectRangeSource>& source() const noexcept { return source_; }

 private:
  std::shared_ptr<PinnedObjectRangeSource> source_;
  uint64_t size_;
  std::shared_ptr<parquet::FileMetaData> metadata_;
};

// The metadata of an object in memory ("parquet open: {}").
std::shared_ptr<parquet::FileMetaData> load_metadata(const Bytes& object);

struct InMemoryNodeSst {
  catalog::LabelDef label;
  Bytes bytes;
  std::shared_ptr<arrow::Schema> schema;  // as stored in the file, checked
};

// Checks the stored Arrow schema of a node SST against its label's node SST schema, column by
// name: the fixed columns must be there, and a declared property's column may be missing, since
// a table written before the property was declared has none (its rows read the property as
// absent, or from __overflow_json). Every column present must have the declared type, and no
// column may be one that the declaration lacks. StorageError::Corrupted at `path`: "node SST
// has {} columns, expected {}" (more columns than declared), "node SST column mismatch: got {},
// want {}" (a type that differs), "node SST lacks column {}", "node SST column {} is not
// declared".
void check_node_sst_columns(const arrow::Schema& stored,
                            std::span<const catalog::PropertyDef> properties,
                            std::string_view path);

// Opens `bytes` and checks the stored Arrow schema with check_node_sst_columns at "<in-memory>"
// (an unreadable file is "parquet open: {}").
InMemoryNodeSst open_in_memory_reader(catalog::LabelDef label, Bytes bytes);

}  // namespace zelkra::storage::sst::nodes
