// EdgeSstReader::property_column: the property stream forms a reader accepts.
#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;

// Every page of a page stream, checked, with the first row of each.
void check_page_stream(std::string_view body, uint8_t codec, std::string_view name,
                       uint64_t edge_count, std::vector<CheckedPropertyPage>& pages,
                       std::vector<uint64_t>& first_rows) {
  // The whole body is in memory, so it serves as bytes, available length and section length at
  // once. read_entries thereby refuses a directory whose pages leave a gap, overlap or stop short
  // of the end of the body.
  const PropertyPageDirectory directory =
      PropertyPageDirectory::read_entries(body, body.size(), body.size());
  // The directory has proved only that its pages add up to its own row count. This ties that count
  // to the table, since row r of a stream belongs to edge r.
  if (directory.row_count != edge_count) {
    throw edges_corrupted(fmt::format("property page stream {} row count {} != edge_count {}", name,
                                      directory.row_count, edge_count));
  }
  pages.reserve(directory.entries.size());
  first_rows.reserve(directory.entries.size());
  for (const PropertyPageEntry& entry : directory.entries) {
    // Tested by subtraction so that the sum in the next condition cannot wrap and pass as a small
    // offset.
    if (entry.payload_offset > std::numeric_limits<uint64_t>::max() - entry.encoded_len) {
      throw StorageError::invariant("property page end exceeds u64");
    }
    if (entry.payload_offset + entry.encoded_len > body.size()) {
      throw edges_corrupted(fmt::format("property page stream {} is truncated", name));
    }
    // Each page is length-checked, hashed, decoded and indexed here, and it keeps its own decoded
    // text, so the pages do not depend on `body` afterwards.
    pages.push_back(CheckedPropertyPage::check(body.substr(entry.payload_offset, entry.encoded_len),
                                               entry, codec == kPropertyCodecPagesZstd));
    // Kept parallel to `pages`. The values rise strictly from 0, because the directory refuses
    // empty pages and gaps; the binary search in PropertyColumnView::cell relies on that order.
    first_rows.push_back(entry.first_row);
  }
}

// Every page is checked before the first cell is copied, so a fault in the last page yields an
// exception and never a partial column.
std::vector<PropertyCell> read_page_stream(std::string_view body, uint8_t codec,
                                           std::string_view name, uint64_t edge_count) {
  std::vector<CheckedPropertyPage> pages;
  std::vector<uint64_t> first_rows;
  check_page_stream(body, codec, name, edge_count, pages, first_rows);
  std::vector<PropertyCell> rows;
  // The reservation is capped by the stored size. A compressed stream can hold more rows than
  // bytes, in which case the vector grows as it is filled.
  rows.reserve(std::min<uint64_t>(edge_count, body.size()));
  for (const CheckedPropertyPage& page : pages) {
    for (PropertyCell& cell : page.rows(0, page.row_count())) rows.push_back(std::move(cell));
  }
  return rows;
}

// Decompresses without asking the frame for its decoded size: output is collected one chunk at a
// time and appended, so the frame need not state a size.
std::string zstd_decompress_stream(std::string_view body, std::string_view name) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    &ZSTD_freeDStream);
  if (!stream) {
    throw StorageError::invariant(
        fmt::format("zstd decode (property stream {}): {}", name, "cannot create a decoder"));
  }
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  size_t last = 0;
  for (;;) {
    // A fresh output window over the same chunk each round; `in` lives outside the loop and
    // carries the read position on.
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &buffer, &in);
    if (ZSTD_isError(last)) {
      throw StorageError::invariant(
          fmt::format("zstd decode (property stream {}): {}", name, ZSTD_getErrorName(last)));
    }
    out.append(chunk.data(), buffer.pos);
    // Done when the input is used up and the decoder no longer fills the whole chunk.
    if (in.pos == in.size && buffer.pos < buffer.size) break;
  }
  if (last != 0) {
    throw StorageError::invariant(
        fmt::format("zstd decode (property stream {}): {}", name, "truncated frame"));
  }
  return out;
}

// Reads the first column of every record batch as the cells of the stream. Rows may be split over
// any number of batches, as only their total is compared with the edge count.
std::vector<PropertyCell> read_ipc_stream(std::string_view stream, std::string_view name,
                                          uint64_t edge_count) {
  // The stream sits at any offset of the image, while Arrow reads its buffers in place and
  // needs them aligned: read from an aligned copy.
  auto allocated = arrow::AllocateBuffer(static_cast<int64_t>(stream.size()));
  if (!allocated.ok()) {
    throw StorageError::invariant(
        fmt::format("property IPC reader ({}): {}", name, allocated.status().ToString()));
  }
  std::shared_ptr<arrow::Buffer> buffer = std::move(*allocated);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!stream.empty()) std::memcpy(buffer->mutable_data(), stream.data(), stream.size());
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(input);
  if (!opened.ok()) {
    throw StorageError::invariant(
        fmt::format("property IPC reader ({}): {}", name, opened.status().ToString()));
  }
  std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader = *opened;
  std::vector<PropertyCell> rows;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status status = reader->ReadNext(&batch);
    if (!status.ok()) {
      throw StorageError::invariant(
          fmt::format("property IPC batch ({}): {}", name, status.ToString()));
    }
    // Arrow reports the end of the stream as success with a null batch.
    if (!batch) break;
    if (batch->num_columns() == 0) {
      throw StorageError::invariant(
          fmt::format("property IPC batch ({}): {}", name, "record batch has no column"));
    }
    const auto& column = batch->column(0);
    // The cast below is unchecked, so the type must be proved first. Only STRING passes; Arrow's
    // large and dictionary-encoded string arrays have other layouts and are refused.
    if (column->type_id() != arrow::Type::STRING) {
      throw StorageError::invariant(fmt::format("property IPC column ({}) is not Utf8", name));
    }
    const auto& strings = static_cast<const arrow::StringArray&>(*column);
    for (int64_t i = 0; i < strings.length(); ++i) {
      if (strings.IsNull(i)) {
        rows.emplace_back();
      } else {
        // Copied out, because the view points into the Arrow buffer, which is released when this
        // function returns.
        rows.emplace_back(std::string(strings.GetView(i)));
      }
    }
  }
  if (rows.size() != edge_count) {
    throw edges_corrupted(fmt::format("property stream {} row count {} != edge_count {}", name,
                                      rows.size(), edge_count));
  }
  return rows;
}

}  // namespace

// `row` must be below the view's row count; neither form checks it here. With first rows {0, 1000,
// 2000} and row 1500, upper_bound stops at index 2, so page 1 is read at its row 500. The first
// entry is 0, so stepping back by one never goes below page 0.
std::optional<std::string_view> PropertyColumnView::cell(uint64_t row) const {
  if (pages_.empty())
    return rows_[row] ? std::optional<std::string_view>(*rows_[row]) : std::nullopt;
  // The page whose first row is the greatest at or below `row`.
  const size_t page =
      static_cast<size_t>(std::upper_bound(first_rows_.begin(), first_rows_.end(), row) -
                          first_rows_.begin()) -
      1;
  return pages_[page].cell(row - first_rows_[page]);
}

// Keeps page streams as decoded pages plus their first rows, without building a string per cell;
// the IPC forms fall back to a full column.
std::optional<PropertyColumnView> EdgeSstReader::property_column_view(std::string_view name) const {
  const EdgeSectionEntry* found = property_stream_entry(name);
  if (found == nullptr) return std::nullopt;
  PropertyColumnView view;
  view.row_count_ = footer_.edge_count;
  if (found->codec == kPropertyCodecPages || found->codec == kPropertyCodecPagesZstd) {
    check_page_stream(verified_section_bytes(*found), found->codec, name, footer_.edge_count,
                      view.pages_, view.first_rows_);
    // A stream of no rows has no page; its view has no cell to read.
  } else {
    // The stream is known to exist, so the optional holds a value. An unknown codec also arrives
    // here and is refused by property_column.
    view.rows_ = *property_column(name);
  }
  return view;
}

// Returns the first match, or null when the table has no such stream. The pointer leads into the
// reader's footer and is valid only as long as that is.
const EdgeSectionEntry* EdgeSstReader::property_stream_entry(std::string_view name) const {
  for (const EdgeSectionEntry& entry : footer_.sections) {
    if (entry.kind == section_kind::kPropertyStream && entry.name == name) return &entry;
  }
  return nullptr;
}

std::optional<std::vector<PropertyCell>> EdgeSstReader::property_column(
    std::string_view name) const {
  const EdgeSectionEntry* found = property_stream_entry(name);
  if (found == nullptr) return std::nullopt;
  // Verified before the codec is looked at, so a damaged section is reported as a hash mismatch
  // whatever its form.
  const std::string_view body = verified_section_bytes(*found);
  switch (found->codec) {
    case kPropertyCodecPages:
    case kPropertyCodecPagesZstd:
      return read_page_stream(body, found->codec, name, footer_.edge_count);
    case kPropertyCodecIpc:
      return read_ipc_stream(body, name, footer_.edge_count);
    case kPropertyCodecIpcZstd:
      // The decompressed string is a temporary that lives until the call returns; read_ipc_stream
      // copies what it needs from it.
      return read_ipc_stream(zstd_decompress_stream(body, name), name, footer_.edge_count);
    default:
      throw edges_corrupted(
          fmt::format("unknown codec {} for property stream {}", found->codec, name));
  }
}

}  // namespace zelkra::storage::sst::edges
