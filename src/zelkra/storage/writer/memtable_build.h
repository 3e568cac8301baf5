// The bulk build of the memtable at recovery. The replayed entries arrive in parts (the
// snapshot, then one part per WAL segment, oldest first); each part is sorted by key on its
// own (on the thread that fetched it) and the parts are then merged straight into the
// persistent map's one-pass build: no sort of the whole and no second copy of it.
//
//   sort_part(part);                                  // per part, any thread
//   ReplayPart run = merge_parts(std::move(some));    // optional, consecutive parts
//   MemtableMap m = merge_sorted_parts(std::move(parts));
//
// Of equal keys the newest wins: the later one within a part, the later part across parts.
#pragma once

#include <utility>
#include <vector>

#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/record/mem_key.h"

namespace zelkra::storage::recovery {

using ReplayPart = std::vector<std::pair<MemKey, MemtableEntry>>;

// Sorts the part by key and keeps only the last entry of each key.
void sort_part(ReplayPart& part);

// The memtable of parts that sort_part has sorted, given oldest first. Each part is freed as
// soon as the merge has taken its last entry. A surviving record held in a mostly dead arena
// chunk (its other records superseded by later parts) is copied out, so that chunk can go.
MemtableMap merge_sorted_parts(std::vector<ReplayPart> parts);

// The sorted parts (oldest first) as one sorted part, the newest entry of each key kept; each
// part is freed as soon as the merge has taken its last entry. Merging runs of consecutive
// parts first (on the threads that fetched them) leaves the final merge fewer, longer parts:
// merge_sorted_parts of the merged runs equals merge_sorted_parts of all the parts.
ReplayPart merge_parts(std::vector<ReplayPart> parts);

}  // namespace zelkra::storage::recovery
