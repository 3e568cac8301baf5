/*
 * Sorts records within a memory budget by writing sorted runs to spool files and merging them back
 * through a heap. push buffers records until the next one would pass the budget, spill turns the
 * buffer into a run and cascades full levels through merge_runs, and finish gathers the remaining
 * runs into one SortedPairs. That stream keeps one pending record per unfinished run and replaces
 * each record it returns from the run it came from. The piece sorts, the merge inside spill and
 * the heap share the order of scratch_record_less, and a run must be rewound before it is read.
 */
#include "zelkra/storage/index/external_pair_sorter.h"

#include <algorithm>
#include <cstring>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/index/index_bytes.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

using index_bytes::fail;

// refill refuses a longer key before it sizes the key buffer, so a damaged length field cannot
// cause a huge allocation.
constexpr uint64_t kMaxScratchKeyBytes = 65535;

using index_bytes::id_bytes;

// A spill sorts its buffer in up to this many pieces side by side on the CPU pool, each of at
// least kRecordsPerPiece records, and writes their merge.
constexpr size_t kMaxSortPieces = 8;
constexpr size_t kRecordsPerPiece = size_t{1} << 15;

// The key length is not part of the checksum. The writer and refill both call this, so a change to
// the order of the fields changes both sides together.
uint32_t record_crc(uint32_t tag, const core::NodeId& id, std::string_view key) {
  char tag_bytes[4];
  std::memcpy(tag_bytes, &tag, 4);
  uint32_t crc = core::crc32(std::string_view(tag_bytes, 4));
  crc = core::crc32_update(crc, id_bytes(id));
  return core::crc32_update(crc, key);
}

using index_bytes::load_u32;

}  // namespace

bool scratch_record_less(const ScratchPairRecord& a, const ScratchPairRecord& b) {
  if (a.tag != b.tag) return a.tag < b.tag;
  // char_traits<char>::compare orders bytes as unsigned char, a proper prefix first.
  if (const int c = std::string_view(a.key).compare(b.key); c != 0) return c < 0;
  return a.id < b.id;
}

void ScratchPairRecord::write(SpoolTempFile& file, const ScratchPairRecord& record) {
  if (record.key.size() > UINT32_MAX) fail("secondary-index scratch key exceeds u32");
  // Offsets in the head are tag 0, key length 4, id 8 and CRC 24, 28 bytes in all; refill reads
  // the same offsets.
  char head[kScratchRecordHeadBytes];
  const uint32_t key_length = static_cast<uint32_t>(record.key.size());
  const uint32_t crc = record_crc(record.tag, record.id, record.key);
  std::memcpy(head, &record.tag, 4);
  std::memcpy(head + 4, &key_length, 4);
  std::memcpy(head + 8, record.id.bytes.data(), 16);
  std::memcpy(head + 24, &crc, 4);
  file.write_all(std::string_view(head, sizeof head));
  file.write_all(record.key);
}

// ---- SortedPairs ----

SortedPairs::SortedPairs(std::vector<ScratchRun> runs, const QueryLimits* limits)
    : limits_(limits) {
  runs_.reserve(runs.size());
  for (ScratchRun& run : runs) {
    const uint64_t count = run.count;
    runs_.push_back(Source{std::move(run), count});
  }
  heap_.reserve(runs_.size());
  // Primes the heap with the first record of each run. A run with a count of zero adds nothing but
  // is still checked for trailing bytes, and a damaged first record throws from this constructor.
  for (size_t i = 0; i < runs_.size(); ++i) refill(i);
}

// std::push_heap keeps the greatest element first: "after" puts the smallest record, then
// the smallest run position, at the front.
bool SortedPairs::heap_after(const Pending& a, const Pending& b) {
  if (scratch_record_less(a.record, b.record)) return false;
  if (scratch_record_less(b.record, a.record)) return true;
  return a.run > b.run;
}

void SortedPairs::refill(size_t i) {
  Source& source = runs_[i];
  SpoolTempFile& file = source.run.file;
  // The run's count says it is finished, so one more readable byte means that count and file
  // disagree. Nothing is pushed, and the run drops out of the merge.
  if (source.remaining == 0) {
    char extra;
    if (file.read_some(&extra, 1) != 0) fail("secondary-index scratch run has trailing bytes");
    return;
  }
  char head[kScratchRecordHeadBytes];
  if (file.read_some(head, sizeof head) != sizeof head) {
    throw StorageError::io(core::IoError::other("failed to fill whole buffer"));
  }
  Pending pending;
  pending.run = i;
  pending.record.tag = load_u32(head);
  const uint32_t key_length = load_u32(head + 4);
  std::memcpy(pending.record.id.bytes.data(), head + 8, 16);
  const uint32_t stored_crc = load_u32(head + 24);
  // This has to come before the resize: the checksum can only be tested once the key has been
  // read.
  if (key_length > kMaxScratchKeyBytes) {
    fail("secondary-index scratch key exceeds paged wire limit");
  }
  pending.record.key.resize(key_length);
  if (file.read_some(pending.record.key.data(), key_length) != key_length) {
    throw StorageError::io(core::IoError::other("failed to fill whole buffer"));
  }
  if (record_crc(pending.record.tag, pending.record.id, pending.record.key) != stored_crc) {
    fail("secondary-index scratch checksum mismatch");
  }
  --source.remaining;
  heap_.push_back(std::move(pending));
  std::push_heap(heap_.begin(), heap_.end(), heap_after);
}

std::optional<ScratchPairRecord> SortedPairs::next() {
  if (limits_ != nullptr) limits_->check_cancel_and_deadline();
  if (heap_.empty()) return std::nullopt;
  // pop_heap moves the smallest record to the back, where it can be moved out without disturbing
  // the heap.
  std::pop_heap(heap_.begin(), heap_.end(), heap_after);
  Pending top = std::move(heap_.back());
  heap_.pop_back();
  // Refilling before the return keeps one record of each unfinished run in the heap, without which
  // the next call could skip a smaller record. If the read fails, it throws here and top is not
  // returned.
  refill(top.run);
  return std::move(top.record);
}

// ---- ExternalPairSorter ----

ExternalPairSorter::ExternalPairSorter(uint64_t budget_bytes, core::EnvLookup env)
    : budget_(budget_bytes), env_(std::move(env)) {}

void ExternalPairSorter::push(uint32_t tag, std::string_view key, const core::NodeId& id) {
  uint64_t charge;
  // A sum that would wrap is held at the maximum, so it cannot pass for a small charge.
  if (__builtin_add_overflow(kScratchRecordCharge, uint64_t{key.size()}, &charge)) {
    charge = UINT64_MAX;
  }
  uint64_t after;
  if (__builtin_add_overflow(used_, charge, &after)) after = UINT64_MAX;
  // An empty buffer is not spilled, so a record heavier than the whole budget is still accepted.
  // With a budget of 640 and 640 used, an empty key gives 704, and the buffered records go out
  // first.
  if (!buffer_.empty() && after > budget_) spill();
  // The sum is worked out again because spill may have set used_ back to zero.
  if (__builtin_add_overflow(used_, charge, &used_)) {
    fail("secondary-index sort buffer exceeds usize");
  }
  buffer_.push_back(ScratchPairRecord{tag, std::string(key), id});
}

void ExternalPairSorter::spill() {
  if (buffer_.empty()) return;
  // Records equal under the order are equal in every field, so unstable sorts give the same
  // output as a stable one without its scratch buffer the size of the whole buffer. The pieces
  // are merged as they are written, so the run needs no second buffer either.
  core::ThreadPool& pool = core::cpu_pool();
  // With enough workers, 100,000 records give 100,000 / 32,768 = 3 pieces, and fewer than 65,536
  // give one. The pool must report at least one worker, as clamp needs an upper bound no lower
  // than its lower one.
  const size_t pieces = std::clamp<size_t>(buffer_.size() / kRecordsPerPiece, 1,
                                           std::min(kMaxSortPieces, pool.worker_count()));
  std::vector<size_t> bounds(pieces + 1);
  // Multiplying before dividing spreads the remainder: 100,000 records in 3 pieces get the bounds
  // 0, 33,333, 66,666 and 100,000.
  for (size_t i = 0; i <= pieces; ++i) bounds[i] = buffer_.size() * i / pieces;
  const auto at = [&](size_t i) { return buffer_.begin() + static_cast<std::ptrdiff_t>(i); };
  core::run_side_by_side(pool, pieces, 0, [&](size_t i) {
    std::sort(at(bounds[i]), at(bounds[i + 1]), scratch_record_less);
  });
  SpoolTempFile file = SpoolTempFile::create(env_);
  // next[i] is the first unwritten record of piece i, which is used up when it reaches bounds[i +
  // 1].
  std::vector<size_t> next(bounds.begin(), bounds.end() - 1);
  for (size_t written = 0; written < buffer_.size(); ++written) {
    // The value `pieces` means nothing chosen yet. One record is written per round, so some piece
    // still has one left and least is a valid index after the scan.
    size_t least = pieces;
    for (size_t i = 0; i < pieces; ++i) {
      if (next[i] == bounds[i + 1]) continue;
      if (least == pieces || scratch_record_less(buffer_[next[i]], buffer_[next[least]])) least = i;
    }
    ScratchPairRecord::write(file, buffer_[next[least]++]);
  }
  file.sync();
  file.rewind();
  // The buffer is emptied only after the whole run is written, so a failure above leaves the
  // records and used_ in place.
  const uint64_t count = buffer_.size();
  buffer_.clear();  // keeps the capacity: the next fill reuses it
  used_ = 0;

  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(ScratchRun{std::move(file), count});
  // A merge can fill the next level, so the loop climbs until a level has fewer than 32 runs. The
  // 1,024th spill merges level 0, then level 1, and leaves one run at level 2.
  for (size_t level = 0; level < levels_.size(); ++level) {
    if (levels_[level].size() < kPairSorterFanIn) break;
    std::vector<ScratchRun> full = std::move(levels_[level]);
    levels_[level].clear();
    ScratchRun merged = merge_runs(std::move(full));
    // Growing levels_ can move its elements, so levels are reached by index and no reference is
    // kept across this line.
    if (level + 1 == levels_.size()) levels_.emplace_back();
    levels_[level + 1].push_back(std::move(merged));
  }
}

ScratchRun ExternalPairSorter::merge_runs(std::vector<ScratchRun> runs) const {
  uint64_t total = 0;
  for (const ScratchRun& run : runs) {
    if (__builtin_add_overflow(total, run.count, &total)) {
      fail("secondary-index run count exceeds u64");  // `runs` closes the files on the way out
    }
  }
  // Without limits, this merge does not stop for a cancelled query or a passed deadline; those are
  // checked as the finished stream is read.
  SortedPairs merged(std::move(runs), nullptr);
  SpoolTempFile file = SpoolTempFile::create(env_);
  uint64_t written = 0;
  while (auto record = merged.next()) {
    ScratchPairRecord::write(file, *record);
    ++written;
  }
  if (written != total) fail("secondary-index merge lost scratch records");
  file.sync();
  file.rewind();
  return ScratchRun{std::move(file), total};
}

SortedPairs ExternalPairSorter::finish(const QueryLimits* limits) && {
  // The last buffered records become a run too, so the merge reads from files alone. This may
  // cascade levels once more.
  spill();
  std::vector<ScratchRun> runs;
  for (auto& level : levels_) {
    for (ScratchRun& run : level) runs.push_back(std::move(run));
  }
  levels_.clear();
  if (runs.empty()) return SortedPairs();
  // Each pass turns every group of up to 32 runs into one: 33 runs form groups of 32 and 1 and
  // leave 2. The bound limits how many runs are open in the final merge.
  while (runs.size() > kPairSorterFanIn) {
    std::vector<ScratchRun> merged;
    for (size_t start = 0; start < runs.size(); start += kPairSorterFanIn) {
      const size_t end = std::min(runs.size(), start + kPairSorterFanIn);
      std::vector<ScratchRun> group(std::make_move_iterator(runs.begin() + start),
                                    std::make_move_iterator(runs.begin() + end));
      merged.push_back(merge_runs(std::move(group)));
    }
    runs = std::move(merged);
  }
  return SortedPairs(std::move(runs), limits);
}

// A level emptied by a merge stays in the list as zero, so a position in the result is the level
// number.
std::vector<size_t> ExternalPairSorter::level_sizes() const {
  std::vector<size_t> sizes;
  for (const auto& level : levels_) sizes.push_back(level.size());
  return sizes;
}

}  // namespace zelkra::storage
