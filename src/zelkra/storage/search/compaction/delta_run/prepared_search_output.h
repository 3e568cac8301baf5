// What the preparation of one physical Search-LSM compaction yields: the plan it came from and
// either a new segment (with its descriptor and finished object) or a proof that every winner
// was unindexed. A DeltaRun always yields a segment or fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/compaction/search_compaction_plan.h"

namespace zelkra::storage::compaction {

struct PreparedSearchLsmOutput {
  PhysicalSearchLsmPlan plan;
  std::optional<uint64_t> empty_proof;
  std::optional<catalog::SearchSegmentRef> segment;
  std::optional<catalog::SstDescriptor> descriptor;

  // The finished object (rewound) to upload under `object_key`; shared so that the output can
  // be copied while the file stays one.
  std::shared_ptr<SpoolTempFile> file;
  uint64_t object_length = 0;
  std::string object_key;

  // Run figures of a DeltaRun.
  uint64_t input_bytes = 0;
  uint64_t source_version_records = 0;
  uint64_t reconciled_winners = 0;
  uint64_t elapsed_ms = 0;
  // Of a base rebuild: the largest sum of recorded sizes of the Nodes tables open at once.
  uint64_t peak_active_input_bytes = 0;
};

}  // namespace zelkra::storage::compaction
