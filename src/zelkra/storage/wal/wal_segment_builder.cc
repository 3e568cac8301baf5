/*
 * Builds a WAL segment in one growing string and turns it into finished bytes. Records arrive one
 * at a time through finish_record() or as whole slices, and the count, the first and last lsn and
 * the running checksum move along with the buffer. They must stay in step, because finish_header()
 * makes the header and footer from them without reading the records again. encode() does so on a
 * copy and seal() in the buffer itself, so a later change has to take the footer off first.
 */
#include "zelkra/storage/wal/wal_segment_builder.h"

#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::wal {

namespace {

using core::StorageError;

// A buffer above this is released after a commit instead of being kept for the next batch.
constexpr size_t kKeptBufferBytes = size_t{16} << 20;

// Writes the low `width` bytes, lowest first: 0x0102 with width 2 gives 02 01. Higher bytes are
// dropped, and a width above 8 would shift past the 64 bits.
void store_le(char* at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

WalSegmentBuilder::WalSegmentBuilder() : buffer_(kWalHeaderBytes, '\0') {}

void WalSegmentBuilder::finish_record(size_t at, uint64_t lsn) {
  // Both limits are checked before a member changes, so append() takes back a refused record by
  // cutting the buffer alone.
  if (count_ >= kWalMaxRecords) {
    throw StorageError::invariant(
        fmt::format("WAL segment of {} records exceeds the format's limit of {} records",
                    count_ + 1, kWalMaxRecords));
  }
  const size_t len = buffer_.size() - at - kWalRecordFrameBytes;
  if (len > kWalMaxPayloadBytes) {
    throw StorageError::invariant(
        fmt::format("WAL record {} payload of {} bytes exceeds the format's limit of {} bytes",
                    count_, len, kWalMaxPayloadBytes));
  }
  char* frame = buffer_.data() + at;
  fill_record_frame(frame, len);
  body_crc_ = core::crc32_update(body_crc_, {frame, len + kWalRecordFrameBytes});
  if (count_ == 0) first_lsn_ = lsn;
  last_lsn_ = lsn;
  ++count_;
}

bool WalSegmentBuilder::append_slices(std::span<const WalRecordSlice> slices) {
  uint64_t records = 0;
  size_t bytes = 0;
  for (const WalRecordSlice& slice : slices) {
    // This pass only counts, so a refusal leaves the builder as it was.
    if (slice.oversized()) return false;
    records += slice.size();
    bytes += slice.buffer_.size();
  }
  if (records > kWalMaxRecords - count_) return false;
  unseal();
  buffer_.reserve(buffer_.size() + bytes + kWalFooterBytes);
  for (const WalRecordSlice& slice : slices) {
    // An empty slice has no lsn to give and must not overwrite last_lsn_.
    if (slice.size() == 0) continue;
    buffer_.append(slice.buffer_);
    body_crc_ = core::crc32_combine(body_crc_, slice.crc_, slice.buffer_.size());
    if (count_ == 0) first_lsn_ = slice.first_lsn_;
    last_lsn_ = slice.last_lsn_;
    count_ += slice.size();
  }
  return true;
}

void WalSegmentBuilder::rollback(const Mark& mark) {
  // A mark's size leaves the footer out, so sealed_ must be false again; otherwise records_end()
  // would cut a footer's length off the records.
  unseal();
  buffer_.resize(mark.bytes);
  count_ = mark.count;
  first_lsn_ = mark.first_lsn;
  last_lsn_ = mark.last_lsn;
  body_crc_ = mark.body_crc;
}

std::array<char, kWalFooterBytes> WalSegmentBuilder::finish_header(char* header) const {
  for (size_t i = 0; i < 4; ++i) header[i] = kWalMagic[i];
  store_le(header + 4, kWalVersion, 2);
  store_le(header + 6, 0, 2);
  store_le(header + 8, count_, 4);
  store_le(header + 12, first_lsn_, 8);
  // The footer's checksum covers the header and the records: the records' checksum was kept
  // as they were appended and is joined to the header's here.
  const size_t body = records_end() - kWalHeaderBytes;
  // Runs after the stores above, as it reads the header bytes they wrote.
  const uint32_t crc = core::crc32_combine(core::crc32({header, kWalHeaderBytes}), body_crc_, body);
  std::array<char, kWalFooterBytes> footer{};
  std::copy(kWalEndMagic.begin(), kWalEndMagic.end(), footer.begin());
  store_le(footer.data() + kWalEndMagic.size(), crc, 4);
  return footer;
}

std::string WalSegmentBuilder::encode() const {
  std::string out;
  out.reserve(records_end() + kWalFooterBytes);
  out.append(buffer_, 0, records_end());
  const std::array<char, kWalFooterBytes> footer = finish_header(out.data());
  out.append(footer.data(), footer.size());
  return out;
}

std::string_view WalSegmentBuilder::seal() {
  unseal();
  const std::array<char, kWalFooterBytes> footer = finish_header(buffer_.data());
  buffer_.append(footer.data(), footer.size());
  sealed_ = true;
  return buffer_;
}

void WalSegmentBuilder::clear() {
  sealed_ = false;
  if (buffer_.capacity() > kKeptBufferBytes) {
    buffer_ = std::string(kWalHeaderBytes, '\0');
  } else {
    buffer_.resize(kWalHeaderBytes);
  }
  count_ = 0;
  first_lsn_ = 0;
  last_lsn_ = 0;
  body_crc_ = 0;
}

}  // namespace zelkra::storage::wal
