// merge_term_deltas (text_delta_run.h): the k-way merge of the sources' term dictionaries.
#include <fmt/format.h>

#include <queue>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/compaction/delta_run/text_delta_run.h"
#include "zelkra/storage/search/text/segment/read/dictionary_reader.h"

namespace zelkra::storage::compaction {

using core::StorageError;

namespace {

// A position in one source's dictionary: `index` points at the current record of block `block`.
// Between steps of the merge, each cursor that still has a record has exactly one entry in the
// heap.
struct TermDeltaCursor {
  const TextDeltaSource* source = nullptr;
  std::vector<TermDelta> records;  // of the current block; empty once exhausted
  size_t block = 0;
  size_t index = 0;
};

std::vector<TermDelta> read_block(const TextDeltaSource& source, size_t block) {
  std::vector<TermDelta> records = text_v4::read_dictionary_terms(*source.segment, block);
  // Callers take the first record of the returned block at once, so an empty block is reported as
  // corruption here rather than skipped.
  if (records.empty()) {
    throw StorageError::corrupted("<text-delta-dictionary>",
                                  "FT4 dictionary contains an empty term-delta block");
  }
  return records;
}

// Heap entries order by term, then by the smaller source ordinal (greater() makes a min-heap).
struct HeapEntry {
  std::string term;
  size_t source = 0;
  friend bool operator>(const HeapEntry& a, const HeapEntry& b) {
    if (a.term != b.term) return a.term > b.term;
    return a.source > b.source;
  }
};
using TermHeap = std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>>;

// Moves `cursor` past its record; pushes its next term unless it is exhausted.
void advance(TermDeltaCursor& cursor, size_t ordinal, TermHeap& heap) {
  ++cursor.index;
  if (cursor.index == cursor.records.size()) {
    ++cursor.block;
    cursor.index = 0;
    // Past the last block the source is finished: clearing its records and returning without a
    // push takes it out of the merge.
    if (cursor.block == cursor.source->segment->footer.dictionary.size()) {
      cursor.records.clear();
      return;
    }
    cursor.records = read_block(*cursor.source, cursor.block);
  }
  if (cursor.index >= cursor.records.size()) {
    throw StorageError::invariant("FT4 term cursor lost its current record");
  }
  heap.push({cursor.records[cursor.index].first, ordinal});
}

}  // namespace

// The heap holds at most one term per source, and each source keeps only its current block in
// memory. The smallest term is therefore on top as long as every dictionary is sorted across its
// blocks.
void merge_term_deltas(std::span<const TextDeltaSource> sources,
                       const std::function<void(std::vector<TermDelta>)>& send) {
  std::vector<TermDeltaCursor> cursors;
  TermHeap heap;
  for (size_t i = 0; i < sources.size(); ++i) {
    TermDeltaCursor cursor{&sources[i], {}, 0, 0};
    if (!sources[i].segment->footer.dictionary.empty()) {
      cursor.records = read_block(sources[i], 0);
      heap.push({cursor.records.front().first, i});
    }
    cursors.push_back(std::move(cursor));
  }
  while (true) {
    std::vector<TermDelta> batch;
    while (batch.size() < kTermDeltaBatch && !heap.empty()) {
      // This has to be a copy, because the entry it comes from is popped below while the term is
      // still needed.
      const std::string term = heap.top().term;
      int64_t sum = 0;
      // Adds up the term over the sources that hold it. Sources giving +3, -1 and -2 yield 0, and
      // the term is still sent with that 0.
      while (!heap.empty() && heap.top().term == term) {
        const size_t s = heap.top().source;
        heap.pop();
        if (s >= cursors.size())
          throw StorageError::invariant("FT4 term heap source is out of bounds");
        TermDeltaCursor& cursor = cursors[s];
        if (cursor.index >= cursor.records.size()) {
          throw StorageError::invariant("FT4 term heap points at an exhausted cursor");
        }
        const TermDelta& record = cursor.records[cursor.index];
        if (record.first != term) {
          throw StorageError::invariant("FT4 term heap key disagrees with its dictionary record");
        }
        // Each addition is checked, so a partial sum outside int64_t fails even if a later record
        // would bring it back into range.
        if (__builtin_add_overflow(sum, record.second, &sum)) {
          throw StorageError::corrupted(
              "<text-delta-dictionaries>",
              fmt::format("signed document frequency for term '{}' overflows", term));
        }
        // `record` refers into the cursor's block, which advance may replace, so it must not be
        // used after this call.
        advance(cursor, s, heap);
      }
      batch.emplace_back(term, sum);
    }
    // An empty batch means the heap has run dry. When the sources hold no terms at all, `send` is
    // never called.
    if (batch.empty()) return;
    send(std::move(batch));
  }
}

}  // namespace zelkra::storage::compaction
