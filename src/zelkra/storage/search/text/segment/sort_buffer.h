// The sort buffer of a text v4 build: sort records held in memory until the next one would
// carry the buffer past half the memory budget B, then spilled as a sorted run into the run
// slots. A record costs 48 bytes plus its term, counted over the buffer's allocated capacity;
// one record may cost at most max(4096, B / 8), the same bound a run is read back with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "zelkra/storage/search/text/segment/run_file.h"
#include "zelkra/storage/search/text/segment/sort_record.h"

namespace zelkra::storage::text_v4 {

struct SortBufferStats {
  uint64_t peak_sort_buffer_bytes = 0;
  uint64_t peak_logical_bytes = 0;
  uint64_t spill_count = 0;
  uint64_t merge_count = 0;
  uint64_t run_bytes = 0;
};

class SortBuffer {
 public:
  SortBuffer(uint64_t memory_budget_bytes, std::optional<std::filesystem::path> spool_dir);

  // Buffers one record, spilling first when it would pass B / 2. `held_term_bytes` is memory
  // the caller holds beside the buffer (the last term statistic), counted in the peak.
  void add(SortRecord record, uint64_t held_term_bytes = 0);
  // The memory check without a record: updates the peaks and refuses a peak above B.
  void check_memory(uint64_t held_term_bytes = 0);
  // Spills what is buffered (nothing when empty).
  void spill();
  // Spills the rest and merges every run into one; none when no record was ever buffered.
  std::optional<SortedRun> finish() &&;

  // The per-record budget: max(4096, B / 8).
  uint64_t record_budget() const { return record_budget_; }
  const SortBufferStats& stats() const { return stats_; }
  const RunSlots& slots() const { return slots_; }
  size_t buffered() const { return records_.size(); }
  // The records buffered since the last spill, in the order they came.
  const std::vector<SortRecord>& buffered_records() const { return records_; }

 private:
  uint64_t budget_;
  uint64_t record_budget_;
  std::optional<std::filesystem::path> spool_dir_;
  std::vector<SortRecord> records_;
  uint64_t term_bytes_ = 0;
  RunSlots slots_;
  SortBufferStats stats_;
};

}  // namespace zelkra::storage::text_v4
