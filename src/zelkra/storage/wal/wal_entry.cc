/*
 * Converts WAL entries to and from bytes as key, value, lsn, with the value led by a variant
 * number that tells a put from a tombstone. The size methods must match the encoders byte for
 * byte, because the entry's buffer is reserved from them.
 */
#include "zelkra/storage/wal/wal_entry.h"

namespace zelkra::storage {

namespace {
constexpr uint32_t kPutVariant = 0;
constexpr uint32_t kTombstoneVariant = 1;
}  // namespace

size_t WriteValue::encoded_size() const noexcept {
  const std::string* r = record();
  // Variant, length and record: a put of two bytes takes 4 + 8 + 2 = 14.
  return r ? 4 + 8 + r->size() : 4;
}

void WriteValue::encode(core::BinaryWriter& out) const {
  if (const std::string* r = record()) {
    out.variant(kPutVariant);
    out.bytes(*r);
  } else {
    out.variant(kTombstoneVariant);
  }
}

WriteValue WriteValue::decode(core::BinaryReader& in) {
  if (in.variant(2) == kTombstoneVariant) return tombstone();
  return put(std::string(in.bytes()));
}

size_t WalEntry::encoded_size() const noexcept {
  return key.encoded_size() + value.encoded_size() + 8;
}

std::string WalEntry::encode() const {
  core::BinaryWriter out;
  out.reserve(encoded_size());
  key.encode(out);
  value.encode(out);
  out.u64(lsn);
  return out.take();
}

WalEntry WalEntry::decode(std::string_view payload) {
  core::BinaryReader in(payload);
  WalEntry entry;
  entry.key = MemKey::decode(in);
  entry.value = WriteValue::decode(in);
  entry.lsn = in.u64();
  return entry;
}

WalEntryView WalEntryView::decode(std::string_view payload) {
  core::BinaryReader in(payload);
  WalEntryView entry;
  entry.key = MemKey::decode(in);
  // A tombstone has no bytes after its variant, so the lsn follows at once and record stays empty.
  if (in.variant(2) == kPutVariant) entry.record = in.bytes();
  entry.lsn = in.u64();
  return entry;
}

}  // namespace zelkra::storage
