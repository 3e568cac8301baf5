#include "zelkra/storage/search/read/vector_index_search.h"

#include <arrow/buffer.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/state/committed_state_memo.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/legacy_base.h"
#include "zelkra/storage/search/lsm/search_lsm_barrier.h"
#include "zelkra/storage/search/lsm/segment_access.h"
#include "zelkra/storage/search/read/vector/vector_search.h"
#include "zelkra/storage/search/read/vector/vector_segment_read.h"
#include "zelkra/storage/search/vector/base/base_query.h"

namespace zelkra::storage::search_read {

using vector_read::VectorIndexSegment;

static_assert(kVectorEligibleUnknown == vector_read::kEligibleUnknown);

namespace {

using Answer = VectorIndexAnswer;

Answer decline() { return {}; }
Answer cannot_serve() { return {Answer::Kind::CannotServe}; }

template <class Hit>
Answer hits(const std::vector<Hit>& found, uint64_t eligible, uint64_t live) {
  Answer a{Answer::Kind::Hits};
  a.hits.reserve(found.size());
  for (const Hit& h : found) a.hits.push_back({h.node, h.score});
  a.eligible = eligible;
  a.live = live;
  return a;
}

// The object the barrier names for a vector index that is not served as Search-LSM segments.
std::optional<search::SearchLsmBarrier> barrier(const Snapshot& snapshot, const std::string& name) {
  const SnapshotState& state = snapshot.state();
  return search::search_lsm_barrier(
      state.manifest(), name, catalog::SearchIndexKind::Vector,
      [&](const catalog::SstDescriptor& d) {
        const Bytes bytes = state.fetch_object_checked(d);
        return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      },
      [&](const std::string& index, catalog::SstKind kind) {
        return snapshot.properties().legacy_index_is_stale(index, kind);
      });
}

// Reads the base the barrier names, confirmed for a barrier-bound base; none: decline.
std::optional<VectorIndexSegment> barrier_segment(const Snapshot& snapshot,
                                                  const search::SearchLsmBarrier& b) {
  const catalog::Manifest& manifest = snapshot.state().manifest();
  const size_t position = std::visit([](const auto& v) { return v.descriptor; }, b.variant);
  if (position >= manifest.ssts.size()) return std::nullopt;
  const catalog::SstDescriptor& descriptor = manifest.ssts[position];
  std::optional<VectorIndexSegment> segment =
      vector_read::read_vector_segment(snapshot, descriptor);
  if (!segment) return std::nullopt;
  if (const auto* bound = std::get_if<search::SearchLsmBarrier::Bound>(&b.variant)) {
    const auto* v5 = segment->v5();
    if (!v5 ||
        !search::is_legacy_base_for(vector_read::opened_base(**v5), descriptor, bound->segment)) {
      return std::nullopt;
    }
  }
  return segment;
}

// The eligible count of a v5 answer: only a search that visited every page counted every row.
uint64_t v5_eligible(const vector_v5::VectorV5SearchResult& r,
                     const vector_v5::VectorV5Segment& segment) {
  return r.pages_visited >= segment.footer.pages.size() ? r.eligible_rows : kVectorEligibleUnknown;
}

// A base bound to its index's barrier (one v5 base and no deltas), confirmed for one committed
// state: its state object checked and the base opened.
struct PreparedBarrierBase {
  std::shared_ptr<const vector_v5::VectorV5Segment> base;
};

CommittedStateMemo<PreparedBarrierBase>& barrier_base_memo() {
  static auto* memo = new CommittedStateMemo<PreparedBarrierBase>();
  return *memo;
}

// The base of the index `name` prepared by an earlier query of this committed state.
std::shared_ptr<const PreparedBarrierBase> prepared_barrier_base(const Snapshot& snapshot,
                                                                 std::string_view name) {
  if (!vector_read::vector_index_memo_serves(snapshot.state())) return nullptr;
  return barrier_base_memo().find(snapshot.state(), name);
}

Answer v5_search(const Snapshot& snapshot, const VectorIndexRequest& request,
                 const std::shared_ptr<const vector_v5::VectorV5Segment>& v5) {
  std::vector<vector_v5::NativeFilterTerm> terms;
  if (request.terms) {
    for (const auto& [property, values] : *request.terms) terms.push_back({property, values});
  }
  vector_v5::VectorV5SearchResult r;
  try {
    r = vector_read::search_v5_base(snapshot, v5, request.query, terms, request.fetch,
                                    request.beam);
  } catch (const core::StorageError& e) {
    if (search::means_absent(e)) return decline();  // the base is unavailable
    throw;
  }
  if (r.terms_applied < terms.size()) return cannot_serve();
  return hits(r.hits, v5_eligible(r, *v5), v5->footer.point_count);
}

// The legacy object behind the barrier, with the request's terms when it has any.
Answer barrier_search(const Snapshot& snapshot, const VectorIndexRequest& request,
                      const std::string& name) {
  const auto b = barrier(snapshot, name);
  if (!b) return decline();
  const std::optional<VectorIndexSegment> segment = barrier_segment(snapshot, *b);
  if (!segment) return decline();
  if (const auto* v5 = segment->v5()) {
    // A bound base depends on nothing but the manifest and immutable objects: later queries of
    // this state search it without resolving and checking it again.
    // Only a base the search-segment cache keeps is kept: one it refused is opened anew by
    // every query, as without the memo.
    const size_t position = std::visit([](const auto& v) { return v.descriptor; }, b->variant);
    if (std::holds_alternative<search::SearchLsmBarrier::Bound>(b->variant) &&
        vector_read::vector_index_memo_serves(snapshot.state()) &&
        vector_read::vector_segment_cached(snapshot, snapshot.state().manifest().ssts[position])) {
      barrier_base_memo().insert(snapshot.state(), name,
                                 std::make_shared<const PreparedBarrierBase>(*v5));
    }
    return v5_search(snapshot, request, *v5);
  }
  const ann::VectorGraphIndex& graph = *segment->graph();
  if (request.terms) {
    std::vector<ann::NativeFilterTerm> terms;
    for (const auto& [property, values] : *request.terms) terms.push_back({property, values});
    const auto r = graph.filtered_search(request.query, request.fetch, request.beam, terms);
    if (!r) return cannot_serve();
    return hits(r->hits, r->allowed_count, graph.node_ids().size());
  }
  // A graph body does not know how many rows it holds for this query.
  return hits(graph.search(request.query, request.fetch, request.beam), kVectorEligibleUnknown,
              graph.node_ids().size());
}

// An allowed set: only a legacy graph body applies one.
Answer allowed_search(const Snapshot& snapshot, const VectorIndexRequest& request,
                      const std::string& name) {
  using R = search::SearchIndexResolution;
  const R resolved = search::resolve_search_index(snapshot.state().manifest(),
                                                  catalog::SearchIndexKind::Vector, name);
  if (std::holds_alternative<R::Lsm>(resolved.variant)) return decline();
  const auto b = barrier(snapshot, name);
  if (!b) return decline();
  const std::optional<VectorIndexSegment> segment = barrier_segment(snapshot, *b);
  if (!segment || segment->v5()) return decline();
  const ann::VectorGraphIndex& graph = *segment->graph();
  const std::set<core::NodeId>& allowed = *request.allowed;
  return hits(graph.filtered_search(request.query, request.fetch, request.beam, allowed),
              allowed.size(), graph.node_ids().size());
}

}  // namespace

bool vector_index_is_stale(const Snapshot& snapshot, std::string_view name) {
  // A prepared index is a barrier-bound base or a native Search-LSM state.
  if (prepared_barrier_base(snapshot, name) ||
      vector_read::vector_index_prepared(snapshot, std::string(name))) {
    return false;
  }
  using R = search::SearchIndexResolution;
  const R resolved = search::resolve_search_index(
      snapshot.state().manifest(), catalog::SearchIndexKind::Vector, std::string(name));
  if (const auto* u = std::get_if<R::Unavailable>(&resolved.variant)) {
    if (u->reason != search::UnavailableReason::Missing) return true;
  } else if (!std::holds_alternative<R::LegacySst>(resolved.variant)) {
    return false;  // a barrier-bound base or a native Search-LSM state
  }
  return snapshot.properties().legacy_index_is_stale(name, catalog::SstKind::VectorGraph);
}

VectorIndexAnswer search_vector_index(const Snapshot& snapshot, const VectorIndexRequest& request) {
  const std::string name(request.index_name);
  if (!request.terms && request.allowed) return allowed_search(snapshot, request, name);
  if (const auto prepared = prepared_barrier_base(snapshot, name)) {
    core::profile::record("VectorSearch.index_memo_hit", 0);
    return v5_search(snapshot, request, prepared->base);
  }
  using O = vector_read::SearchVectorOutcome;
  vector_read::SearchVectorRequest lsm{name,
                                       {request.query.begin(), request.query.end()},
                                       request.terms ? *request.terms : VectorFilterTerms{},
                                       request.fetch,
                                       request.beam};
  const O outcome = vector_read::vector_search(snapshot, lsm);
  if (const auto* found = std::get_if<O::Hits>(&outcome.variant)) {
    return hits(found->hits, found->eligible, found->live);
  }
  if (std::holds_alternative<O::NotSearchLsm>(outcome.variant)) {
    return barrier_search(snapshot, request, name);
  }
  // The index cannot evaluate the terms: the caller evaluates its filter on every hit instead.
  // Without terms the index cannot answer at all.
  if (request.terms && std::holds_alternative<O::NativeFilterUnusable>(outcome.variant)) {
    return cannot_serve();
  }
  return decline();
}

}  // namespace zelkra::storage::search_read
