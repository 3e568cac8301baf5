/*
 * Completes the frame of each record added to a slice and tracks the slice's count and lsn range.
 */
#include "zelkra/storage/wal/wal_record_slice.h"

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/wal/wal_segment.h"

namespace zelkra::storage::wal {

void fill_record_frame(char* frame, size_t len) {
  // The lsn and payload must already be in place; a 2-byte payload is checksummed over 10 bytes.
  const uint32_t crc = core::crc32({frame + 8, len + 8});
  for (int i = 0; i < 4; ++i) {
    frame[i] = static_cast<char>(len >> (8 * i));
    frame[4 + i] = static_cast<char>(crc >> (8 * i));
  }
}

void WalRecordSlice::finish_record(size_t at, uint64_t lsn) {
  const size_t len = buffer_.size() - at - kWalRecordFrameBytes;
  if (len > kWalMaxPayloadBytes) oversized_ = true;
  fill_record_frame(buffer_.data() + at, len);
  if (count_ == 0) first_lsn_ = lsn;
  last_lsn_ = lsn;
  ++count_;
}

void WalRecordSlice::seal() { crc_ = core::crc32(buffer_); }

}  // namespace zelkra::storage::wal
