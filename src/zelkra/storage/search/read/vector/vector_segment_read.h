// The cached read of a vector index base that is not served as native Search-LSM segments: the
// object of one SST descriptor, either a legacy vector graph body ("ZELKVG03"/"ZELKVG04", decoded
// whole) or a vector v5 base ("ZELKVG05", opened through a pinned range source; only its footer
// is decoded). The decoded form is kept in the shared search-index cache under the object's
// path, so every snapshot naming the same immutable object shares one copy.
//
// The same cache keeps the opened vector v6 deltas of Search-LSM indexes (footer and version
// table directory), so that a query does not read and decode them again; a delta taken from
// the cache is checked against the query's catalog state as a fresh opening is.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "zelkra/ann/vector_graph_index.h"
#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/search/lsm/legacy_base.h"
#include "zelkra/storage/search/lsm/segment_access.h"
#include "zelkra/storage/search/lsm/version_table_reader.h"
#include "zelkra/storage/search/vector/base/base_query.h"
#include "zelkra/storage/search/vector/base/segment_open.h"
#include "zelkra/storage/search/vector/delta/segment_reader.h"

namespace zelkra::storage::vector_read {

// An opened v6 delta: the segment, its version table, and the id its decoded pages go under
// in the client's vector page cache (0: they are not kept).
struct OpenedVectorDelta {
  std::shared_ptr<const vector_v6::OpenVectorV6Segment> segment;
  std::shared_ptr<const search::SearchVersionTable> versions;
  uint64_t page_cache_object = 0;
  uint64_t object_bytes = 0;  // the size of the object it was read from
};

struct VectorIndexSegment {
  std::variant<std::shared_ptr<const ann::VectorGraphIndex>,
               std::shared_ptr<const vector_v5::VectorV5Segment>, OpenedVectorDelta>
      body;

  const ann::VectorGraphIndex* graph() const {
    const auto* g = std::get_if<0>(&body);
    return g ? g->get() : nullptr;
  }
  const std::shared_ptr<const vector_v5::VectorV5Segment>* v5() const {
    return std::get_if<1>(&body);
  }
};

// The v5 model weight of an opened base under a path of `path_length` bytes: path + 192, then
// per centroid 68 + its code bytes + 4 per child, 56 per page and the filter property names.
uint64_t vector_v5_model_bytes(uint64_t path_length, const vector_v5::Footer& footer);

// What an opened v5 base tells the legacy-base confirmation about itself.
search::OpenedVectorBase opened_base(const vector_v5::VectorV5Segment& segment);

// The modelled bytes of an opened delta: 584 + 96 per page + per filter property 56 + its name
// and per value 80 + its bytes, + 72 per version table page + 144.
uint64_t vector_v6_model_bytes(const vector_v6::OpenVectorV6Segment& segment,
                               const search::SearchVersionTable& versions);

// The delta `ref` of `state` stored in the object of `descriptor`, opened and checked against
// the state, the reference and the index definition; none when its object is absent or differs
// in size from the descriptor. Failures of the checks throw StorageError as open_segment does.
std::optional<OpenedVectorDelta> open_vector_delta(
    const Snapshot& snapshot, const search::SearchObjectContext& context,
    const catalog::SstDescriptor& descriptor, const catalog::SearchLsmState& state,
    const catalog::SearchSegmentRef& ref, const catalog::VectorIndexDescriptor& definition);

// None when no usable segment is there: a descriptor without vector graph statistics, an object
// that is missing or differs in size from the descriptor, another magic, a corrupt body. Throws
// StorageError: the query's cancellation or deadline, read failures other than absence, and
// CacheCapacity for a legacy graph body larger than the search-index cache pool.
// Whether the search-segment cache holds the opened segment of `descriptor` (a base or a
// delta): only then may a query keep it beyond its own run.
bool vector_segment_cached(const Snapshot& snapshot, const catalog::SstDescriptor& descriptor);

std::optional<VectorIndexSegment> read_vector_segment(const Snapshot& snapshot,
                                                      const catalog::SstDescriptor& descriptor);

// The navigated search of a v5 base for a beam of `beam`: max(4, ceil(beam / 64)) initial pages,
// at most eight times that, candidates reranked eight to one; verified pages are kept in the
// client's vector page cache when the snapshot has one.
vector_v5::VectorV5SearchResult search_v5_base(
    const Snapshot& snapshot, const std::shared_ptr<const vector_v5::VectorV5Segment>& segment,
    std::span<const float> query, std::span<const vector_v5::NativeFilterTerm> terms, uint64_t k,
    uint64_t beam);

}  // namespace zelkra::storage::vector_read
