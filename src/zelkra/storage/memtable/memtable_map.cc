/*
 * Keeps the byte estimate in step with the persistent map on insertion, singly or through a Batch.
 * Both insert paths note the key's size and hold the payload before they move their arguments into
 * the map, then let estimate_after settle the sum. A Batch works on its own transient and running
 * total, which reach the target at finish.
 */
#include "zelkra/storage/memtable/memtable_map.h"

namespace zelkra::storage {

namespace {

uint64_t payload_bytes(const MemtableEntry& entry) noexcept { return entry.payload.size(); }

// The estimate after `entry` went in under a key of `key_size`, replacing `replaced` if any:
// the two shares differ only in their payloads.
uint64_t estimate_after(uint64_t bytes, uint64_t key_size, const MemtableEntry& entry,
                        const std::optional<MemtableEntry>& replaced) {
  // Key and overhead were counted at the first insertion. A node entry of 70 whose 30-byte payload
  // gives way to one of 10 becomes 70 + 10 - 30 = 50.
  if (replaced) return bytes + payload_bytes(entry) - payload_bytes(*replaced);
  // This 24 must stay equal to kEntryOverhead, or a map filled by insert and an adopted one summed
  // over entry_bytes would disagree.
  return bytes + key_size + payload_bytes(entry) + 24;
}

}  // namespace

uint64_t MemtableMap::key_bytes(const MemKey& key) noexcept {
  if (const MemKey::Edge* e = key.as_edge()) return e->edge_type.size() + 32;
  return 16;
}

uint64_t MemtableMap::entry_bytes(const MemKey& key, const MemtableEntry& entry) noexcept {
  return key_bytes(key) + payload_bytes(entry) + kEntryOverhead;
}

void MemtableMap::insert(MemKey key, MemtableEntry entry) {
  const uint64_t key_size = key_bytes(key);
  const MemtableEntry kept{entry.payload, entry.lsn};
  std::optional<MemtableEntry> replaced = map_.insert_or_assign(std::move(key), std::move(entry));
  approx_bytes_ = estimate_after(approx_bytes_, key_size, kept, replaced);
}

void MemtableMap::Batch::insert(MemKey key, MemtableEntry entry) {
  const uint64_t key_size = key_bytes(key);
  const MemtableEntry kept{entry.payload, entry.lsn};
  std::optional<MemtableEntry> replaced = tx_.insert_or_assign(std::move(key), std::move(entry));
  bytes_ = estimate_after(bytes_, key_size, kept, replaced);
}

void MemtableMap::Batch::finish() {
  // Replaces map and estimate whole, so anything inserted straight into the target since the batch
  // began is lost.
  target_.map_ = tx_.persistent();
  target_.approx_bytes_ = bytes_;
}

}  // namespace zelkra::storage
