#include "zelkra/storage/search/text/segment/sort_buffer.h"

#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

void SortedRecords::stream(const SortRecordSink& sink) && {
  if (!in_memory_.empty()) {
    in_memory_.for_each(sink);
    in_memory_.clear();
  }
  if (!runs_.empty()) merge_runs(std::move(runs_), record_budget_, sink);
  runs_.clear();
}

SortBuffer::SortBuffer(uint64_t memory_budget_bytes, std::optional<std::filesystem::path> spool_dir)
    : budget_(memory_budget_bytes),
      record_budget_(std::max<uint64_t>(4096, memory_budget_bytes / 8)),
      spool_dir_(spool_dir),
      tiers_(std::move(spool_dir), record_budget_) {}

size_t SortBuffer::fan_in() const {
  const uint64_t per_run = kRunMergeReaderBytes + kSortRecordOverheadBytes + longest_key_;
  return static_cast<size_t>(std::clamp<uint64_t>(budget_ / 4 / per_run, 2, kMaxRunFanIn));
}

void SortBuffer::add(const SortRecord& record, uint64_t held_term_bytes) {
  const uint64_t r = record.key.size();
  if (r + kSortRecordOverheadBytes > record_budget_) {
    throw StorageError::precondition(
        fmt::format("one text v4 sort record requires {} bytes, above the per-record budget",
                    r + kSortRecordOverheadBytes));
  }
  const uint64_t projection = (records_.size() + 1) * kSortRecordOverheadBytes + term_bytes_ + r;
  // The sort numbers records with 32 bits.
  if (projection > budget_ / 2 || records_.size() >= UINT32_MAX - 2) spill();
  // Capacity grows by doubling but never past the records half the budget can hold, so the
  // counted capacity stays within B / 2 as well.
  if (records_.size() == records_.capacity()) {
    const uint64_t cap = std::max<uint64_t>(1, budget_ / 2 / kSortRecordOverheadBytes);
    records_.reserve(std::min<uint64_t>(cap, std::max<uint64_t>(16, records_.capacity() * 2)));
  }
  records_.add(record);
  term_bytes_ += r;
  longest_key_ = std::max(longest_key_, r);
  check_memory(held_term_bytes);
}

void SortBuffer::check_memory(uint64_t held_term_bytes) {
  const uint64_t buffer_bytes = records_.capacity() * kSortRecordOverheadBytes + term_bytes_;
  stats_.peak_sort_buffer_bytes = std::max(stats_.peak_sort_buffer_bytes, buffer_bytes);
  stats_.peak_logical_bytes =
      std::max(stats_.peak_logical_bytes, saturating_add(buffer_bytes, held_term_bytes));
  if (stats_.peak_logical_bytes > budget_) {
    throw StorageError::invariant("text v4 external logical memory exceeded configured budget");
  }
}

void SortBuffer::spill() {
  std::optional<SortedRun> run = spill_sorted_run(records_, spool_dir_);
  term_bytes_ = 0;
  if (!run) return;
  stats_.spill_count = saturating_add(stats_.spill_count, 1);
  stats_.run_bytes = saturating_add(stats_.run_bytes, run->length);
  stats_.run_bytes =
      saturating_add(stats_.run_bytes, tiers_.add(std::move(*run), fan_in(), stats_.merge_count));
}

SortedRecords SortBuffer::finish(uint64_t in_memory_limit) && {
  if (stats_.spill_count == 0 && !records_.empty()) {
    records_.sort();
    if (records_.resident_bytes() <= in_memory_limit) {
      term_bytes_ = 0;
      return SortedRecords(std::move(records_), {}, record_budget_);
    }
  }
  spill();
  return SortedRecords({},
                       std::move(tiers_).take_final(fan_in(), stats_.merge_count, stats_.run_bytes),
                       record_budget_);
}

}  // namespace zelkra::storage::text_v4
