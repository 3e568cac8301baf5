/*
 * Turns the object behind one SST descriptor into an opened vector segment and keeps the result in
 * the shared search-index cache under the object's path. Bases and deltas share that cache as one
 * variant type, so each lookup has to check which form it got. A base is looked up first, then
 * fetched, told apart by its leading magic and opened as a v5 segment or decoded as a whole graph.
 * A delta is validated against the query's catalog state on a hit as well as on a fresh opening.
 * Entries are weighed by modelled sizes, and the v5 search sizes its page visits from the beam.
 */
#include "zelkra/storage/search/read/vector/vector_segment_read.h"

#include <arrow/buffer.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/search_lsm_barrier.h"
#include "zelkra/storage/search/lsm/segment_access.h"

namespace zelkra::storage::vector_read {

using core::StorageError;

namespace {

// Charged together with the path length for a v5 entry. open_v5 takes the same sum off again
// before inserting, so both places must keep using this constant.
constexpr uint64_t kKeyChargeBytes = 192;
constexpr const char* kIndexKind = "vector";
// The fewest pages a base search visits for the score bounds to pass rows over: below, the
// bounds' checks cost more than the scores they save (at 100k x 128 clustered rows, 512 a page,
// 4 and 8 pages searched faster without them).
constexpr uint64_t kBoundedFromPages = 16;

// Saturates instead of wrapping: UINT64_MAX - 10 plus 192 gives UINT64_MAX, where a wrapped sum of
// 181 would let a huge footer pass as a tiny entry.
uint64_t charge_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The search-index cache of the snapshot, or null when it caches nothing.
StorageCaches* search_cache(const Snapshot& snapshot) {
  // The raw pointer owns nothing. A zero search budget is reported as null too, so callers need
  // only one test before they skip both lookup and insertion.
  StorageCaches* caches = snapshot.state().storage_caches().get();
  if (caches == nullptr || caches->budgets().search_segments == 0) return nullptr;
  return caches;
}

// Any entry under the path (a base or a delta): entries under a vector segment's path are the
// segments this file inserted.
std::optional<VectorIndexSegment> cached_entry(StorageCaches* caches, const std::string& path) {
  if (caches == nullptr) return std::nullopt;
  if (auto found = caches->get_vector_segment(path)) {
    // The cast is unchecked, so whatever is inserted under these paths must be a
    // VectorIndexSegment. The copy is cheap: it shares the opened body through its shared
    // pointers.
    return *std::static_pointer_cast<const VectorIndexSegment>(found);
  }
  return std::nullopt;
}

// A cached base: a legacy graph body or a v5 base.
std::optional<VectorIndexSegment> cached(StorageCaches* caches, const std::string& path) {
  std::optional<VectorIndexSegment> entry = cached_entry(caches, path);
  // A delta held under this path counts as a miss here, because callers go on to use the result as
  // a graph or a v5 base.
  if (entry && (entry->graph() != nullptr || entry->v5() != nullptr)) return entry;
  return std::nullopt;
}

std::optional<VectorIndexSegment> open_v5(StorageCaches* caches, const std::string& path,
                                          std::shared_ptr<PinnedObjectRangeSource> source) {
  // The size is taken before the move. Argument evaluation order is unspecified, so calling
  // source->size() inside the call could dereference a pointer already moved from.
  const uint64_t size = source->size();
  auto segment = std::make_shared<const vector_v5::VectorV5Segment>(
      vector_v5::open_segment(std::move(source), size));
  VectorIndexSegment out{segment};
  if (caches == nullptr) return out;
  const uint64_t model = vector_v5_model_bytes(path.size(), segment->footer);
  if (model > caches->budgets().search_segments) {
    caches->count_vector_refusal();  // served uncached
    return out;
  }
  // The weight goes in without the path charge. The subtraction cannot underflow, since the model
  // starts from that same charge and only grows: with a 40-byte path and a model of 556, 556 - 232
  // = 324 is passed.
  caches->insert_vector_base(path, std::make_shared<const VectorIndexSegment>(out),
                             model - charge_add(path.size(), kKeyChargeBytes));
  return out;
}

std::optional<VectorIndexSegment> open_graph(const search::SearchObjectContext& context,
                                             StorageCaches* caches, const std::string& path,
                                             const catalog::SstDescriptor& descriptor,
                                             const catalog::VectorGraphStats& stats,
                                             PinnedObjectRangeSource& source) {
  if (caches != nullptr) {
    // A second look, since another query may have inserted the graph after the caller's own
    // lookup; a hit saves fetching and decoding the whole body.
    if (auto again = cached(caches, path); again && again->graph()) return again;
    // Estimated from the descriptor, so that a body too large for the pool is never fetched.
    const auto weighed = caches->vector_entry_weight(path.size(), descriptor.size_bytes,
                                                     stats.point_count, stats.dim);
    if (const auto* refusal = std::get_if<SegmentRefusal>(&weighed)) {
      // A refusal is an error only for an object that exists; a missing one stays "no segment", as
      // it would be without a cache.
      if (search::object_exists(*context.store, path, context.limits)) {
        throw StorageError::cache_capacity(kIndexKind, path, refusal->required_bytes,
                                           refusal->budget_bytes);
      }
      return std::nullopt;
    }
  }
  // Read outside the try below, so that a failed read reaches the caller as an error and is not
  // mistaken for a corrupt body.
  const Bytes whole = source.read_range(0, source.size());
  std::shared_ptr<const ann::VectorGraphIndex> body;
  try {
    body = std::make_shared<const ann::VectorGraphIndex>(ann::VectorGraphIndex::decode(
        {reinterpret_cast<const char*>(whole->data()), static_cast<size_t>(whole->size())}));
  } catch (const StorageError&) {
    return std::nullopt;  // a body that does not decode is not available
  }
  VectorIndexSegment out{body};
  if (caches != nullptr) {
    // Weighed again, now with the fetched size and the decoded node count and dimension in place
    // of the descriptor's figures, so a body that passed the estimate can still be refused.
    if (const auto refusal =
            caches->insert_vector_segment(path, std::make_shared<const VectorIndexSegment>(out),
                                          whole->size(), body->node_ids().size(), body->dim())) {
      throw StorageError::cache_capacity(kIndexKind, path, refusal->required_bytes,
                                         refusal->budget_bytes);
    }
  }
  return out;
}

}  // namespace

search::OpenedVectorBase opened_base(const vector_v5::VectorV5Segment& segment) {
  search::OpenedVectorBase base;
  base.format = search::OpenedVectorBase::Format::V5;
  base.dim = segment.footer.dimension;
  base.metric = static_cast<catalog::VectorMetric>(segment.metric);
  base.point_count = segment.footer.point_count;
  base.min_key = segment.footer.min_node_id.bytes;
  base.max_key = segment.footer.max_node_id.bytes;
  base.filter_properties = segment.footer.filter_properties;
  // Sorts the copy only; the footer shared with other queries keeps its own order.
  std::sort(base.filter_properties.begin(), base.filter_properties.end());
  return base;
}

// For a 40-byte path, one centroid with 128 code bytes and 4 children, two pages and no filter
// properties: 232 + (68 + 128 + 16) + 112 = 556. Every step saturates, so an extreme footer ends
// above the budget.
uint64_t vector_v5_model_bytes(uint64_t path_length, const vector_v5::Footer& footer) {
  uint64_t bytes = charge_add(path_length, kKeyChargeBytes);
  for (const vector_v5::VectorV5Centroid& c : footer.centroids) {
    bytes = charge_add(bytes, charge_add(68 + c.codes.size(), 4 * uint64_t{c.children.size()}));
  }
  bytes = charge_add(bytes,
                     footer.pages.size() > UINT64_MAX / 56 ? UINT64_MAX : 56 * footer.pages.size());
  for (const std::string& name : footer.filter_properties) bytes = charge_add(bytes, name.size());
  return bytes;
}

// Three pages, one property "color" with two 4-byte values and two version table pages give 584 +
// 288 + 61 + 168 + 144 + 144 = 1389. The path is not part of this sum.
uint64_t vector_v6_model_bytes(const vector_v6::OpenVectorV6Segment& segment,
                               const search::SearchVersionTable& versions) {
  uint64_t bytes = 584;
  const uint64_t pages = segment.footer.pages.size();
  bytes = charge_add(bytes, pages > UINT64_MAX / 96 ? UINT64_MAX : 96 * pages);
  for (const search::FilterPropertyRef& p : segment.footer.filters) {
    bytes = charge_add(bytes, 56 + p.property.size());
    for (const search::FilterValueRef& v : p.values) {
      bytes = charge_add(bytes, charge_add(80, v.value.bytes.size()));
    }
  }
  const uint64_t table_pages = versions.directory.size();
  bytes = charge_add(bytes, table_pages > UINT64_MAX / 72 ? UINT64_MAX : 72 * table_pages);
  return charge_add(bytes, 144);
}

std::optional<OpenedVectorDelta> open_vector_delta(
    const Snapshot& snapshot, const search::SearchObjectContext& context,
    const catalog::SstDescriptor& descriptor, const catalog::SearchLsmState& state,
    const catalog::SearchSegmentRef& ref, const catalog::VectorIndexDescriptor& definition) {
  const std::string path = context.paths.join({descriptor.path}).text();
  StorageCaches* caches = search_cache(snapshot);
  if (std::optional<VectorIndexSegment> entry = cached_entry(caches, path)) {
    const auto* delta = std::get_if<OpenedVectorDelta>(&entry->body);
    // The size comparison stands in for the one a fetch makes against the descriptor. A base under
    // this path, or a delta of another size, falls through to a fresh opening.
    if (delta != nullptr && delta->object_bytes == descriptor.size_bytes) {
      // A hit reads nothing from the store, so cancellation and deadline are checked here
      // explicitly.
      check_query_limits(context.limits);
      // The object is immutable; what a fresh opening checks against the catalog is checked.
      vector_v6::validate_footer(delta->segment->footer, delta->segment->footer_start, state, ref,
                                 definition);
      return *delta;
    }
  }
  const std::shared_ptr<PinnedObjectRangeSource> source =
      search::fetch_search_object(context, descriptor);
  if (!source) return std::nullopt;
  OpenedVectorDelta delta;
  delta.object_bytes = source->size();
  // Must come before the version table, whose location is taken from the footer this call opens.
  delta.segment = vector_v6::open_segment(source, source->size(), state, ref, definition);
  delta.versions =
      std::make_shared<const search::SearchVersionTable>(search::search_delta::open_version_table(
          source, delta.segment->footer.binding.version_table));
  if (caches == nullptr) return delta;
  if (caches->vector_pages() != nullptr) {
    // Set before the insertion so that the cached copy carries the same id and later hits find the
    // pages decoded under it. Without a search cache it stays 0, as a new id for each opening
    // would never match again.
    delta.page_cache_object = DecodedPageCache::next_object_id();
  }
  // One heavier than the search budget is not kept.
  caches->insert_vector_base(path, std::make_shared<const VectorIndexSegment>(delta),
                             vector_v6_model_bytes(*delta.segment, *delta.versions));
  return delta;
}

bool vector_segment_cached(const Snapshot& snapshot, const catalog::SstDescriptor& descriptor) {
  StorageCaches* caches = search_cache(snapshot);
  if (caches == nullptr) return false;
  const std::string path = snapshot.state().store().paths.join({descriptor.path}).text();
  return cached_entry(caches, path).has_value();
}

std::optional<VectorIndexSegment> read_vector_segment(const Snapshot& snapshot,
                                                      const catalog::SstDescriptor& descriptor) {
  const SnapshotState& state = snapshot.state();
  search::SearchObjectContext context{state.store().store, state.store().paths, nullptr,
                                      installed_query_limits()};
  const std::string path = context.paths.join({descriptor.path}).text();
  StorageCaches* caches = search_cache(snapshot);
  if (auto hit = cached(caches, path)) return hit;
  // Checked before any fetch: open_graph needs the point count and dimension to estimate the
  // weight of a body.
  const auto* stats = std::get_if<catalog::VectorGraphStats>(&descriptor.kind_specific.variant);
  if (stats == nullptr) return std::nullopt;
  check_query_limits(context.limits);
  // A HEAD first: a missing object, or one whose size is not the descriptor's, is no segment.
  const std::shared_ptr<PinnedObjectRangeSource> source =
      search::fetch_search_object(context, descriptor);
  if (!source) return std::nullopt;
  std::string magic;
  try {
    // An object shorter than eight bytes yields a shorter magic, which matches no known format and
    // ends as no segment.
    const Bytes head = source->read_range(0, std::min<uint64_t>(8, source->size()));
    magic.assign(reinterpret_cast<const char*>(head->data()), head->size());
  } catch (const StorageError& e) {
    // The object can disappear between the HEAD and this read; that is still absence, while other
    // failures go to the caller.
    if (search::means_absent(e)) return std::nullopt;
    throw;
  }
  try {
    if (magic == vector_v5::kSegmentMagic) return open_v5(caches, path, source);
  } catch (const StorageError& e) {
    if (search::means_absent(e)) return std::nullopt;
    throw;
  }
  if (magic == ann::kVectorGraphMagicV3 || magic == ann::kVectorGraphMagicV4) {
    return open_graph(context, caches, path, descriptor, *stats, *source);
  }
  return std::nullopt;
}

vector_v5::VectorV5SearchResult search_v5_base(
    const Snapshot& snapshot, const std::shared_ptr<const vector_v5::VectorV5Segment>& segment,
    std::span<const float> query, std::span<const vector_v5::NativeFilterTerm> terms, uint64_t k,
    uint64_t beam) {
  // At least one, so that a base without pages still gets a nonzero page count below.
  const uint64_t pages = std::max<uint64_t>(segment->footer.pages.size(), 1);
  // Rounds beam / 64 up without the overflow that beam + 63 could cause: a beam of 100 gives 2,
  // raised to 4, and a beam of 1000 gives 15 + 1 = 16. The base's page count caps both.
  const uint64_t initial = std::min(pages, std::max<uint64_t>(4, beam / 64 + (beam % 64 != 0)));
  vector_v5::VectorV5Query q;
  q.segment = segment;
  q.query = query;
  q.terms = terms;
  q.k = k;
  q.initial_pages = initial;
  // Comparing with pages / 8 caps the result and keeps initial * 8 from overflowing: 16 initial
  // pages allow 128 of 1000, but all 100 of 100, since 16 > 12.
  q.maximum_pages = initial > pages / 8 ? pages : initial * 8;
  q.rerank_multiplier = 8;
  // ZELKRA_VECTOR_SCORE_BOUNDS=0: every visited row is scored (the plain road; same answers).
  // So is every row of a search that visits fewer pages than
  // ZELKRA_VECTOR_SCORE_BOUNDS_FROM_PAGES: there the bounds' checks cost more than the scores
  // they save.
  const char* bounds = core::env_value("ZELKRA_VECTOR_SCORE_BOUNDS");
  // With the default threshold, a beam of 960 starts at 15 pages and scores every row, while 1000
  // starts at 16 and uses the bounds if the base has that many pages.
  q.score_every_row =
      (bounds != nullptr && std::string_view(bounds) == "0") ||
      initial < core::env_usize_or("ZELKRA_VECTOR_SCORE_BOUNDS_FROM_PAGES", kBoundedFromPages);
  // ZELKRA_VECTOR_BLOCKED_LEAVES=0: the leaf centroids are scored row by row (same scores).
  const char* blocked = core::env_value("ZELKRA_VECTOR_BLOCKED_LEAVES");
  q.blocked_leaves = blocked == nullptr || std::string_view(blocked) != "0";
  // Asks the snapshot's caches directly and not through search_cache, so decoded pages can be kept
  // even when the search-segment budget is zero.
  if (StorageCaches* caches = snapshot.state().storage_caches().get()) {
    q.page_cache = caches->vector_pages().get();
  }
  return vector_v5::search(q);
}

}  // namespace zelkra::storage::vector_read
