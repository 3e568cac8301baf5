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
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/search/text/segment/run_file.h"
#include "zelkra/storage/search/text/segment/sort_record.h"

namespace zelkra::storage::text_v4 {

// The in-memory records of a text v4 sort buffer, with their keys interned: each distinct key is
// held once and a record is a fixed 24-byte entry naming its key by number. Sorting ranks the
// distinct keys once, then places every record by a counting sort on (key rank, kind): no byte
// string is compared per record. Within one (key, kind) bucket the builder pushes records in
// their order already (ordinals and mutation ordinals only grow), so a bucket is only checked;
// a bucket that arrived out of order is sorted on its integer fields.
//
// The result is the order of SortRecord (sort_record.h); equal records are refused with
// Invariant "text v4 external sort contains duplicate records".
class InternedSortRecords {
 public:
  void add(const SortRecord& record);
  size_t size() const { return entries_.size(); }
  size_t capacity() const { return entries_.capacity(); }
  void reserve(size_t n) { entries_.reserve(n); }
  bool empty() const { return entries_.empty(); }

  // Puts the records in their total order; `for_each` then visits them in it.
  void sort();
  // Visits every record, in arrival order before `sort` and in sorted order after it. The
  // record passed is reused between calls.
  void for_each(const std::function<void(const SortRecord&)>& visit) const;
  // The records as SortRecords, in the order `for_each` visits them.
  std::vector<SortRecord> records() const;

  // The bytes these records occupy: entries, keys and the key table.
  uint64_t resident_bytes() const;
  // Drops every record and gives the memory back.
  void clear();

 private:
  // The fields that order records of one key, after the kind: value (ordinal, mutation ordinal,
  // or the delta with its sign bit flipped so that unsigned order is signed order), position,
  // document length, then a TermChange's sign (0 for -1, 1 for +1). Unused fields are 0.
  struct Entry {
    uint64_t value = 0;
    uint32_t key = 0;
    uint32_t position = 0;
    uint32_t document_length = 0;
    uint8_t kind = 0;
    uint8_t sign_up = 0;
  };
  static bool entry_less(const Entry& a, const Entry& b);
  static bool entry_equal(const Entry& a, const Entry& b);
  uint32_t intern(const std::string& key);
  void grow_table();
  void fill(SortRecord& out, const Entry& e) const;

  std::vector<Entry> entries_;
  std::vector<std::string> keys_;
  std::vector<uint64_t> key_hashes_;
  std::vector<uint32_t> table_;  // open addressing: 0 empty, else key number + 1
  bool sorted_ = false;
};

// Sorts the buffered records and writes them as one run; the buffer is left empty with no
// memory held. An empty buffer writes no file. Equal records are Invariant "text v4 external
// sort contains duplicate records".
std::optional<SortedRun> spill_sorted_run(InternedSortRecords& buffer,
                                          const std::optional<std::filesystem::path>& spool_dir);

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
