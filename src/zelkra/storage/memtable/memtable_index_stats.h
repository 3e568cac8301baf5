// The sixteen statistics counters of the memtable index. They only ever grow, by atomic
// addition; nothing in the index reads them. The index itself adds to two: claimant entries
// built (by reads) or counted (by commits), and claims inserted (by reads) or changed (by
// commits). The property lookups of the snapshot reads own the other fourteen.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelkra::storage {

class MemtableIndexStats {
 public:
  static constexpr size_t kCount = 16;
  // The indexed id lookups by property value: lookups, candidates merged, candidates read back
  // and bytes read from paged side-cars.
  static constexpr size_t kIndexedLookups = 0;
  static constexpr size_t kIndexedCandidatesMerged = 1;
  static constexpr size_t kIndexedCandidatesReadBack = 2;
  static constexpr size_t kIndexedPagedBytes = 3;
  // The ordered string-property scans: scans started, budget escalations, pairs admitted,
  // pairs verified and bytes read from paged side-cars.
  static constexpr size_t kOrderedScans = 4;
  static constexpr size_t kOrderedEscalations = 5;
  static constexpr size_t kOrderedPairsAdmitted = 6;
  static constexpr size_t kOrderedPairsVerified = 7;
  static constexpr size_t kOrderedPagedBytes = 10;
  static constexpr size_t kClaimantBuilds = 8;
  static constexpr size_t kClaimantUpdates = 9;

  void add(size_t counter, uint64_t n) noexcept {
    counters_[counter].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t get(size_t counter) const noexcept {
    return counters_[counter].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<uint64_t>, kCount> counters_{};
};

}  // namespace zelkra::storage
