#include "zelkra/storage/writer/memtable_build.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "zelkra/core/runtime/heap_trim.h"
#include "zelkra/storage/record/shared_bytes_arena.h"

namespace zelkra::storage::recovery {

namespace {

using Entry = std::pair<MemKey, MemtableEntry>;
using SortedRun = MemtableMap::Map::SortedRun;

// Ranges per thread: many short ranges even out ranges that merge more slowly, and keep the
// ranges merged at once close together, so that parts are freed soon after their last range.
constexpr size_t kRangesPerThread = 16;
// Sampled keys per range: the cut keys split the entries evenly to within a few percent.
constexpr size_t kSamplesPerRange = 32;

// The keys that cut the parts' entries into about `ranges` ranges of equal size: range i holds
// the keys from cut i - 1 (inclusive) to cut i (exclusive), the first and last open-ended.
// Keys are sampled every `step` entries of each part, so each part weighs by its size.
std::vector<MemKey> range_cuts(const std::vector<ReplayPart>& parts, size_t total, size_t ranges) {
  if (ranges <= 1) return {};
  const size_t step = std::max<size_t>(1, total / (ranges * kSamplesPerRange));
  std::vector<MemKey> samples;
  samples.reserve(total / step + 1);
  size_t base = 0;  // entries before the part, counted over all parts
  for (const ReplayPart& part : parts) {
    // The entries whose overall position is step / 2 past a multiple of step.
    const size_t phase = base % step;
    const size_t first = phase <= step / 2 ? step / 2 - phase : step - phase + step / 2;
    for (size_t i = first; i < part.size(); i += step) samples.push_back(part[i].first);
    base += part.size();
  }
  std::vector<MemKey> cuts;
  if (samples.empty()) return cuts;
  std::sort(samples.begin(), samples.end());
  for (size_t r = 1; r < ranges; ++r) {
    const MemKey& cut = samples[r * samples.size() / ranges];
    if (cuts.empty() || cuts.back() < cut) cuts.push_back(cut);
  }
  return cuts;
}

// What one range's merge leaves: its run of leaves and its share of the memtable's estimate.
struct RangeRun {
  SortedRun run;
  uint64_t bytes = 0;
  bool superseded = false;  // a later part replaced an entry of this range
};

// The ranges holding a part's first and last keys: the part has entries in no other range.
struct PartSpan {
  size_t first = 1;
  size_t last = 0;  // an empty part spans no range
};

std::vector<PartSpan> part_spans(const std::vector<ReplayPart>& parts,
                                 const std::vector<MemKey>& cuts) {
  const auto range_of = [&cuts](const MemKey& key) {
    return static_cast<size_t>(std::upper_bound(cuts.begin(), cuts.end(), key) - cuts.begin());
  };
  std::vector<PartSpan> spans(parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    if (parts[p].empty()) continue;
    spans[p] = PartSpan{range_of(parts[p].front().first), range_of(parts[p].back().first)};
  }
  return spans;
}

// Frees each part once every range holding its entries is merged. Ranges are taken in key
// order, so where parts hold keys of their own stretch (identifiers that grow with time, as
// version-7 UUIDs do), their memory returns while the build goes on rather than at its end.
class PartRelease {
 public:
  static constexpr size_t kTrimEvery = size_t{32} << 20;

  PartRelease(std::vector<ReplayPart>& parts, const std::vector<PartSpan>& spans, size_t ranges)
      : parts_(parts), ending_in_(ranges), done_(ranges, false) {
    for (size_t p = 0; p < parts.size(); ++p) {
      if (spans[p].first <= spans[p].last) ending_in_[spans[p].last].push_back(p);
    }
  }

  void range_done(size_t r) {
    size_t bytes = 0;
    {
      std::vector<ReplayPart> freed;  // freed after the lock is let go
      const std::lock_guard lock(mu_);
      done_[r] = true;
      for (; merged_ < done_.size() && done_[merged_]; ++merged_) {
        for (const size_t p : ending_in_[merged_]) {
          bytes += parts_[p].capacity() * sizeof(Entry);
          freed.push_back(std::move(parts_[p]));
        }
      }
    }
    // The allocator keeps freed pages for reuse, mostly not by the threads building leaves:
    // every kTrimEvery bytes freed, hand its free pages back.
    const size_t before = freed_bytes_.fetch_add(bytes);
    if (before / kTrimEvery != (before + bytes) / kTrimEvery) core::release_free_heap_pages();
  }

 private:
  std::vector<ReplayPart>& parts_;
  std::vector<std::vector<size_t>> ending_in_;
  std::mutex mu_;
  std::vector<bool> done_;
  size_t merged_ = 0;  // ranges [0, merged_) are all merged
  std::atomic<size_t> freed_bytes_{0};
};

// Merges the entries of every part in range r, [lo, hi) (null: open-ended), into `out`. A
// min-heap of the parts' positions ordered by (key, part): of equal keys the older parts come
// first and are dropped, their records released at once, so every key reaches the run once,
// with its newest entry. Reads only the parts whose span holds r: PartRelease may free others.
void merge_range(std::vector<ReplayPart>& parts, const std::vector<PartSpan>& spans, size_t r,
                 const MemKey* lo, const MemKey* hi, RangeRun& out) {
  struct Slice {
    Entry* at;
    Entry* end;
    size_t part;
  };
  const auto by_key = [](const Entry& e, const MemKey& k) { return e.first < k; };
  std::vector<Slice> heap;
  for (size_t p = 0; p < parts.size(); ++p) {
    if (r < spans[p].first || r > spans[p].last) continue;
    Entry* first = parts[p].data();
    Entry* last = first + parts[p].size();
    if (lo != nullptr) first = std::lower_bound(first, last, *lo, by_key);
    if (hi != nullptr) last = std::lower_bound(first, last, *hi, by_key);
    if (first != last) heap.push_back(Slice{first, last, p});
  }
  // a sorts after b.
  const auto after = [](const Slice& a, const Slice& b) {
    const std::strong_ordering order = a.at->first <=> b.at->first;
    return order == std::strong_ordering::equal ? a.part > b.part : order > 0;
  };
  std::make_heap(heap.begin(), heap.end(), after);
  // Restores the heap after its top moved on (or was taken off), with one pass down.
  const auto sift_top = [&heap, &after]() {
    const size_t n = heap.size();
    size_t i = 0;
    for (;;) {
      size_t least = i;
      const size_t l = 2 * i + 1;
      if (l < n && after(heap[least], heap[l])) least = l;
      if (l + 1 < n && after(heap[least], heap[l + 1])) least = l + 1;
      if (least == i) return;
      std::swap(heap[i], heap[least]);
      i = least;
    }
  };
  while (!heap.empty()) {
    Slice& top = heap.front();
    Entry& entry = *top.at;
    const bool superseded = (heap.size() > 1 && entry.first == heap[1].at->first) ||
                            (heap.size() > 2 && entry.first == heap[2].at->first);
    if (superseded) {
      entry.second.payload = nullptr;
      out.superseded = true;
    } else {
      out.bytes += MemtableMap::entry_bytes(entry.first, entry.second);
      out.run.push_back(entry.first, std::move(entry.second));
    }
    if (++top.at == top.end) {
      top = heap.back();
      heap.pop_back();
    }
    sift_top();
  }
}

// Copies every record of `run` that nothing else references and whose arena chunk is mostly
// dead into `arena`, so that the chunk can go. Other threads release blocks of the same chunks
// meanwhile, so a chunk's count may be read a little early: the copy is a saving, never needed
// for correctness.
void copy_out_of_sparse_chunks(SortedRun& run, SharedBytesArena& arena) {
  run.for_each_value([&arena](const MemKey&, MemtableEntry& e) {
    if (e.payload.sole_reference() && SharedBytesArena::in_sparse_chunk(e.payload)) {
      e.payload = arena.copy_of(e.payload.view());
    }
  });
}

// Runs task(i) for every i in [0, n) on at most `threads` threads (the caller's one of them)
// and rethrows the first error once every thread has stopped; after an error no further task
// starts. Threads of its own: a process forked from one that used the process-wide pools
// cannot use them.
void run_tasks(size_t n, size_t threads, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr error;
  const auto work = [&]() {
    while (!failed.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        task(i);
      } catch (...) {
        const std::lock_guard lock(mu);
        if (!error) error = std::current_exception();
        failed.store(true);
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (size_t k = 1; k < std::min(threads, n); ++k) helpers.emplace_back(work);
  } catch (...) {
    failed.store(true);
    for (std::thread& t : helpers) t.join();
    throw;
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace

size_t sort_part(ReplayPart& part) {
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::adjacent_find(part.begin(), part.end(), [](const auto& a, const auto& b) {
        return !(a.first < b.first);
      }) == part.end()) {
    return 0;  // already strictly increasing, as a snapshot is
  }
  std::stable_sort(part.begin(), part.end(), by_key);
  size_t kept = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    if (i + 1 < part.size() && !(part[i].first < part[i + 1].first)) continue;
    if (kept != i) part[kept] = std::move(part[i]);
    ++kept;
  }
  const size_t dropped = part.size() - kept;
  part.erase(part.begin() + static_cast<std::ptrdiff_t>(kept), part.end());
  return dropped;
}

MemtableMap build_memtable(std::vector<ReplayPart> parts, const MemtableBuildOptions& options) {
  size_t total = 0;
  for (const ReplayPart& part : parts) total += part.size();
  const size_t threads = std::max<size_t>(1, options.threads);
  const size_t ranges = std::clamp<size_t>(total / std::max<size_t>(1, options.min_range_entries),
                                           1, threads * kRangesPerThread);
  const std::vector<MemKey> cuts = range_cuts(parts, total, ranges);
  std::vector<RangeRun> runs(cuts.size() + 1);
  const std::vector<PartSpan> spans = part_spans(parts, cuts);
  PartRelease release(parts, spans, runs.size());
  run_tasks(runs.size(), threads, [&](size_t r) {
    merge_range(parts, spans, r, r == 0 ? nullptr : &cuts[r - 1],
                r == cuts.size() ? nullptr : &cuts[r], runs[r]);
    release.range_done(r);
  });
  // Every record the memtable keeps is in the runs now; the parts hold only moved-from entries.
  std::vector<ReplayPart>().swap(parts);
  const bool superseded =
      options.dropped_in_parts ||
      std::any_of(runs.begin(), runs.end(), [](const RangeRun& r) { return r.superseded; });
  if (superseded) {
    run_tasks(runs.size(), threads, [&](size_t r) {
      SharedBytesArena arena;
      copy_out_of_sparse_chunks(runs[r].run, arena);
    });
  }
  uint64_t bytes = 0;
  std::vector<SortedRun> leaves;
  leaves.reserve(runs.size());
  for (RangeRun& r : runs) {
    bytes += r.bytes;
    leaves.push_back(std::move(r.run));
  }
  return MemtableMap::adopt(MemtableMap::Map::from_runs(std::move(leaves)), bytes);
}

}  // namespace zelkra::storage::recovery
