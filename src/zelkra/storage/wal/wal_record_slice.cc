#include "zelkra/storage/wal/wal_record_slice.h"

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/wal/wal_segment.h"

namespace zelkra::storage::wal {

namespace {

void store_le(char* at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

void WalRecordSlice::finish_record(size_t at, uint64_t lsn) {
  const size_t len = buffer_.size() - at - kWalRecordFrameBytes;
  if (len > kWalMaxPayloadBytes) oversized_ = true;
  char* frame = buffer_.data() + at;
  // The record's checksum covers the lsn and the payload, which lie side by side after it.
  const uint32_t crc = core::crc32({frame + 8, len + 8});
  store_le(frame, len, 4);
  store_le(frame + 4, crc, 4);
  if (count_ == 0) first_lsn_ = lsn;
  last_lsn_ = lsn;
  ++count_;
}

void WalRecordSlice::seal() { crc_ = core::crc32(buffer_); }

}  // namespace zelkra::storage::wal
