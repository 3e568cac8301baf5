#include "zelkra/storage/writer/sorted_run/sorted_run_merge.h"

#include <algorithm>
#include <iterator>

#include "zelkra/core/runtime/thread_pool.h"

namespace zelkra::storage {

namespace {

// Entries a share sorts at least; smaller runs are sorted on the calling thread.
constexpr size_t kEntriesPerShare = size_t{1} << 16;

bool key_less(const RunEntry& a, const RunEntry& b) { return a.first < b.first; }

// Stable sort by key: equal keys keep their staging order.
void stable_sort_by_key(std::vector<RunEntry>& run) {
  core::ThreadPool& pool = core::cpu_pool();
  const size_t shares =
      std::max<size_t>(1, std::min(pool.worker_count(), run.size() / kEntriesPerShare));
  if (shares == 1) {
    std::stable_sort(run.begin(), run.end(), key_less);
    return;
  }
  // Consecutive pieces sorted side by side, then merged pairwise, level by level; a merge takes
  // the left piece's entry first among equal keys, so the order stays stable.
  std::vector<size_t> bounds(shares + 1);
  for (size_t i = 0; i <= shares; ++i) bounds[i] = run.size() * i / shares;
  core::run_side_by_side(pool, shares, 0, [&](size_t i) {
    std::stable_sort(run.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
                     run.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]), key_less);
  });
  std::vector<RunEntry> scratch(run.size());
  std::vector<RunEntry>* from = &run;
  std::vector<RunEntry>* to = &scratch;
  while (bounds.size() > 2) {
    const size_t pieces = bounds.size() - 1;
    const size_t merges = (pieces + 1) / 2;
    std::vector<size_t> next(merges + 1);
    for (size_t m = 0; m < merges; ++m) next[m] = bounds[2 * m];
    next[merges] = bounds.back();
    core::run_side_by_side(pool, merges, 0, [&](size_t m) {
      auto at = [&](size_t b) { return static_cast<std::ptrdiff_t>(bounds[b]); };
      const size_t left = 2 * m;
      const size_t right_end = std::min(left + 2, pieces);
      std::merge(std::make_move_iterator(from->begin() + at(left)),
                 std::make_move_iterator(from->begin() + at(left + 1)),
                 std::make_move_iterator(from->begin() + at(left + 1)),
                 std::make_move_iterator(from->begin() + at(right_end)), to->begin() + at(left),
                 key_less);
    });
    std::swap(from, to);
    bounds = std::move(next);
  }
  if (from != &run) run.swap(scratch);
}

}  // namespace

void sort_run_keep_last(std::vector<RunEntry>& run) {
  stable_sort_by_key(run);
  // Of each stretch of equal keys the last entry (the latest staged) stays.
  size_t out = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    if (i + 1 < run.size() && run[i + 1].first == run[i].first) continue;
    if (out != i) run[out] = std::move(run[i]);
    ++out;
  }
  run.resize(out);
}

}  // namespace zelkra::storage
