/*
 * Writes a batch of records as one checksummed segment and splits such a segment back into
 * records. Encoding checks every limit first, so the later casts to 32 bits lose nothing and the
 * buffer is reserved at its final size. Decoding verifies the footer checksum over the whole body
 * before it believes the header or any length, then walks the records up to the footer. Decoded
 * payloads are views into the shared buffer, which the returned segment keeps alive.
 */
#include "zelkra/storage/wal/wal_segment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::wal {

namespace {

using core::StorageError;

std::string_view magic_view(const std::array<char, 4>& magic) { return {magic.data(), 4}; }

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Goes through uint8_t because a signed char of 0x80 or more would extend its sign into the higher
// bytes. The caller must ensure that four bytes exist at this position.
uint32_t get_u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
uint64_t get_u64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// CRC-32 of the lsn's 8 little-endian bytes followed by the payload.
uint32_t record_crc(uint64_t lsn, std::string_view payload) {
  char lsn_bytes[8];
  for (int i = 0; i < 8; ++i) lsn_bytes[i] = static_cast<char>(lsn >> (8 * i));
  // Continuing the checksum gives the same value as one pass over both parts joined, so it matches
  // what fill_record_frame computes over adjacent bytes.
  return core::crc32_update(core::crc32({lsn_bytes, 8}), payload);
}

// The exact encoded size; refuses what the u32 fields cannot describe. The count is checked
// before any record is looked at.
size_t checked_segment_size(std::span<const WalRecord> records) {
  if (records.size() > kWalMaxRecords) {
    throw StorageError::invariant(
        fmt::format("WAL segment of {} records exceeds the format's limit of {} records",
                    records.size(), kWalMaxRecords));
  }
  // Payloads of 10 and 0 bytes give 28 + 26 + 16 = 70.
  size_t size = kWalHeaderBytes + kWalFooterBytes;
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t len = records[i].payload.size();
    if (len > kWalMaxPayloadBytes) {
      throw StorageError::invariant(
          fmt::format("WAL record {} payload of {} bytes exceeds the format's limit of {} bytes", i,
                      len, kWalMaxPayloadBytes));
    }
    size += kWalRecordFrameBytes + len;
  }
  return size;
}

}  // namespace

std::string encode_segment(std::span<const WalRecord> records) {
  const size_t size = checked_segment_size(records);
  std::string out;
  out.reserve(size);
  out.append(magic_view(kWalMagic));
  out.push_back(static_cast<char>(kWalVersion & 0xff));
  out.push_back(static_cast<char>(kWalVersion >> 8));
  out.append(2, '\0');
  put_u32(out, static_cast<uint32_t>(records.size()));
  put_u64(out, records.empty() ? 0 : records.front().lsn);
  for (const WalRecord& r : records) {
    put_u32(out, static_cast<uint32_t>(r.payload.size()));
    put_u32(out, record_crc(r.lsn, r.payload));
    put_u64(out, r.lsn);
    out.append(r.payload);
  }
  // Must be taken before the end magic is appended, since the decoder checksums only the bytes
  // ahead of the footer.
  const uint32_t crc = core::crc32(out);
  out.append(magic_view(kWalEndMagic));
  put_u32(out, crc);
  return out;
}

// The pointer must not be null, as it is dereferenced at once. The lambda only builds the error;
// each check throws it.
WalSegment decode_segment(uint64_t seq, std::shared_ptr<const std::string> bytes) {
  const std::string_view b = *bytes;
  auto corrupted = [seq](std::string detail) {
    return StorageError::corrupted(fmt::format("wal#{}", seq), std::move(detail));
  };
  // Also keeps the footer subtraction below from wrapping and makes the fixed header reads valid.
  if (b.size() < kWalHeaderBytes + kWalFooterBytes) {
    throw corrupted(fmt::format("buffer too short ({} bytes)", b.size()));
  }
  const size_t footer = b.size() - kWalFooterBytes;
  if (b.substr(footer, 4) != magic_view(kWalEndMagic)) throw corrupted("footer magic mismatch");
  const uint32_t declared_crc = get_u32(b, footer + 4);
  const uint32_t actual_crc = core::crc32(b.substr(0, footer));
  if (declared_crc != actual_crc) {
    throw corrupted(
        fmt::format("footer crc mismatch: declared {:#x}, actual {:#x}", declared_crc, actual_crc));
  }
  if (b.substr(0, 4) != magic_view(kWalMagic)) throw corrupted("header magic mismatch");
  // The four bytes at offset 4 hold the version in their low half; the mask drops the reserved
  // half unread.
  const uint16_t version = static_cast<uint16_t>(get_u32(b, 4) & 0xffff);
  if (version > kWalVersion) {
    throw corrupted(
        fmt::format("WAL format version {} is newer than supported {}", version, kWalVersion));
  }
  const uint32_t count = get_u32(b, 8);

  WalSegment segment;
  segment.seq = seq;
  size_t pos = kWalHeaderBytes;
  // Never reserve more records than the bytes could frame.
  segment.records.reserve(std::min<size_t>(count, (footer - pos) / kWalRecordFrameBytes));
  for (uint32_t i = 0; i < count; ++i) {
    // pos never passes footer, because each length is checked before pos advances, so this cannot
    // wrap.
    const size_t remaining = footer - pos;
    if (remaining < kWalRecordFrameBytes)
      throw corrupted(fmt::format("truncated record at index {}", i));
    const uint32_t len = get_u32(b, pos);
    const uint32_t declared = get_u32(b, pos + 4);
    const uint64_t lsn = get_u64(b, pos + 8);
    const size_t available = remaining - kWalRecordFrameBytes;
    // With 40 bytes remaining, 24 are left after the frame, so a length of 30 is reported as 6
    // bytes short.
    if (len > available) {
      throw corrupted(fmt::format("payload short by {} bytes at record {}", len - available, i));
    }
    const std::string_view payload = b.substr(pos + kWalRecordFrameBytes, len);
    const uint32_t actual = record_crc(lsn, payload);
    if (actual != declared) {
      throw corrupted(
          fmt::format("record {} crc mismatch: declared {:#x}, actual {:#x}", i, declared, actual));
    }
    segment.records.push_back(WalRecord{lsn, payload});
    pos += kWalRecordFrameBytes + len;
  }
  // The count decides where the records end, so a count that is too low leaves bytes over and is
  // refused here.
  if (pos != footer) throw corrupted(fmt::format("{} trailing bytes after records", footer - pos));
  // Moving the shared pointer leaves the string where it is, so the payload views stay valid.
  segment.bytes = std::move(bytes);
  return segment;
}

}  // namespace zelkra::storage::wal
