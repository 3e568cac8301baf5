// The binding of a search segment to its index generation, and the digests of the vector v6
// segment family.
//
// vector v6 content digest: nonzero XXH3-64 over
//   u64 25 "Zelkra/VectorV6Content/v1" | u16 6 | u32 0 (row encoding) | SearchVersionTableRef
//   | u32 dim | u32 metric (0 cosine, 1 dot, 2 euclidean) | i64 live_delta
//   | seq VectorPageRef | seq FilterPropertyRef                     (at most 128 MiB)
// vector v6 payload fingerprint: nonzero XXH3-64 over
//   "Zelkra/VectorV6Payload/v1" (no length) | u64 n | n × f32 | u64 m
//   | m × (string property, FilterValue) in ascending property order (at most 512 MiB after
//   the prefix)
//
// Both are stored in segments and catalogs: never change their meaning.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/storage/search/lsm/segment_wire.h"

namespace zelkra::storage::search {

// A native-filter value map, keyed by property name (ascending bytes).
using FilterValueMap = std::map<std::string, FilterValue>;

namespace search_delta {

// Only vector_v6 and text_v4 segments bind; the binding must name the state's generation,
// index and signature, carry `expected` itself, and a version table whose counters and LSN
// bounds are the segment's. Every failure is StorageError::Invariant.
void check_footer_lineage(const SearchSegmentWireBinding& binding,
                          const catalog::SearchLsmState& state,
                          const catalog::SearchSegmentRef& expected);

}  // namespace search_delta

// The binding a new segment's footer carries, checked against its lineage.
SearchSegmentWireBinding bind_search_segment(const catalog::SearchLsmState& lineage,
                                             const catalog::SearchSegmentRef& segment,
                                             const SearchVersionTableRef& version_table);

uint64_t vector_v6_content_digest(const SearchVersionTableRef& version_table, uint32_t dim,
                                  uint32_t metric, int64_t live_delta,
                                  const std::vector<VectorPageRef>& pages,
                                  const std::vector<FilterPropertyRef>& filters);

uint64_t vector_v6_payload_fingerprint(std::span<const float> components,
                                       const FilterValueMap& filters);

// Dimension, finite components, non-empty filter names, advertised filter properties only
// (`complete_filter_properties` sorted by bytes, without duplicates).
void validate_vector_v6_payload(std::span<const float> components, const FilterValueMap& filters,
                                uint32_t dim,
                                const std::vector<std::string>& complete_filter_properties);

// Same names with equal values; F64 values compare by their stored bits.
bool filter_values_eq(const FilterValueMap& a, const FilterValueMap& b);

}  // namespace zelkra::storage::search
