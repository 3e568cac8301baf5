// Sorted runs of memtable entries: how a bulk load's staged edges reach the overlay, and a large
// overlay the memtable, in one ordered pass instead of one tree insertion per entry.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/record/mem_key.h"

namespace zelkra::storage {

using RunEntry = std::pair<MemKey, MemtableEntry>;

// A memtable is rebuilt by merge_sorted_entries, rather than updated entry by entry, when the
// entries to add number at least its size divided by this.
inline constexpr size_t kMergeRebuildRatio = 4;

// Orders `run` (entries in staging order) by key and keeps only the last entry of each key, as
// inserting them one by one in that order would. Large runs are sorted side by side on the CPU
// pool.
void sort_run_keep_last(std::vector<RunEntry>& run);

// The map holding the entries of `older` and of [first, last) (strictly increasing keys), the
// latter replacing equal keys of `older`, built in one pass over both; its byte estimate is that
// of inserting them into `older`.
template <class It>
MemtableMap merge_sorted_entries(const MemtableMap& older, It first, It last) {
  MemtableMap::Map::SortedRun run;
  uint64_t bytes = 0;
  auto push = [&](const MemKey& key, const MemtableEntry& entry) {
    bytes += MemtableMap::entry_bytes(key, entry);
    run.push_back(key, entry);
  };
  auto old = older.begin();
  const auto old_end = older.end();
  for (; first != last; ++first) {
    const MemKey& key = first->first;
    while (old != old_end && old->first < key) {
      push(old->first, old->second);
      ++old;
    }
    if (old != old_end && old->first == key) ++old;
    push(key, first->second);
  }
  for (; old != old_end; ++old) push(old->first, old->second);
  std::vector<MemtableMap::Map::SortedRun> runs;
  runs.push_back(std::move(run));
  return MemtableMap::adopt(MemtableMap::Map::from_runs(std::move(runs)), bytes);
}

}  // namespace zelkra::storage
