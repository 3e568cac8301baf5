/*
 * Turns one column of optional strings into a paged stream body, working in two stages. While rows
 * arrive, the current page is built in memory, and each closed page adds its payload to one spool
 * and a fixed-size directory entry to another. The row total already includes the rows of the open
 * page, which is how a closing page derives its first row number. Payload offsets count from the
 * start of the payload spool until finish() closes the last page, knows the size of the directory,
 * and moves them all by the same distance. Rows must therefore be pushed in row order, and
 * finish() comes last because it consumes the builder.
 */
#include "zelkra/storage/sst/edges/writer/property_column_builder.h"

#include <fmt/format.h>
#include <zstd.h>

#include <limits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {

using core::StorageError;

// Defined here because the header only forward-declares the zstd context, while freeing it needs
// zstd.h.
void PropertyColumnBuilder::ZstdContextFree::operator()(ZSTD_CCtx* context) const {
  ZSTD_freeCCtx(context);
}

PropertyColumnBuilder::PropertyColumnBuilder(std::string name, bool compress)
    : name_(std::move(name)), compress_(compress) {
  page_.assign(4, '\0');  // the row count, written when the page is closed
}

// A row is a tag byte, and for a value also a 4-byte little-endian length and the bytes, so null
// and the empty string stay distinct: null is one zero byte, "" is 01 00 00 00 00.
void PropertyColumnBuilder::push(std::optional<std::string_view> value) {
  const uint64_t length = value ? value->size() : 0;
  if (value) has_values_ = true;
  // Closes the open page before a value that would carry it past 1 MiB: with 600000 bytes
  // buffered, another 600000 makes 1200000 > 1048576, so the new value starts the next page. Only
  // value bytes are counted, not tags and lengths, so nulls fill a page by row count alone.
  if (page_rows_ > 0 && buffered_bytes_ + length > kPropertyPageTargetBytes) flush_page();
  if (rows_total_ == std::numeric_limits<uint64_t>::max()) {
    throw StorageError::invariant("edge property row count exceeds u64");
  }
  if (value) {
    if (value->size() >= (1ull << 32)) {
      throw StorageError::invariant(
          fmt::format("edge property '{}' value exceeds u32 bytes", name_));
    }
    page_.push_back('\1');
    append_le(page_, value->size(), 4);
    page_.append(*value);
  } else {
    page_.push_back('\0');
  }
  ++page_rows_;
  buffered_bytes_ = std::min(buffered_bytes_ + length, std::numeric_limits<uint64_t>::max() - 1);
  // Must be raised before the flush below, since flush_page() computes the first row of the page
  // as rows_total_ minus the page's row count.
  ++rows_total_;
  // Reached with equality too, so a page of exactly 1024 rows closes at once, and so does a single
  // value of 1 MiB or more, which keeps the next row out of its page.
  if (page_rows_ >= kPropertyPageMaxRows || buffered_bytes_ >= kPropertyPageTargetBytes) {
    flush_page();
  }
}

// Closing an empty page does nothing, so finish() can call this even when the last push has just
// closed a page, and no entry with zero rows is written.
void PropertyColumnBuilder::flush_page() {
  if (page_rows_ == 0) return;
  const uint64_t count = page_rows_;
  if (count >= (1ull << 32))
    throw StorageError::invariant("edge property page row count exceeds u32");
  if (rows_total_ < count) throw StorageError::invariant("edge property first-row underflow");
  if (page_.size() > kPropertyPageMaxDecodedBytes) {
    throw StorageError::invariant(
        fmt::format("edge property '{}' page requires {} decoded bytes, above {}", name_,
                    page_.size(), kPropertyPageMaxDecodedBytes));
  }
  // The page as EdgePropertyPage::encode_rows lays it out: the row count, then the cells.
  for (int i = 0; i < 4; ++i) page_[static_cast<size_t>(i)] = static_cast<char>(count >> (8 * i));

  // This view points into page_ or encoded_, so both must stay untouched until the checksum and
  // the write below are done; page_ is cut back only afterwards.
  std::string_view stored = page_;
  if (compress_) {
    if (!zstd_) zstd_.reset(ZSTD_createCCtx());
    if (!zstd_) throw StorageError::invariant("edge property zstd context: out of memory");
    // ZSTD_compressBound gives the worst-case size, so incompressible input still fits the output
    // buffer.
    encoded_.resize(ZSTD_compressBound(page_.size()));
    const size_t n = ZSTD_compressCCtx(zstd_.get(), encoded_.data(), encoded_.size(), page_.data(),
                                       page_.size(), kPropertyPageZstdLevel);
    if (ZSTD_isError(n)) {
      throw StorageError::invariant(
          fmt::format("edge property '{}' zstd finish: {}", name_, ZSTD_getErrorName(n)));
    }
    stored = std::string_view(encoded_.data(), n);
  }
  PropertyPageEntry entry;
  // With 2500 rows pushed in total and 452 in the last page, first_row is 2048.
  entry.first_row = rows_total_ - count;
  entry.row_count = static_cast<uint32_t>(count);
  // Read before the payload is written, so it is the offset where this payload begins.
  entry.payload_offset = payloads_.length();  // relative to the payloads until finish()
  entry.encoded_len = stored.size();
  entry.decoded_len = page_.size();
  // Covers the bytes as stored, after compression, so a reader can check them before
  // decompressing.
  entry.checksum = core::xxh3_64(stored);
  payloads_.write_all(stored);
  if (pages_ == std::numeric_limits<uint32_t>::max()) {
    throw StorageError::invariant("edge property page count exceeds u32");
  }
  std::string record;
  entry.encode(record);
  directory_.write_all(record);
  ++pages_;
  // Keeps the four count bytes in place, still holding the old count, which the next flush
  // overwrites.
  page_.resize(4);
  page_rows_ = 0;
  buffered_bytes_ = 0;
}

std::optional<FinishedPropertyStream> PropertyColumnBuilder::finish(
    uint32_t checksum_page_size) && {
  // Pages made of nulls may already be in the spools at this point; they are dropped with the
  // builder.
  if (!has_values_) return std::nullopt;
  flush_page();
  const uint64_t directory_bytes = kPropertyPageEntrySize * uint64_t{pages_};
  if (directory_.length() != directory_bytes) {
    throw StorageError::invariant("edge property directory spool length mismatch");
  }
  FinishedPropertyStream out;
  out.codec = compress_ ? kPropertyCodecPagesZstd : kPropertyCodecPages;
  if (checksum_page_size != 0) out.body.checksum_pages(checksum_page_size);
  std::string header;
  encode_property_page_header(pages_, rows_total_, header);
  out.body.write_all(header);
  // Payloads come after the header and the whole directory, so every offset grows by this amount.
  // The first page, at 0 in the payload spool, ends up exactly at shift.
  const uint64_t shift = kPropertyPageHeaderSize + directory_bytes;
  directory_.rewind();
  std::string records;
  std::string shifted;
  for (uint32_t done = 0; done < pages_;) {
    // Entries are rewritten in groups of at most 1024, so memory use stays bounded however many
    // pages the column has.
    const uint32_t n = std::min<uint32_t>(pages_ - done, 1024);
    records.resize(kPropertyPageEntrySize * n);
    directory_.read_exact(records.data(), records.size());
    shifted.clear();
    for (uint32_t i = 0; i < n; ++i) {
      PropertyPageEntry entry = PropertyPageEntry::parse(
          std::string_view(records).substr(kPropertyPageEntrySize * i, kPropertyPageEntrySize));
      if (entry.payload_offset > std::numeric_limits<uint64_t>::max() - shift) {
        throw StorageError::invariant("edge property page offset exceeds u64");
      }
      entry.payload_offset += shift;
      entry.encode(shifted);
    }
    out.body.write_all(shifted);
    done += n;
  }
  out.body.copy_from(payloads_, payloads_.length());
  return out;
}

}  // namespace zelkra::storage::sst::edges
