// The bulk build of the memtable at recovery. The replayed entries arrive in parts (the
// snapshot, then one part per WAL segment, oldest first); each part is sorted by key on its
// own (on the thread that fetched it). The build then cuts the key space into ranges of about
// equal size (keys sampled from the parts), merges each range from every part straight into a
// run of the persistent map's leaves, ranges on several threads at once, and joins the runs:
// no sort of the whole and no second copy of it.
//
//   sort_part(part);                                  // per part, any thread
//   MemtableMap m = build_memtable(std::move(parts), {.threads = 8});
//
// Of equal keys the newest wins: the later one within a part, the later part across parts.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/record/mem_key.h"

namespace zelkra::storage::recovery {

using ReplayPart = std::vector<std::pair<MemKey, MemtableEntry>>;

// Sorts the part by key and keeps only the last entry of each key; returns how many entries
// it dropped.
size_t sort_part(ReplayPart& part);

struct MemtableBuildOptions {
  // Threads of its own the build may run on, the caller's included.
  size_t threads = 1;
  // Whether sort_part dropped entries of any part. A dropped entry's record may have left the
  // rest of its arena chunk alive for the survivors alone (see build_memtable).
  bool dropped_in_parts = false;
  // The fewest entries a range is cut to; fewer entries than this build on the caller's thread.
  size_t min_range_entries = 4096;
};

// The memtable of parts that sort_part has sorted, given oldest first. Each part is freed once
// every range holding its keys is merged (ranges are merged in key order, so parts of keys that
// grow with time go early, and the leaves built meanwhile reuse their memory).
// When any entry was superseded (by a later part, or within a part as `options` says), every
// surviving record that nothing else references and whose arena chunk is mostly dead is copied
// out, so that a few survivors do not keep many chunks of superseded records alive.
MemtableMap build_memtable(std::vector<ReplayPart> parts, const MemtableBuildOptions& options);

}  // namespace zelkra::storage::recovery
