// VectorV6ExternalBuilder: writes one vector v6 segment (segment_format.h) from node mutations
// in ascending NodeId order within a fixed memory budget. The version table and the page
// blocks go to two anonymous spool files as they are produced; native-filter observations go
// to the external pair sorter. finish joins the spools into one output spool in the segment
// layout, appends the filter postings, the footer and the trailer, and hands the file back
// rewound, with the segment's catalog reference.
//
// Memory stays within the budget by construction: one page of pending rows (at most a quarter
// of the budget unless one row alone needs more), the sorter's buffer (a quarter, at least
// 64 KiB), the version table's sparse directory (estimated at each push, at most a quarter),
// one posting (the bitmap workspace) and the footer (at most half).
//
// All spool files are anonymous: nothing of a build stays in the spool directory after it
// succeeds, fails or is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/external_pair_sorter.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/lsm/segment_digests.h"
#include "zelkra/storage/search/lsm/version_table_writer.h"
#include "zelkra/storage/search/vector/delta/segment_format.h"

namespace zelkra::storage::vector_v6 {

inline constexpr uint64_t kMinMemoryBudget = 524'288;
inline constexpr uint64_t kMinSorterBudget = 65'536;
inline constexpr uint64_t kMaxPageRawBytes = 536'870'904;

struct VectorV6BuildLimits {
  uint64_t rows_per_page = 256;  // lowered by create so that a page needs a budget quarter
  int32_t compression_level = 3;
  uint64_t memory_budget = 0;
  uint64_t max_distinct_values = 4'096;  // per native-filter property and segment
};

struct VectorV6Generation {
  std::vector<catalog::SearchEventRange> event_ranges;
  std::vector<std::string> complete_filter_properties;
  core::Uuid sst_id;
};

struct VectorV6Mutation {
  core::NodeId node_id;
  uint64_t lsn = 0;
  uint64_t fingerprint = 0;  // the payload's, or kSuppressFingerprint for a suppression
};

struct VectorV6Payload {
  std::vector<float> components;
  search::FilterValueMap filter_values;
};

struct VectorV6BuildStats {
  uint64_t memory_budget = 0;
  uint64_t mutation_count = 0;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  uint64_t filter_value_count = 0;
  uint64_t largest_page_bytes = 0;
  uint64_t largest_filter_block_bytes = 0;
  uint64_t peak_memory_bytes = 0;
  uint32_t page_count = 0;
  // Advertised native-filter properties left out of the segment: too many distinct values.
  uint64_t filter_properties_left_out = 0;
};

struct FinishedVectorV6Segment {
  SpoolTempFile file;  // rewound to offset 0
  uint64_t length = 0;
  catalog::SearchSegmentRef segment;
  search::SearchVersionTableRef version_table;
  VectorV6BuildStats stats;
};

class VectorV6ExternalBuilder {
 public:
  // With `reconciled_live_delta` the builder belongs to a merge run and starts at that delta;
  // without it, it is a flush builder starting at 0. The spool files go to ZELKRA_SPOOL_DIR
  // (read through `env`) when set and not empty, else the system temporary directory.
  static VectorV6ExternalBuilder create(const catalog::SearchLsmState& lineage,
                                        const catalog::VectorIndexDescriptor& descriptor,
                                        VectorV6Generation generation, VectorV6BuildLimits limits,
                                        std::optional<int64_t> reconciled_live_delta,
                                        const core::EnvLookup& env = core::process_env());

  VectorV6ExternalBuilder(VectorV6ExternalBuilder&&) noexcept = default;
  VectorV6ExternalBuilder& operator=(VectorV6ExternalBuilder&&) noexcept = default;

  // A live row (payload present) or a suppression, NodeIds strictly ascending. A push that
  // fails after its order checks may leave a version record without its row: the wrappers
  // poison the builder.
  void push(const VectorV6Mutation& mutation, const VectorV6Payload* payload);

  // Nothing when no mutation was pushed (the spools are dropped).
  std::optional<FinishedVectorV6Segment> finish() &&;

  const VectorV6BuildLimits& limits() const { return limits_; }
  const VectorV6BuildStats& stats() const { return stats_; }
  int64_t live_delta() const { return live_delta_; }
  bool reconciled() const { return reconciled_; }
  bool poisoned() const { return poisoned_; }
  const std::optional<core::NodeId>& last_node_id() const { return last_node_id_; }

 private:
  friend void checked_vector_push(VectorV6ExternalBuilder&, const core::NodeId&, uint64_t,
                                  const VectorV6Payload*, const VectorV6Payload*);
  friend void reconciled_vector_push(VectorV6ExternalBuilder&, const VectorV6Mutation&, bool,
                                     const VectorV6Payload*);

  struct PendingRow {
    std::vector<float> components;
    uint64_t ordinal = 0;
    core::NodeId node_id;
    uint64_t lsn = 0;
    uint64_t fingerprint = 0;
  };

  VectorV6ExternalBuilder(catalog::SearchLsmState lineage,
                          catalog::VectorIndexDescriptor descriptor, VectorV6Generation generation,
                          VectorV6BuildLimits limits, ExternalPairSorter sorter,
                          search::SearchVersionWriter version_writer, SpoolTempFile page_spool);
  void flush_page();
  void push_observations(const search::FilterValueMap& values, uint64_t ordinal);

  catalog::SearchLsmState lineage_;
  VectorV6Generation generation_;
  std::optional<ExternalPairSorter> filter_sorter_;
  std::optional<search::SearchVersionWriter> version_writer_;
  VectorV6BuildLimits limits_;
  catalog::VectorIndexDescriptor descriptor_;
  std::vector<VectorPageRef> pages_;
  std::vector<PendingRow> pending_rows_;
  SpoolTempFile page_spool_;
  uint64_t live_count_ = 0;
  uint64_t suppress_count_ = 0;
  int64_t live_delta_ = 0;
  VectorV6BuildStats stats_;
  std::optional<core::NodeId> last_node_id_;
  bool reconciled_ = false;
  bool poisoned_ = false;
  core::EnvLookup env_;
};

// The flush's push: refuses a poisoned or reconciled builder, LSN 0 and NodeIds out of order;
// with neither payload only records the node as the last one; validates the old payload, then
// the new one; an old payload alone becomes a suppression (live delta − 1); a new payload equal
// to the old one is skipped; any other new payload is fingerprinted and pushed (live delta + 1
// when there was no old one). A failed push poisons the builder.
void checked_vector_push(VectorV6ExternalBuilder& builder, const core::NodeId& node_id,
                         uint64_t lsn, const VectorV6Payload* old_payload,
                         const VectorV6Payload* new_payload);

// A merge run's winner: a suppression (no payload, the suppress fingerprint) or a live winner
// whose payload validates and fingerprints to the winner's. Precondition for a poisoned or a
// flush builder; every later failure (Invariant "reconciled vector operation and payload
// presence disagree", "reconciled vector suppression has a non-canonical fingerprint",
// "reconciled vector payload fingerprint differs from its source winner", or push's own)
// poisons the builder.
void reconciled_vector_push(VectorV6ExternalBuilder& builder, const VectorV6Mutation& winner,
                            bool live, const VectorV6Payload* payload);

}  // namespace zelkra::storage::vector_v6
