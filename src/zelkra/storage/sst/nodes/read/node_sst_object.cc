/*
 * Opens node SSTs, either stored objects or whole buffers in memory, and checks them before rows
 * are read. For a stored one, head_and_check compares the HEAD answer with the descriptor and
 * returns a pinned source; NodeSstFileReader then reads the footer and file ranges through clones
 * of that source. For a buffer, open_in_memory_reader reads the Arrow schema and passes it to
 * check_node_sst_columns. Most failures are thrown as StorageError, while get_metadata hands them
 * back as an arrow Status.
 */
#include "zelkra/storage/sst/nodes/read/node_sst_object.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/type.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_source_input_file.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"

namespace zelkra::storage::sst::nodes {

using core::StorageError;

namespace {

constexpr uint64_t kFooterBytes = 8;  // u32 metadata length | "PAR1"
constexpr const char* kInMemoryPath = "<in-memory>";

// Built byte by byte, so the result does not depend on the host's byte order or on p being
// aligned.
uint32_t read_u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Turns the Parquet exception into a Status, so get_metadata reports a bad block the same way as a
// failed read.
arrow::Result<std::shared_ptr<parquet::FileMetaData>> decode_metadata(const uint8_t* data,
                                                                      uint32_t length) {
  try {
    return parquet::FileMetaData::Make(data, static_cast<int64_t>(length));
  } catch (const parquet::ParquetException& error) {
    return arrow::Status::IOError("parquet metadata: ", error.what());
  }
}

}  // namespace

std::shared_ptr<PinnedObjectRangeSource> head_and_check(
    const std::shared_ptr<ObjectStore>& store, const ObjectPath& location, uint64_t expected_size,
    std::optional<std::shared_ptr<ImmutableRangeCache>> cache) {
  ObjectMeta meta = store_call([&] { return store->head(location); });
  if (meta.location.text() != location.text()) {
    throw StorageError::corrupted(
        location.text(), fmt::format("node SST HEAD returned metadata for unexpected location {}",
                                     meta.location.text()));
  }
  if (meta.size != expected_size) {
    throw StorageError::corrupted(location.text(),
                                  fmt::format("node SST object size {} differs from descriptor "
                                              "size {}",
                                              meta.size, expected_size));
  }
  // The test is on the optional, not on the pointer inside it: a null pointer that was passed in
  // still comes here and means no cache, while nullopt goes on to the default.
  if (cache) return PinnedObjectRangeSource::open_with_cache(store, std::move(meta), *cache);
  return PinnedObjectRangeSource::open(store, std::move(meta));
}

NodeSstFileReader::NodeSstFileReader(std::shared_ptr<PinnedObjectRangeSource> source, uint64_t size,
                                     std::shared_ptr<parquet::FileMetaData> metadata)
    : source_(std::move(source)), size_(size), metadata_(std::move(metadata)) {}

Bytes NodeSstFileReader::get_bytes(uint64_t start, uint64_t end) const {
  return source_->clone()->read_range(start, end);
}

std::vector<Bytes> NodeSstFileReader::get_byte_ranges(std::span<const ByteRange> ranges) const {
  return source_->clone()->read_ranges(ranges);
}

arrow::Result<std::shared_ptr<parquet::FileMetaData>> NodeSstFileReader::get_metadata() const {
  if (metadata_) return metadata_;
  if (size_ < kFooterBytes) {
    return arrow::Status::IOError("parquet file size is ", size_,
                                  " bytes, smaller than the minimum file footer (8 bytes)");
  }
  // A file shorter than the prefetch is read from offset 0. For 1000000 bytes the suffix starts at
  // 737856.
  const uint64_t suffix_start =
      size_ - std::min(size_, std::max(kFooterPrefetchBytes, kFooterBytes));
  Bytes suffix;
  try {
    suffix = get_bytes(suffix_start, size_);
  } catch (const StorageError& error) {
    return storage_error_status(error);
  }
  // The trailer is located from the end of the buffer, so after a short read it would point at the
  // wrong bytes.
  if (static_cast<uint64_t>(suffix->size()) != size_ - suffix_start) {
    return arrow::Status::IOError("parquet footer read returned ", suffix->size(), " bytes");
  }
  const uint8_t* footer = suffix->data() + suffix->size() - kFooterBytes;
  if (std::memcmp(footer + 4, "PAR1", 4) != 0) {
    return arrow::Status::IOError(
        "parquet magic bytes not found in footer; either the file is corrupted or this is not a "
        "parquet file (encrypted footers are not supported)");
  }
  const uint32_t length = read_u32_le(footer);
  // Widened to 64 bits before adding, so a length near the 32-bit limit cannot wrap; passing this
  // test also keeps metadata_start from going below zero.
  if (uint64_t{length} + kFooterBytes > size_) {
    return arrow::Status::IOError("parquet metadata length ", length, " exceeds the file size ",
                                  size_);
  }
  const uint64_t metadata_start = size_ - kFooterBytes - length;
  // In the 1000000-byte file, a length of 10000 puts the metadata at 989992, which is 252136 bytes
  // into the suffix. A length of 300000 puts it at 699992, before the suffix, and the whole block
  // is then read again because the decoder needs it contiguous.
  if (metadata_start >= suffix_start) {
    return decode_metadata(suffix->data() + (metadata_start - suffix_start), length);
  }
  Bytes block;
  try {
    block = get_bytes(metadata_start, size_ - kFooterBytes);
  } catch (const StorageError& error) {
    return storage_error_status(error);
  }
  return decode_metadata(block->data(), length);
}

std::shared_ptr<arrow::io::RandomAccessFile> NodeSstFileReader::input_file() const {
  return std::make_shared<RangeSourceInputFile>(source_->clone(), size_);
}

std::shared_ptr<parquet::FileMetaData> load_metadata(const Bytes& object) {
  try {
    auto reader =
        parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(object));
    return reader->metadata();
  } catch (const parquet::ParquetException& error) {
    throw StorageError::invariant(std::string("parquet open: ") + error.what());
  }
}

void check_node_sst_columns(const arrow::Schema& stored,
                            std::span<const catalog::PropertyDef> properties,
                            std::string_view path) {
  const auto expected = node_sst_schema(properties);
  const auto fail = [&](std::string detail) {
    throw StorageError::corrupted(std::string(path), std::move(detail));
  };
  // Catches surplus columns by count. The last loop is still needed: a file that lacks one
  // declared property and has one undeclared column has the expected count.
  if (stored.num_fields() > expected->num_fields()) {
    fail(fmt::format("node SST has {} columns, expected {}", stored.num_fields(),
                     expected->num_fields()));
  }
  for (const auto& want : expected->fields()) {
    const int at = stored.GetFieldIndex(want->name());
    if (at < 0) {
      if (want->name().starts_with(kPropertyColumnPrefix)) continue;
      fail(fmt::format("node SST lacks column {}", want->name()));
    }
    const auto& got = *stored.field(at);
    // Only the types are compared; a difference in the column's own nullability passes.
    if (!got.type()->Equals(*want->type())) {
      fail(fmt::format("node SST column mismatch: got {}, want {}", got.ToString(),
                       want->ToString()));
    }
  }
  for (const auto& got : stored.fields()) {
    if (expected->GetFieldIndex(got->name()) < 0) {
      fail(fmt::format("node SST column {} is not declared", got->name()));
    }
  }
}

InMemoryNodeSst open_in_memory_reader(catalog::LabelDef label, Bytes bytes) {
  // The schema is all that is kept from the reader; the inner block closes it before bytes is
  // moved into the result.
  std::shared_ptr<arrow::Schema> stored;
  {
    parquet::arrow::FileReaderBuilder builder;
    check_arrow(builder.Open(std::make_shared<arrow::io::BufferReader>(bytes)), "parquet open: ");
    auto reader = check_arrow(builder.Build(), "parquet open: ");
    check_arrow(reader->GetSchema(&stored), "parquet open: ");
  }
  check_node_sst_columns(*stored, label.properties, kInMemoryPath);
  return InMemoryNodeSst{std::move(label), std::move(bytes), std::move(stored)};
}

}  // namespace zelkra::storage::sst::nodes
