// WalSegmentBuilder: the bytes of one WAL segment (wal_segment.h), built record by record as a
// batch is staged. Each append writes the record's frame, payload and checksum straight into
// the one buffer of the segment and carries the checksum of every byte so far, so a commit
// neither copies the payloads again nor reads them a second time: encode() only fills the
// header and appends the footer. The bytes equal encode_segment() of the same records.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/storage/wal/wal_record_slice.h"
#include "zelkra/storage/wal/wal_segment.h"

namespace zelkra::storage::wal {

class WalSegmentBuilder {
 public:
  WalSegmentBuilder();

  // Appends one record of `lsn` whose payload `write_payload(core::BinaryWriter&)` writes.
  // Refuses (StorageError::Invariant, nothing appended) a record past the u32 count or a
  // payload past the u32 length, with encode_segment's messages. On any failure of
  // `write_payload` nothing is appended either.
  template <class WritePayload>
  requires std::invocable<WritePayload&, core::BinaryWriter&>
  void append(uint64_t lsn, WritePayload&& write_payload);
  void append(uint64_t lsn, std::string_view payload) {
    append(lsn, [payload](core::BinaryWriter& out) { out.raw(payload); });
  }

  // Appends the records of `slices` (each sealed), in order: the bytes of appending each record
  // here. Returns false, appending nothing, when a slice holds a payload past the u32 length or
  // the records would pass the u32 count: the caller then appends them one by one.
  bool append_slices(std::span<const WalRecordSlice> slices);

  // Room for `more` bytes of records beyond those appended (and the footer), so that the
  // appends do not grow the buffer in steps.
  void reserve(size_t more) { buffer_.reserve(records_end() + more + kWalFooterBytes); }
  // The reserved bytes past the buffer's end, which the next appends fill.
  std::span<char> spare_capacity() noexcept {
    return {buffer_.data() + buffer_.size(), buffer_.capacity() - buffer_.size()};
  }

  // The state before an append, to take that append back (a caller whose next step failed).
  struct Mark {
    size_t bytes = 0;
    uint64_t count = 0;
    uint64_t first_lsn = 0;
    uint64_t last_lsn = 0;
    uint32_t body_crc = 0;
  };
  Mark mark() const noexcept { return {records_end(), count_, first_lsn_, last_lsn_, body_crc_}; }
  void rollback(const Mark& mark);

  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // The lsn of the last record (0 without records).
  uint64_t last_lsn() const noexcept { return last_lsn_; }
  // The finished segment's bytes; the builder keeps its records.
  std::string encode() const;
  // The finished segment's bytes in the builder's own buffer, without a copy: the header is
  // filled and the footer appended in place. The view holds until the builder next changes;
  // an append, rollback or clear takes the footer off again first.
  std::string_view seal();
  // Drops every record; a large buffer is released, a small one kept for the next batch.
  void clear();

 private:
  // Checks the record appended at `at`, then writes its length and checksum.
  void finish_record(size_t at, uint64_t lsn);
  // Where the records end: before the footer of a sealed buffer.
  size_t records_end() const noexcept { return buffer_.size() - (sealed_ ? kWalFooterBytes : 0); }
  // Takes the footer of seal() off, so that the buffer ends with the last record.
  void unseal() noexcept {
    if (sealed_) buffer_.resize(buffer_.size() - kWalFooterBytes);
    sealed_ = false;
  }
  // Fills the header at `header` and returns the footer of a segment of the records.
  std::array<char, kWalFooterBytes> finish_header(char* header) const;

  // Header (zeros until encode), then the framed records.
  std::string buffer_;
  uint64_t count_ = 0;
  uint64_t first_lsn_ = 0;
  uint64_t last_lsn_ = 0;
  uint32_t body_crc_ = 0;  // CRC-32 of the records' bytes
  bool sealed_ = false;    // whether the buffer ends with the footer
};

template <class WritePayload>
requires std::invocable<WritePayload&, core::BinaryWriter&>
void WalSegmentBuilder::append(uint64_t lsn, WritePayload&& write_payload) {
  unseal();
  const size_t at = buffer_.size();
  core::BinaryWriter out(std::move(buffer_));
  bool returned = false;  // whether the bytes are back in buffer_
  try {
    out.u64(0);  // length and checksum, filled below
    out.u64(lsn);
    write_payload(out);
    buffer_ = out.take();
    returned = true;
    finish_record(at, lsn);
  } catch (...) {
    if (!returned) buffer_ = out.take();
    buffer_.resize(at);
    throw;
  }
}

}  // namespace zelkra::storage::wal
