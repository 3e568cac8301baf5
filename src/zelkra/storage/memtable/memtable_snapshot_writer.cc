/*
 * Encodes the memtable entries up to a covered LSN, together with a WAL segment list, into one
 * byte string. A first pass over the map counts the entries and sums their sizes; a second writes
 * them into a buffer reserved for the total. The body comes first, then magic, binding length,
 * binding and a closing hash over the bytes before it. The size functions and the encoding steps
 * must change together, since expect_size throws on a mismatch.
 */
#include "zelkra/storage/memtable/memtable_snapshot_writer.h"

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::recovery {

namespace {

using core::BinaryWriter;

constexpr uint32_t kPutVariant = 0;
constexpr uint32_t kTombstoneVariant = 1;

// A put with the payload "{}" takes the key's size + 8 for the LSN + 4 for the tag + 8 for the
// length + 2, a tombstone just the key + 8 + 4.
size_t entry_size(const MemKey& key, const MemtableEntry& entry) {
  return key.encoded_size() + 8 + (entry.payload ? 4 + 8 + entry.payload.size() : 4);
}

size_t binding_size(std::span<const catalog::WalSegmentDescriptor> binding) {
  // One byte for the option tag and eight for the segment count, so an empty binding still takes 9
  // bytes.
  size_t n = 1 + 8;
  for (const catalog::WalSegmentDescriptor& s : binding)
    n += 8 + 8 + s.path.size() + 8 + 1 + (s.xxh3 ? 8 : 0);
  return n;
}

// Guards the exact-size contract: a mismatch means the layout code above and the encoders
// below disagree, and the file would be refused at open.
void expect_size(const BinaryWriter& out, size_t expected, const char* part) {
  if (out.size() != expected) {
    throw core::StorageError::invariant(std::string("binary encoder: encode ") + part + ": wrote " +
                                        std::to_string(out.size()) + " bytes, expected " +
                                        std::to_string(expected));
  }
}

}  // namespace

std::string encode_memtable_snapshot(const MemtableMap& memtable, uint64_t covered_lsn,
                                     std::span<const catalog::WalSegmentDescriptor> binding) {
  uint64_t count = 0;
  size_t body_bytes = kMemtableSnapshotHeaderBytes;
  for (const auto& [key, entry] : memtable) {
    // The second loop must skip by the same test, or the count written in the header would not
    // match the entries that follow.
    if (entry.lsn > covered_lsn) continue;
    ++count;
    body_bytes += entry_size(key, entry);
  }
  const size_t binding_bytes = binding_size(binding);
  const size_t total = body_bytes + 8 + 8 + binding_bytes + 8;

  BinaryWriter out;
  out.reserve(total);
  out.u32(kMemtableSnapshotVersion);
  out.u64(covered_lsn);
  out.count(count);
  for (const auto& [key, entry] : memtable) {
    if (entry.lsn > covered_lsn) continue;
    key.encode(out);
    out.u64(entry.lsn);
    if (entry.payload) {
      out.variant(kPutVariant);
      out.bytes(entry.payload.view());
    } else {
      out.variant(kTombstoneVariant);
    }
  }
  expect_size(out, body_bytes, "memtable snapshot");
  out.raw(kMemtableSnapshotMagic);
  out.u64(binding_bytes);
  out.option_tag(true);
  out.count(binding.size());
  for (const catalog::WalSegmentDescriptor& s : binding) {
    out.u64(s.seq);
    out.string(s.path);
    out.u64(s.last_lsn);
    out.option_tag(s.xxh3.has_value());
    if (s.xxh3) out.u64(*s.xxh3);
  }
  expect_size(out, total - 8, "snapshot binding");
  // The hash comes last because it covers the bytes written so far, magic and binding included; it
  // fills the 8 bytes that the check above left out of `total`.
  out.u64(core::xxh3_64(out.data()));
  return out.take();
}

}  // namespace zelkra::storage::recovery
