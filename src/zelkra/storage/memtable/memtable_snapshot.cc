/*
 * Turns a memtable snapshot into one checksummed byte string and back. The encoder writes the
 * binding to a buffer of its own first, because its length goes in front of it, then appends body,
 * appendix and a hash of everything so far. The decoder has to parse the entries before it can
 * check that hash, since nothing else tells where the appendix starts. It decodes the binding
 * last, once the checksum has matched, and reports decode errors of either part as
 * MemtableSnapshotError.
 */
#include "zelkra/storage/memtable/memtable_snapshot.h"

#include <fmt/format.h>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::recovery {

namespace {

using core::BinaryDecodeError;
using core::BinaryReader;
using core::BinaryWriter;

// The smallest entry: a node key (28), an lsn (8), a tombstone (4).
constexpr size_t kMinEntryBytes = 40;
constexpr size_t kAppendixFixedBytes = 8 + 8 + 8;  // magic, binding length, checksum

uint64_t read_le64(std::string_view b, size_t at) {
  uint64_t v = 0;
  // The cast to uint8_t comes first because a char of 0xff may be negative and would set the upper
  // bits too. Bytes 0x22, 0x11 and six zeros give 0x1122. The caller must make sure that 8 bytes
  // exist from `at` on.
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}

std::optional<std::vector<catalog::WalSegmentDescriptor>> decode_binding(std::string_view bytes) {
  BinaryReader in(bytes);
  // An absent binding (nullopt) is kept apart from a present one without segments (an empty list).
  if (!in.option_tag()) return std::nullopt;
  return in.sequence(sizeof(catalog::WalSegmentDescriptor), [](BinaryReader& r) {
    catalog::WalSegmentDescriptor segment;
    segment.seq = r.u64();
    segment.path = std::string(r.string());
    segment.last_lsn = r.u64();
    if (r.option_tag()) segment.xxh3 = r.u64();
    return segment;
  });
}

}  // namespace

MemtableSnapshot decode_memtable_snapshot(std::string_view bytes) {
  MemtableSnapshot snapshot;
  size_t body_end;
  try {
    BinaryReader in(bytes);
    snapshot.version = in.u32();
    snapshot.covered_lsn = in.u64();
    const uint64_t count = in.u64();
    // The count is not verified yet, so it must not size the allocation alone: with 400 bytes left
    // at most 10 entries are reserved, however large the count. If it is too large, the loop runs
    // until the reader throws.
    snapshot.entries.reserve(std::min<uint64_t>(count, in.remaining() / kMinEntryBytes));
    for (uint64_t i = 0; i < count; ++i) {
      MemtableSnapshotEntry entry;
      entry.key = MemKey::decode(in);
      entry.lsn = in.u64();
      entry.value = WriteValue::decode(in);
      snapshot.entries.push_back(std::move(entry));
    }
    body_end = in.position();
  } catch (const BinaryDecodeError& e) {
    throw MemtableSnapshotError(fmt::format("decode memtable snapshot prefix: {}", e.what()));
  }
  if (snapshot.version != kMemtableSnapshotVersion) {
    throw MemtableSnapshotError(
        fmt::format("snapshot payload version {} is unsupported (expected {})", snapshot.version,
                    kMemtableSnapshotVersion));
  }
  // body_end is a position the reader reached inside `bytes`, so the subtraction does not wrap.
  // Passing this check means that the magic and the binding length can be read below.
  if (bytes.size() - body_end < kAppendixFixedBytes) {
    throw MemtableSnapshotError("body is too short for the v2 appendix");
  }
  if (bytes.substr(body_end, 8) != kMemtableSnapshotMagic) {
    throw MemtableSnapshotError("missing or unknown snapshot appendix magic");
  }
  const uint64_t binding_len = read_le64(bytes, body_end + 8);
  // binding_len is still unverified and may be close to 2^64, so both sums are checked: a wrapped
  // end could match the real size and send the later reads out of bounds. The 16 is the magic plus
  // the length field.
  const std::optional<uint64_t> binding_end = core::checked_add(body_end + 16, binding_len);
  if (!binding_end) throw MemtableSnapshotError("snapshot binding end overflow");
  const std::optional<uint64_t> wire_len = core::checked_add(*binding_end, 8);
  if (!wire_len) throw MemtableSnapshotError("snapshot wire length overflow");
  // Tests for equality, so spare bytes after the checksum are refused too. A body of 212 and a
  // binding of 10 need exactly 212 + 16 + 10 + 8 = 246 bytes. After this the 8 checksum bytes are
  // known to exist at binding_end.
  if (*wire_len != bytes.size()) {
    throw MemtableSnapshotError(fmt::format("snapshot wire length mismatch: declared {}, actual {}",
                                            *wire_len, bytes.size()));
  }
  const uint64_t declared = read_le64(bytes, *binding_end);
  const uint64_t actual = core::xxh3_64(bytes.substr(0, *binding_end));
  if (declared != actual) {
    throw MemtableSnapshotError(
        fmt::format("snapshot checksum mismatch: declared {:#x}, actual {:#x}", declared, actual));
  }
  try {
    snapshot.wal_binding = decode_binding(bytes.substr(body_end + 16, binding_len));
  } catch (const BinaryDecodeError& e) {
    throw MemtableSnapshotError(fmt::format("decode snapshot binding: {}", e.what()));
  }
  return snapshot;
}

std::string encode_memtable_snapshot(const MemtableSnapshot& snapshot) {
  // Serves to reserve the output in one step; the bytes written do not depend on it.
  size_t body_bytes = kMemtableSnapshotHeaderBytes;
  for (const MemtableSnapshotEntry& e : snapshot.entries) {
    body_bytes += e.key.encoded_size() + 8 + e.value.encoded_size();
  }
  BinaryWriter binding;
  binding.option_tag(snapshot.wal_binding.has_value());
  if (snapshot.wal_binding) {
    binding.count(snapshot.wal_binding->size());
    // decode_binding reads these fields by position, so a change of order here needs the same
    // change there.
    for (const catalog::WalSegmentDescriptor& s : *snapshot.wal_binding) {
      binding.u64(s.seq);
      binding.string(s.path);
      binding.u64(s.last_lsn);
      binding.option_tag(s.xxh3.has_value());
      if (s.xxh3) binding.u64(*s.xxh3);
    }
  }
  BinaryWriter out;
  out.reserve(body_bytes + kAppendixFixedBytes + binding.size());
  // Written as given: another version than kMemtableSnapshotVersion encodes without an error and
  // is refused on decoding.
  out.u32(snapshot.version);
  out.u64(snapshot.covered_lsn);
  out.count(snapshot.entries.size());
  for (const MemtableSnapshotEntry& e : snapshot.entries) {
    e.key.encode(out);
    out.u64(e.lsn);
    e.value.encode(out);
  }
  out.raw(kMemtableSnapshotMagic);
  out.u64(binding.size());
  out.raw(binding.data());
  // The hash is computed before its own field is appended, so it covers exactly the bytes in front
  // of it.
  out.u64(core::xxh3_64(out.data()));
  return out.take();
}

}  // namespace zelkra::storage::recovery
