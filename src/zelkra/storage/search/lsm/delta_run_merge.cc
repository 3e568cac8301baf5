/*
 * Merges sorted version tables through a min-heap that holds the next key of each unfinished
 * source. physical_merge loads the first page of every source and seeds the heap; merge_versions
 * then pops all entries of the smallest NodeId, advances their cursors and lets choose_winner
 * reduce the group to one record. All progress lives in the DeltaRunMerge, so successive calls
 * continue where the last one stopped. The output ascends by NodeId only as far as each source
 * does.
 */
#include "zelkra/storage/search/lsm/delta_run_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::search {
namespace {

using core::NodeId;
using core::StorageError;

constexpr const char* kSourcePath = "<search-delta-version-table>";
constexpr const char* kTablesPath = "<search-delta-version-tables>";

// std heap functions build a max-heap; this order puts the smallest (NodeId, source) on top.
bool heap_after(const std::pair<NodeId, size_t>& a, const std::pair<NodeId, size_t>& b) {
  // Pairs compare by NodeId first and then by source, so equal ids leave the heap with the lowest
  // source first. choose_winner needs that order to settle ties.
  return b < a;
}

void heap_push(DeltaRunMerge& m, const NodeId& id, size_t source) {
  m.heap.emplace_back(id, source);
  std::push_heap(m.heap.begin(), m.heap.end(), heap_after);
}

// The heap must not be empty. pop_heap only moves the top to the back of the vector; pop_back then
// removes it.
std::pair<NodeId, size_t> heap_pop(DeltaRunMerge& m) {
  std::pop_heap(m.heap.begin(), m.heap.end(), heap_after);
  auto top = m.heap.back();
  m.heap.pop_back();
  return top;
}

// Moves cursor `s` past its current record, reading the next page when the page ends, and
// pushes its next key unless the source is exhausted.
void advance(DeltaRunMerge& m, size_t s) {
  DeltaRunCursor& c = m.cursors[s];
  ++c.position;
  if (c.position >= c.page.size()) {
    ++c.page_index;
    if (c.page_index >= m.sources[s].page_count()) {
      // An empty page marks the source as finished: no key is pushed for it, and a stray heap
      // entry would fail the cursor check in merge_versions.
      c.page.clear();
      c.position = 0;
      return;
    }
    // Replaces the page in place, so references to its records die here; merge_versions copies its
    // record before it calls advance.
    c.page = search_delta::read_version_page(m.sources[s], c.page_index);
    c.position = 0;
    if (c.page.empty()) {
      throw StorageError::corrupted(kSourcePath,
                                    "selected DeltaRun source contains an empty version page");
    }
  }
  if (c.position >= c.page.size()) {
    throw StorageError::invariant("DeltaRun cursor lost its current record");
  }
  heap_push(m, c.page[c.position].node_id, s);
}

// Wraps the text of an invariant error in a corruption error, so the message reads "invariant
// violation: ..." after the path.
[[noreturn]] void group_conflict(std::string message) {
  throw StorageError::corrupted(kTablesPath, StorageError::invariant(std::move(message)).what());
}

// The winner of one NodeId's versions, given in ascending source index.
const SearchVersionRecord& choose_winner(const std::vector<SearchVersionRecord>& group) {
  // Points into `group`, as does the returned reference, so the caller has to copy the winner
  // before it clears the group.
  const SearchVersionRecord* best = nullptr;
  for (const auto& r : group) {
    if (r.lsn == 0) group_conflict("search version record uses reserved LSN zero");
    if (r.is_live() && r.payload_ordinal == kSuppressOrdinal) {
      group_conflict("search version live ordinal uses the suppress sentinel");
    }
    if (best == nullptr) {
      best = &r;
      continue;
    }
    if (r.node_id != best->node_id) {
      group_conflict("cannot reconcile search versions for different NodeIds");
    }
    // With LSNs 5, 9, 7 the second record wins. On an equal LSN with matching fingerprint and
    // operation `best` stays put, so the earlier source keeps its place.
    if (r.lsn > best->lsn) {
      best = &r;
    } else if (r.lsn == best->lsn &&
               (r.payload_fingerprint != best->payload_fingerprint || r.op != best->op)) {
      group_conflict(fmt::format("conflicting search versions for NodeId {} at LSN {}",
                                 search_delta::node_id_byte_list(r.node_id), r.lsn));
    }
  }
  if (best == nullptr)
    throw StorageError::invariant("non-empty DeltaRun version group produced no winner");
  return *best;
}

}  // namespace

namespace delta_run {

DeltaRunMerge physical_merge(std::vector<SearchVersionTable> sources) {
  if (sources.size() < 2) {
    throw StorageError::invariant("DeltaRun physical merge requires at least two source runs");
  }
  DeltaRunMerge m;
  for (const auto& source : sources) {
    if (__builtin_add_overflow(m.total_source_records, source.ref.record_count,
                               &m.total_source_records)) {
      throw StorageError::invariant("DeltaRun source record count overflows");
    }
  }
  m.sources = std::move(sources);
  m.cursors.resize(m.sources.size());
  m.heap.reserve(m.sources.size());
  for (size_t n = 0; n < m.sources.size(); ++n) {
    if (m.sources[n].page_count() == 0) {
      throw StorageError::corrupted(kSourcePath, "selected DeltaRun source has no version pages");
    }
    auto page = search_delta::read_version_page(m.sources[n], 0);
    if (page.empty()) {
      throw StorageError::corrupted(kSourcePath,
                                    "selected DeltaRun source begins with an empty version page");
    }
    // The key is taken from the page before the next statement moves the page into the cursor.
    heap_push(m, page.front().node_id, n);
    m.cursors[n] = {std::move(page), 0, 0};
  }
  return m;
}

std::vector<SearchVersionRecord> merge_versions(DeltaRunMerge& m, size_t limit) {
  if (limit == 0) throw StorageError::invariant("DeltaRun merge batch limit must be positive");
  std::vector<SearchVersionRecord> batch;
  batch.reserve(limit);
  std::vector<SearchVersionRecord> group;
  // The limit counts winners, not records read: a group is always finished before the limit is
  // tested again, so no NodeId is split across two batches.
  while (batch.size() < limit && !m.heap.empty()) {
    // A copy, because the pops and pushes below change the front of the heap.
    const NodeId key = m.heap.front().first;
    group.clear();
    while (!m.heap.empty() && m.heap.front().first == key) {
      const size_t s = heap_pop(m).second;
      if (s >= m.cursors.size())
        throw StorageError::invariant("DeltaRun heap source is out of bounds");
      const DeltaRunCursor& c = m.cursors[s];
      if (c.position >= c.page.size()) {
        throw StorageError::invariant("DeltaRun heap points at an exhausted cursor");
      }
      if (c.page[c.position].node_id != key) {
        throw StorageError::invariant("DeltaRun heap key disagrees with its version record");
      }
      // Copied before advance, which may load another page over this one. advance can also push
      // the same NodeId again if the source repeats it, and the inner loop then takes that record
      // into the group too.
      group.push_back(c.page[c.position]);
      advance(m, s);
    }
    batch.push_back(choose_winner(group));
    if (__builtin_add_overflow(m.winners_emitted, 1u, &m.winners_emitted)) {
      throw StorageError::invariant("DeltaRun touched row count overflows");
    }
  }
  return batch;
}

}  // namespace delta_run
}  // namespace zelkra::storage::search
