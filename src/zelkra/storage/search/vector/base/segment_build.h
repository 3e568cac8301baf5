// build_segment: turns a filled VectorV5ExternalBuilder into one vector v5 segment file under a
// fixed memory budget. It checks the options against the index descriptor, copies the intake
// spool into a partition spool (dropping all-zero rows of a cosine index), sizes the pages to
// the budget, runs the partition step (which writes the page blocks) and writes the footer and
// trailer. Every file it touches lives in the spool directory and is gone when it returns,
// except the finished output, which the caller uploads and then closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/vector/base/external_builder.h"

namespace zelkra::storage::vector_v5 {

inline constexpr uint64_t kMaxBranchFactor = 64;  // one spool file open per branch

struct VectorV5BuiltSegment {
  std::string metric;
  uint64_t point_count = 0;
  core::NodeId min_node_id;
  core::NodeId max_node_id;
  uint64_t r = 0;
  uint64_t l_build = 0;
  uint32_t dimension = 0;
  float alpha = 0;
  uint32_t root = 0;
  SpoolTempFile file;  // positioned at offset 0
  uint64_t length = 0;
  VectorV5BuildStats stats;
};

// None when the builder received no row or every row was dropped. The builder (and its spool)
// is consumed on every path.
std::optional<VectorV5BuiltSegment> build_segment(VectorV5ExternalBuilder builder,
                                                  const catalog::VectorIndexDescriptor& descriptor,
                                                  const VectorV5BuildOptions& options);

// Rows per page that keep a page's working set inside the budget, capped at the target.
uint64_t effective_rows_per_page(uint64_t target_rows_per_page, uint64_t dimension,
                                 uint64_t max_row_bytes, uint64_t memory_budget);

// The metric's name: "cosine", "dot", "euclidean".
std::string metric_name(catalog::VectorMetric metric);

}  // namespace zelkra::storage::vector_v5
