// WalRecordSlice: consecutive framed records of a WAL segment (wal_segment.h), encoded apart
// from the segment's builder so that the slices of one large batch can be encoded side by side
// on several threads; WalSegmentBuilder::append_slices then takes them in order. The bytes are
// those the builder's own appends of the same records give.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelkra/core/codec/binary_codec.h"

namespace zelkra::storage::wal {

// Fills the length and checksum words of the framed record at `frame` whose payload is `len`
// bytes: the checksum covers the lsn and the payload, which lie side by side after them.
void fill_record_frame(char* frame, size_t len);

class WalRecordSlice {
 public:
  // Room for `bytes` of records, so that the adds do not grow the buffer in steps.
  void reserve(size_t bytes) { buffer_.reserve(bytes); }

  // Appends one record of `lsn` whose payload `write_payload(core::BinaryWriter&)` writes. A
  // payload past the format's u32 length is kept but marks the slice, which the builder then
  // refuses whole (its caller appends such records one by one, meeting the builder's message).
  template <class WritePayload>
  requires std::invocable<WritePayload&, core::BinaryWriter&>
  void add(uint64_t lsn, WritePayload&& write_payload) {
    const size_t at = buffer_.size();
    core::BinaryWriter out(std::move(buffer_));
    out.u64(0);  // length and checksum, filled below
    out.u64(lsn);
    write_payload(out);
    buffer_ = out.take();
    finish_record(at, lsn);
  }

  // Computes the checksum of the slice's bytes; after the last add, before append_slices.
  void seal();

  uint64_t size() const noexcept { return count_; }
  bool oversized() const noexcept { return oversized_; }

 private:
  friend class WalSegmentBuilder;

  void finish_record(size_t at, uint64_t lsn);

  std::string buffer_;
  uint64_t count_ = 0;
  uint64_t first_lsn_ = 0;
  uint64_t last_lsn_ = 0;
  uint32_t crc_ = 0;  // CRC-32 of buffer_, set by seal()
  bool oversized_ = false;
};

}  // namespace zelkra::storage::wal
