// ExternalPairSorter: sorts (u32 tag, key bytes, NodeId) records within a memory budget. The
// side-car builders of a node table get records in node order and need them in (tag, key,
// NodeId) order: labels for the label membership index, property ordinals and keys for the
// property side-cars.
//
// Pushed records collect in a buffer; when the next push would take the buffer's charge (64
// bytes plus the key length per record) above the budget, the buffer is sorted and spilled as
// one run to an anonymous spool file. Runs are filed in levels: 32 runs of one level are
// merged into one run of the next, so a level holds at most 31 runs between spills. finish
// merges the runs in groups of 32 until at most 32 remain and returns their k-way merge.
//
// Run file: the records back to back, each (little-endian)
//   u32 tag | u32 key length K | 16 NodeId bytes | u32 CRC-32(tag ‖ NodeId ‖ key) | K key bytes
//
// Records equal in all three fields are all kept. Every spool file is closed (and so removed)
// when the sorter or the stream that holds it goes away, on success and on failure alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::storage {

inline constexpr size_t kPairSorterFanIn = 32;
inline constexpr uint64_t kScratchRecordCharge = 64;
inline constexpr size_t kScratchRecordHeadBytes = 28;

struct ScratchPairRecord {
  uint32_t tag = 0;
  std::string key;
  core::NodeId id;

  // Appends the record in the run layout; "secondary-index scratch key exceeds u32" for a
  // key of 2^32 bytes or more.
  static void write(SpoolTempFile& file, const ScratchPairRecord& record);

  friend bool operator==(const ScratchPairRecord&, const ScratchPairRecord&) = default;
};

// Tag as unsigned, then key bytewise (a prefix first), then NodeId bytewise.
bool scratch_record_less(const ScratchPairRecord& a, const ScratchPairRecord& b);

// One sorted run in a spool file, rewound.
struct ScratchRun {
  SpoolTempFile file;
  uint64_t count = 0;
};

// The merged, ordered stream of a finished sorter (or of one merge), read once to its end.
class SortedPairs {
 public:
  SortedPairs() = default;
  SortedPairs(std::vector<ScratchRun> runs, const QueryLimits* limits);

  // The next record in order, or nothing at the end. Checks the query limits first.
  std::optional<ScratchPairRecord> next();

 private:
  struct Pending {
    ScratchPairRecord record;
    size_t run = 0;
  };
  struct Source {
    ScratchRun run;
    uint64_t remaining = 0;
  };
  // Reads the next record of run i into the heap; at the run's end, checks for trailing bytes.
  void refill(size_t i);
  static bool heap_after(const Pending& a, const Pending& b);

  std::vector<Source> runs_;
  std::vector<Pending> heap_;
  const QueryLimits* limits_ = nullptr;
};

class ExternalPairSorter {
 public:
  explicit ExternalPairSorter(uint64_t budget_bytes, core::EnvLookup env = core::process_env());

  void push(uint32_t tag, std::string_view key, const core::NodeId& id);
  // Writes the buffer as one sorted run and files it in the levels; nothing when empty.
  void spill();
  // The merged stream of every record pushed. `limits` (when given) is checked before each
  // record the stream returns.
  SortedPairs finish(const QueryLimits* limits = nullptr) &&;

  // Merges the runs into one new run.
  ScratchRun merge_runs(std::vector<ScratchRun> runs) const;

  uint64_t used_bytes() const noexcept { return used_; }
  size_t buffered_records() const noexcept { return buffer_.size(); }
  // The number of runs filed at each level.
  std::vector<size_t> level_sizes() const;

 private:
  std::vector<ScratchPairRecord> buffer_;
  std::vector<std::vector<ScratchRun>> levels_;
  uint64_t budget_;
  uint64_t used_ = 0;
  core::EnvLookup env_;
};

}  // namespace zelkra::storage
