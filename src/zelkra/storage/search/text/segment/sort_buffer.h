// The sort buffer of a text v4 build: sort records held in memory until the next one would
// carry the buffer past half the memory budget B, then spilled as a sorted run into the run
// tiers. A record costs 48 bytes plus its term, counted over the buffer's allocated capacity;
// one record may cost at most max(4096, B / 8), the same bound a run is read back with.
//
// A build whose records fit never touches a run file: `finish` sorts the buffer in memory and
// streams it. Otherwise runs are merged many at once, as many as B / 4 holds readers for (each
// a read buffer and a head record of the longest key buffered), at least two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "zelkra/storage/search/text/segment/interned_sort_records.h"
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

// Every record of a build in order: the buffer sorted in memory, or the runs left for one final
// merge. Streamed once.
class SortedRecords {
 public:
  SortedRecords() = default;
  SortedRecords(InternedSortRecords in_memory, std::vector<SortedRun> runs, uint64_t record_budget)
      : in_memory_(std::move(in_memory)), runs_(std::move(runs)), record_budget_(record_budget) {}

  bool empty() const { return in_memory_.empty() && runs_.empty(); }
  // The memory the records held in memory occupy while they are streamed.
  uint64_t resident_bytes() const { return in_memory_.resident_bytes(); }
  bool in_memory() const { return !in_memory_.empty(); }
  // Hands every record to `sink` in order and lets the memory and the runs go.
  void stream(const SortRecordSink& sink) &&;

 private:
  InternedSortRecords in_memory_;  // sorted
  std::vector<SortedRun> runs_;
  uint64_t record_budget_ = 0;
};

class SortBuffer {
 public:
  SortBuffer(uint64_t memory_budget_bytes, std::optional<std::filesystem::path> spool_dir);

  // Buffers one record, spilling first when it would pass B / 2. `held_term_bytes` is memory
  // the caller holds beside the buffer (the last term statistic), counted in the peak.
  void add(const SortRecord& record, uint64_t held_term_bytes = 0);
  // The memory check without a record: updates the peaks and refuses a peak above B.
  void check_memory(uint64_t held_term_bytes = 0);
  // Spills what is buffered (nothing when empty).
  void spill();
  // The records in order: kept in memory when nothing was spilled and they occupy at most
  // `in_memory_limit` bytes, else spilled and left as runs for one merge.
  SortedRecords finish(uint64_t in_memory_limit) &&;

  // The per-record budget: max(4096, B / 8).
  uint64_t record_budget() const { return record_budget_; }
  // How many runs one merge reads at once.
  size_t fan_in() const;
  const SortBufferStats& stats() const { return stats_; }
  size_t run_count() const { return tiers_.occupied(); }
  size_t buffered() const { return records_.size(); }
  // The records buffered since the last spill, in the order they came.
  std::vector<SortRecord> buffered_records() const { return records_.records(); }

 private:
  uint64_t budget_;
  uint64_t record_budget_;
  std::optional<std::filesystem::path> spool_dir_;
  InternedSortRecords records_;
  uint64_t term_bytes_ = 0;
  uint64_t longest_key_ = 0;
  RunTiers tiers_;
  SortBufferStats stats_;
};

}  // namespace zelkra::storage::text_v4
