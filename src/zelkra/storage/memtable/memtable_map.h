// MemtableMap: the container of the memtable and of the staged overlay. A persistent ordered
// map from MemKey to the latest write of that key, so that a copy (a snapshot's view) costs one
// reference count and stays unchanged while the writer goes on inserting.
//
// Beside the map it keeps a byte estimate: per entry, the key's size (16 for a node key, the
// edge type's length + 32 for an edge key) + the payload's length (0 for a tombstone) + 24.
// Replacing an entry changes the estimate by the difference of the two payload lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "zelkra/core/containers/persistent_map.h"
#include "zelkra/storage/record/mem_key.h"
#include "zelkra/storage/record/shared_bytes.h"

namespace zelkra::storage {

// Encoded bytes handed between the staging and commit paths (the WAL entries of a batch).
using SharedPayload = std::shared_ptr<const std::string>;

// 16 bytes: the record JSON is one counted block shared, never copied, between the staged
// operation, the overlay and the memtable.
struct MemtableEntry {
  SharedBytes payload;  // null for a tombstone
  uint64_t lsn = 0;

  bool is_tombstone() const noexcept { return payload == nullptr; }
};
static_assert(sizeof(MemtableEntry) == 16, "a memtable entry is the record's block and its lsn");

}  // namespace zelkra::storage

// Memtables hold millions of 56-byte entries: nodes of about 2 KiB (36 entries a leaf) spend
// about 60 bytes per entry on leaves and inner levels together, against about 72 with the
// default 512-byte nodes. A batch copies a shared leaf once, so commits pay little for it.
template <>
struct zelkra::core::PersistentMapNodeBytes<zelkra::storage::MemKey, zelkra::storage::MemtableEntry>
    : std::integral_constant<std::size_t, 2048> {};

namespace zelkra::storage {

class MemtableMap {
 public:
  using Map = core::PersistentMap<MemKey, MemtableEntry>;
  using const_iterator = Map::const_iterator;

  // Adds the entry or replaces that of an equal key (the last insertion of a key wins).
  void insert(MemKey key, MemtableEntry entry);

  // The map of a bulk build (Map::from_sorted) made elsewhere, with its estimate summed over
  // entry_bytes.
  static MemtableMap adopt(Map map, uint64_t approx_bytes) {
    MemtableMap out;
    out.map_ = std::move(map);
    out.approx_bytes_ = approx_bytes;
    return out;
  }

  const MemtableEntry* get(const MemKey& key) const { return map_.get(key); }
  size_t entry_count() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  uint64_t approx_bytes() const noexcept { return approx_bytes_; }

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator lower_bound(const MemKey& key) const { return map_.lower_bound(key); }
  const Map& map() const noexcept { return map_; }

  // Many insertions through one transient batch of the persistent map: nodes the batch
  // created are updated in place instead of being copied once per insertion.
  //
  //   MemtableMap::Batch batch(memtable);
  //   for (...) batch.insert(key, entry);
  //   batch.finish();
  class Batch {
   public:
    explicit Batch(MemtableMap& target)
        : target_(target), tx_(target.map_.transient()), bytes_(target.approx_bytes_) {}
    void insert(MemKey key, MemtableEntry entry);
    // Installs the result in the target map.
    void finish();

   private:
    MemtableMap& target_;
    Map::Transient tx_;
    uint64_t bytes_;
  };

  // The estimate's share of one entry.
  static uint64_t entry_bytes(const MemKey& key, const MemtableEntry& entry) noexcept;
  static uint64_t key_bytes(const MemKey& key) noexcept;

 private:
  static constexpr uint64_t kEntryOverhead = 24;

  Map map_;
  uint64_t approx_bytes_ = 0;
};

// An immutable view of the memtable that snapshots share; replaced after every change.
using MemtableView = std::shared_ptr<const MemtableMap>;

}  // namespace zelkra::storage
