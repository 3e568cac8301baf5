/*
 * Buffers text sort records within a memory budget and yields them in one total order, from memory
 * or by merging sorted runs. SortBuffer::add feeds InternedSortRecords, which replaces each key by
 * a number. When half the budget would be passed, spill sorts the records, writes them as a run
 * and empties the buffer for reuse. finish either moves the sorted buffer into a SortedRecords or
 * spills the rest and hands over the remaining runs. Sorting closes a buffer to further adds until
 * clear, and both stream and finish consume their object.
 */
#include "zelkra/storage/search/text/segment/sort_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <tuple>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

// Flipping the top bit maps signed order onto unsigned order: -1 becomes 0x7FFFFFFFFFFFFFFF, 0
// becomes 0x8000000000000000 and 1 becomes 0x8000000000000001. The same XOR undoes it in fill.
constexpr uint64_t kDeltaSignFlip = uint64_t{1} << 63;

}  // namespace

// Leaves out key and kind, so it is meaningful only inside one (key, kind) bucket. Fields a kind
// does not use are 0 on both sides and never decide.
bool InternedSortRecords::entry_less(const Entry& a, const Entry& b) {
  return std::tie(a.value, a.position, a.document_length, a.sign_up) <
         std::tie(b.value, b.position, b.document_length, b.sign_up);
}

bool InternedSortRecords::entry_equal(const Entry& a, const Entry& b) {
  return a.value == b.value && a.position == b.position && a.document_length == b.document_length &&
         a.sign_up == b.sign_up;
}

// Sizes run 64, 128, 256 and so on. They must stay powers of two, because hash & mask stands in
// for a modulo. Reinsertion needs no key comparison: the keys are distinct and their hashes are
// kept.
void InternedSortRecords::grow_table() {
  const size_t size = std::max<size_t>(64, table_.size() * 2);
  table_.assign(size, 0);
  const size_t mask = size - 1;
  for (uint32_t k = 0; k < keys_.size(); ++k) {
    size_t slot = key_hashes_[k] & mask;
    while (table_[slot] != 0) slot = (slot + 1) & mask;
    table_[slot] = k + 1;
  }
}

uint32_t InternedSortRecords::intern(const std::string& key) {
  // At most half the table is occupied, so every probe ends at an empty slot.
  if ((keys_.size() + 1) * 2 > table_.size()) grow_table();
  // The stored hash is compared before the key, so most colliding slots are passed without
  // comparing strings.
  const uint64_t hash = std::hash<std::string_view>{}(key);
  const size_t mask = table_.size() - 1;
  size_t slot = hash & mask;
  while (const uint32_t held = table_[slot]) {
    if (key_hashes_[held - 1] == hash && keys_[held - 1] == key) return held - 1;
    slot = (slot + 1) & mask;
  }
  // Slots store the key number plus one, which must fit 32 bits, and for_each uses UINT32_MAX to
  // mean no key yet, so a key number must never reach it.
  if (keys_.size() >= UINT32_MAX - 1) {
    throw StorageError::invariant("text v4 sort buffer holds too many distinct keys");
  }
  const auto k = static_cast<uint32_t>(keys_.size());
  keys_.push_back(key);
  key_hashes_.push_back(hash);
  table_[slot] = k + 1;
  return k;
}

void InternedSortRecords::add(const SortRecord& r) {
  // sort has released the key table and the hashes that intern needs, so a sorted buffer takes
  // records again only after clear.
  if (sorted_) throw StorageError::invariant("text v4 sort buffer grows after it was sorted");
  // The bucket offsets in sort are 32-bit counts of entries.
  if (entries_.size() >= UINT32_MAX - 1) {
    throw StorageError::invariant("text v4 sort buffer holds too many records");
  }
  Entry e;
  e.key = intern(r.key);
  e.kind = static_cast<uint8_t>(r.kind);
  switch (r.kind) {
    case SortRecord::Kind::NativeFilter:
      e.value = r.ordinal;
      break;
    case SortRecord::Kind::TermChange:
      e.value = r.mutation;
      // Only the direction is kept: a negative sign comes back from fill as -1, any other as +1.
      e.sign_up = r.sign < 0 ? 0 : 1;
      break;
    case SortRecord::Kind::TermStatDelta:
      e.value = static_cast<uint64_t>(r.delta) ^ kDeltaSignFlip;
      break;
    case SortRecord::Kind::Occurrence:
      e.value = r.ordinal;
      e.position = r.position;
      e.document_length = r.document_length;
      break;
  }
  entries_.push_back(e);
}

// Ranks the distinct keys, scatters the entries into (rank, kind) buckets, then checks or sorts
// each bucket. Entries keep their original key numbers, so keys_ itself is never reordered.
void InternedSortRecords::sort() {
  if (sorted_) return;
  sorted_ = true;
  // Assigning `{}` would keep the capacity: these swap it away.
  std::vector<uint32_t>().swap(table_);
  std::vector<uint64_t>().swap(key_hashes_);
  const size_t key_count = keys_.size();
  // rank inverts by_key. If "b" was interned as 0 and "a" as 1, by_key is {1, 0}, and so rank[1] =
  // 0 and rank[0] = 1.
  std::vector<uint32_t> rank(key_count);
  {
    std::vector<uint32_t> by_key(key_count);
    std::iota(by_key.begin(), by_key.end(), 0);
    std::sort(by_key.begin(), by_key.end(),
              [&](uint32_t a, uint32_t b) { return keys_[a] < keys_[b]; });
    for (uint32_t i = 0; i < key_count; ++i) rank[by_key[i]] = i;
  }
  // Bucket (rank, kind), four kinds to a key; a stable scatter keeps each bucket in arrival
  // order.
  std::vector<uint32_t> bucket_end(key_count * 4 + 1, 0);
  // Counts go one place to the right so that the prefix sum gives bucket starts. Bucket sizes 2,
  // 0, 3, 1 are stored as {0, 2, 0, 3, 1} and sum to {0, 2, 2, 5, 6}. The factor 4 relies on kinds
  // being 0 to 3; a larger value would land in the next key's buckets.
  for (const Entry& e : entries_) ++bucket_end[size_t{rank[e.key]} * 4 + e.kind + 1];
  std::partial_sum(bucket_end.begin(), bucket_end.end(), bucket_end.begin());
  {
    // Old and new entry arrays are alive together until the swap, so sorting briefly needs room
    // for the entries twice.
    std::vector<Entry> placed(entries_.size());
    for (const Entry& e : entries_) placed[bucket_end[size_t{rank[e.key]} * 4 + e.kind]++] = e;
    entries_.swap(placed);
  }
  // bucket_end[b] is now where bucket b ends (it started where bucket b - 1 ended).
  size_t begin = 0;
  for (size_t b = 0; b + 1 < bucket_end.size(); ++b) {
    const size_t end = bucket_end[b];
    bool ordered = true;
    // The comparison is strict, so two equal neighbours also count as out of order. That sends
    // duplicates into the branch below, where sorting makes them adjacent and the check finds
    // them.
    for (size_t i = begin + 1; ordered && i < end; ++i) {
      ordered = entry_less(entries_[i - 1], entries_[i]);
    }
    if (!ordered) {
      std::sort(entries_.begin() + begin, entries_.begin() + end, entry_less);
      for (size_t i = begin + 1; i < end; ++i) {
        if (entry_equal(entries_[i - 1], entries_[i])) {
          throw StorageError::invariant("text v4 external sort contains duplicate records");
        }
      }
    }
    begin = end;
  }
}

// Every field is reset first because for_each reuses one record: an Occurrence's position would
// otherwise leak into a following record of another kind.
void InternedSortRecords::fill(SortRecord& out, const Entry& e) const {
  out.kind = static_cast<SortRecord::Kind>(e.kind);
  out.ordinal = 0;
  out.mutation = 0;
  out.sign = 1;
  out.delta = 0;
  out.position = 0;
  out.document_length = 0;
  switch (out.kind) {
    case SortRecord::Kind::NativeFilter:
      out.ordinal = e.value;
      break;
    case SortRecord::Kind::TermChange:
      out.mutation = e.value;
      out.sign = e.sign_up ? 1 : -1;
      break;
    case SortRecord::Kind::TermStatDelta:
      out.delta = static_cast<int64_t>(e.value ^ kDeltaSignFlip);
      break;
    case SortRecord::Kind::Occurrence:
      out.ordinal = e.value;
      out.position = e.position;
      out.document_length = e.document_length;
      break;
  }
}

void InternedSortRecords::for_each(const std::function<void(const SortRecord&)>& visit) const {
  SortRecord record;
  uint32_t key = UINT32_MAX;
  for (const Entry& e : entries_) {
    // Sorted records of one key are neighbours: the key is copied once per run of them.
    if (e.key != key) {
      key = e.key;
      record.key = keys_[key];
    }
    fill(record, e);
    visit(record);
  }
}

std::vector<SortRecord> InternedSortRecords::records() const {
  std::vector<SortRecord> out;
  out.reserve(entries_.size());
  for_each([&](const SortRecord& r) { out.push_back(r); });
  return out;
}

// Keys short enough to live inside the string object are already counted by sizeof; longer ones
// add their heap buffer and its terminator.
uint64_t InternedSortRecords::resident_bytes() const {
  uint64_t bytes = entries_.capacity() * sizeof(Entry) + keys_.capacity() * sizeof(std::string) +
                   key_hashes_.capacity() * sizeof(uint64_t) + table_.capacity() * sizeof(uint32_t);
  for (const std::string& k : keys_) {
    if (k.capacity() > std::string().capacity()) bytes += k.capacity() + 1;
  }
  return bytes;
}

void InternedSortRecords::clear() {
  std::vector<Entry>().swap(entries_);
  std::vector<std::string>().swap(keys_);
  std::vector<uint64_t>().swap(key_hashes_);
  std::vector<uint32_t>().swap(table_);
  sorted_ = false;
}

std::optional<SortedRun> spill_sorted_run(InternedSortRecords& buffer,
                                          const std::optional<std::filesystem::path>& spool_dir) {
  // Nothing is created for an empty buffer. The sort also comes before the writer, so duplicate
  // records throw before a spool is opened.
  if (buffer.empty()) return std::nullopt;
  buffer.sort();
  RunWriter writer(new_run_spool(spool_dir));
  buffer.for_each([&](const SortRecord& r) { writer.push(r); });
  buffer.clear();
  return std::move(writer).finish();
}

void SortedRecords::stream(const SortRecordSink& sink) && {
  if (!in_memory_.empty()) {
    in_memory_.for_each(sink);
    in_memory_.clear();
  }
  if (!runs_.empty()) merge_runs(std::move(runs_), record_budget_, sink);
  runs_.clear();
}

// Members are initialised in declaration order, so record_budget_ is ready for tiers_, and
// spool_dir is copied before it is moved.
SortBuffer::SortBuffer(uint64_t memory_budget_bytes, std::optional<std::filesystem::path> spool_dir)
    : budget_(memory_budget_bytes),
      record_budget_(std::max<uint64_t>(4096, memory_budget_bytes / 8)),
      spool_dir_(spool_dir),
      tiers_(std::move(spool_dir), record_budget_) {}

size_t SortBuffer::fan_in() const {
  // longest_key_ is not reset by a spill, since runs written earlier may still hold that key as a
  // head record.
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
    // For a budget of 262144 the cap is 131072 / 48 = 2730, so capacity goes 16, 32, up to 2048,
    // then 2730. A 2731st record projects to at least 131088 bytes and has spilled already.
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
  // Tests the recorded peak, which never falls, so once the budget is exceeded every later call
  // throws as well.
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
    // Sorting first frees the key table and hashes, so the size compared is what streaming will
    // really hold. If it is too large, the sort inside spill returns at once.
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
