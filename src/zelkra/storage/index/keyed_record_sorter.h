// KeyedRecordSorter: sorts records of a fixed-length key and a value of any length within a
// memory budget, for builds that get their rows in one order and write them in another (the
// inverse edge table of a flush: rows come by source, the table is keyed by target).
//
// Records are appended to one arena, each (little-endian) u32 value length | key | value, and
// a slot per record (the key's first 8 bytes as a big-endian integer and the arena offset) is
// what gets sorted. When the next record would take the arena and the slots above the budget,
// they are sorted and spilled as one run to an anonymous spool file in the same layout, written
// 1 MiB at a time. finish() sorts what is left: without a spill the records are read from the
// arena; with spills the last buffer becomes a run too, runs are merged 64 at a time until at
// most 64 remain, and their merge is read through a 256 KiB buffer per run.
//
// Order: key bytes ascending (unsigned); records of equal keys keep their push order. Every run
// carries the XXH3-64 of its bytes, checked when the run has been read to its end, so a scratch
// file that changed under the build fails it ("sort run checksum mismatch") instead of writing
// wrong rows. Every spool file is closed (and so removed) with the sorter or its stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/spool_temp_file.h"

namespace zelkra::storage {

inline constexpr size_t kKeyedSortFanIn = 64;

// A buffered record: the key's first 8 bytes as a big-endian integer (most comparisons end
// there) and where the record starts in the arena (block << 32 | position: push order).
struct KeyedSlot {
  uint64_t head = 0;
  uint64_t offset = 0;
};

// One sorted run in a spool file.
struct KeyedRun {
  SpoolTempFile file;
  uint64_t count = 0;
  uint64_t length = 0;
  uint64_t checksum = 0;  // XXH3-64 of the run's bytes
};

// The ordered records of a finished sorter, read once to their end.
class SortedKeyedRecords {
 public:
  SortedKeyedRecords();
  ~SortedKeyedRecords();
  SortedKeyedRecords(SortedKeyedRecords&&) noexcept;
  SortedKeyedRecords& operator=(SortedKeyedRecords&&) noexcept;

  // The next record; false at the end. The views stay valid until the next call.
  bool next(std::string_view& key, std::string_view& value);
  // Records not yet returned.
  uint64_t remaining() const noexcept { return remaining_; }
  // How many runs are merged into this stream (0: the records never left memory).
  size_t runs() const noexcept { return sources_.size(); }

 private:
  friend class KeyedRecordSorter;
  struct Source;
  struct InMemory;

  std::unique_ptr<InMemory> memory_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<uint32_t> heap_;  // indices of sources_ with a current record
  size_t key_bytes_ = 0;
  uint64_t remaining_ = 0;
  bool started_ = false;
};

class KeyedRecordSorter {
 public:
  // `key_bytes` at least 1; a budget below one record still sorts, one record a run.
  KeyedRecordSorter(size_t key_bytes, uint64_t budget_bytes,
                    core::EnvLookup env = core::process_env());
  ~KeyedRecordSorter();
  KeyedRecordSorter(KeyedRecordSorter&&) noexcept;
  KeyedRecordSorter& operator=(KeyedRecordSorter&&) noexcept;

  // `key` must be key_bytes long (StorageError::Invariant otherwise); a value of 2^32 bytes or
  // more is StorageError::Invariant "sort record value exceeds u32".
  void push(std::string_view key, std::string_view value);
  SortedKeyedRecords finish() &&;

  uint64_t pushed() const noexcept { return pushed_; }
  // Runs spilled so far and not yet merged into a higher level, per level.
  std::vector<size_t> level_sizes() const;

 private:
  const char* record_at(uint64_t offset) const;
  void sort_slots();
  void clear_buffer();
  void spill();
  SortedKeyedRecords stream(std::vector<KeyedRun> runs) const;
  KeyedRun merge(std::vector<KeyedRun> runs) const;

  size_t key_bytes_;
  uint64_t budget_;
  core::EnvLookup env_;
  std::vector<std::unique_ptr<char[]>> blocks_;  // the arena
  size_t block_capacity_ = 0;                    // of the last block
  size_t block_used_ = 0;                        // of the last block
  std::vector<KeyedSlot> slots_;
  uint64_t used_ = 0;  // arena bytes and slots charged against the budget
  std::vector<std::vector<KeyedRun>> levels_;
  uint64_t pushed_ = 0;
};

}  // namespace zelkra::storage
