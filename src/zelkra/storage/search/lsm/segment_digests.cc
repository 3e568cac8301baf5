/*
 * Ties a search segment to the index generation it belongs to, and hashes a vector segment's
 * contents or one vector payload. Binding fills a footer record and passes it at once through the
 * lineage check that compares a footer with its manifest entry. Both hashes size their input
 * first, refuse it above a limit, then serialise it with the wire writers, so the size sums and
 * the writes must change together. Rejected input is thrown as an Invariant error.
 */
#include "zelkra/storage/search/lsm/segment_digests.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::search {
namespace {

using catalog::SearchSegmentFormat;
using core::BinaryWriter;
using core::StorageError;

// The domain text comes first in the hashed bytes, so equal fields under the two digests are still
// different inputs.
constexpr std::string_view kContentDomain = "Zelkra/VectorV6Content/v1";
constexpr std::string_view kPayloadDomain = "Zelkra/VectorV6Payload/v1";
constexpr uint64_t kContentLimit = 128ull << 20;
constexpr uint64_t kPayloadLimit = 512ull << 20;

[[noreturn]] void digest_fail(const char* message) { throw StorageError::invariant(message); }

// The size pass of an encoder: `size` bytes against `limit`, or the encoder's size error.
void check_encoded_size(const char* name, uint64_t size, uint64_t limit) {
  if (size > limit) {
    throw StorageError::invariant(
        fmt::format("{} encode failed: the size limit has been reached", name));
  }
  if (size == 0) throw StorageError::invariant(fmt::format("{} exceeds its wire limit", name));
}

void check_filter_names(const FilterValueMap& filters) {
  for (const auto& [name, value] : filters) {
    if (name.empty()) digest_fail("native-filter property name is empty");
  }
}

}  // namespace

namespace search_delta {

void check_footer_lineage(const SearchSegmentWireBinding& binding,
                          const catalog::SearchLsmState& state,
                          const catalog::SearchSegmentRef& expected) {
  // Format is tested first because the code below treats whatever is not TextV4 as a vector
  // segment, and another format would pass as one.
  if (expected.format != SearchSegmentFormat::VectorV6 &&
      expected.format != SearchSegmentFormat::TextV4) {
    digest_fail("common delta footer can bind only VG6/FT4 segments");
  }
  const bool text = expected.format == SearchSegmentFormat::TextV4;
  if (binding.binding_version != 1 || (state.kind == catalog::SearchIndexKind::Text) != text ||
      binding.generation_id != state.generation_id || binding.index_name != state.index_name ||
      binding.catalog_signature != state.catalog_signature || !(binding.segment == expected)) {
    digest_fail("search segment wire footer disagrees with manifest lineage");
  }
  const SearchVersionTableRef& t = binding.version_table;
  check_table_reference(t);
  // All five values must match exactly: a mutation_count of 10 with a record_count of 9 is
  // refused.
  if (t.record_count != expected.mutation_count || t.live_count != expected.live_payload_count ||
      t.suppress_count != expected.suppress_count || t.min_lsn != expected.min_lsn ||
      t.max_lsn != expected.max_lsn) {
    digest_fail("search segment wire footer disagrees with version-table statistics");
  }
}

}  // namespace search_delta

SearchSegmentWireBinding bind_search_segment(const catalog::SearchLsmState& lineage,
                                             const catalog::SearchSegmentRef& segment,
                                             const SearchVersionTableRef& version_table) {
  SearchSegmentWireBinding binding;
  binding.binding_version = 1;
  binding.generation_id = lineage.generation_id;
  binding.index_name = lineage.index_name;
  binding.catalog_signature = lineage.catalog_signature;
  binding.segment = segment;
  binding.version_table = version_table;
  // The lineage fields and the segment were just copied in, so those comparisons hold by
  // construction. What can fail here is the segment's format, its match with the index kind, or
  // the version table's reference and counters.
  search_delta::check_footer_lineage(binding, lineage, segment);
  return binding;
}

uint64_t vector_v6_content_digest(const SearchVersionTableRef& version_table, uint32_t dim,
                                  uint32_t metric, int64_t live_delta,
                                  const std::vector<VectorPageRef>& pages,
                                  const std::vector<FilterPropertyRef>& filters) {
  // The terms follow the writes below in order; the last 8 is the page count, while the filter
  // size brings its own count. With no pages and no filters the sum is 171 bytes, and each page
  // adds 88.
  const uint64_t size = 8 + kContentDomain.size() + 2 + 4 + wire::kVersionTableRefBytes + 4 + 4 +
                        8 + 8 + wire::kVectorPageRefBytes * pages.size() +
                        wire::filter_properties_size(filters);
  check_encoded_size("vector v6 content digest", size, kContentLimit);
  BinaryWriter w;
  w.reserve(size);
  w.string(kContentDomain);
  w.u16(6);
  w.u32(0);
  wire::write_version_table_ref(w, version_table);
  w.u32(dim);
  w.u32(metric);
  w.i64(live_delta);
  wire::write_vector_page_refs(w, pages);
  wire::write_filter_properties(w, filters);
  return core::nonzero_xxh3_64(w.data());
}

uint64_t vector_v6_payload_fingerprint(std::span<const float> components,
                                       const FilterValueMap& filters) {
  check_filter_names(filters);
  // The domain prefix is not counted. Three components and one bool filter named ab give 8 + 12 +
  // 8, then 10 + 5, so 43 bytes.
  uint64_t size = 8 + 4 * uint64_t{components.size()} + 8;
  for (const auto& [name, value] : filters)
    size += 8 + name.size() + wire::filter_value_size(value);
  check_encoded_size("vector payload fingerprint", size, kPayloadLimit);
  BinaryWriter w{std::string(kPayloadDomain)};
  w.reserve(size);
  w.count(components.size());
  for (const float c : components) w.f32(c);
  w.count(filters.size());
  // The map iterates in ascending name order, so insertion order cannot change the fingerprint.
  for (const auto& [name, value] : filters) {
    w.string(name);
    wire::write_filter_value(w, value);
  }
  return core::nonzero_xxh3_64(w.data());
}

void validate_vector_v6_payload(std::span<const float> components, const FilterValueMap& filters,
                                uint32_t dim,
                                const std::vector<std::string>& complete_filter_properties) {
  if (components.size() != dim) {
    throw StorageError::invariant(
        fmt::format("vector v6 payload dimension {} != declared {}", components.size(), dim));
  }
  if (!std::all_of(components.begin(), components.end(),
                   [](float c) { return std::isfinite(c); })) {
    digest_fail("vector v6 payload contains a non-finite component");
  }
  check_filter_names(filters);
  for (const auto& [name, value] : filters) {
    // The binary search needs the list sorted bytewise; in an unsorted list a present name can be
    // missed and a valid payload refused.
    if (!std::binary_search(complete_filter_properties.begin(), complete_filter_properties.end(),
                            name)) {
      digest_fail("vector v6 payload contains an unadvertised native-filter property");
    }
  }
}

// Kind takes part in equality, so I64 1 and F64 1.0 under one name are different values.
bool filter_values_eq(const FilterValueMap& a, const FilterValueMap& b) { return a == b; }

}  // namespace zelkra::storage::search
