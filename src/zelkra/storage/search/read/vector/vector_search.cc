/*
 * Turns one request into a loop of search rounds over the index's segments. run first takes the
 * opened segments from a process-wide memo or has prepare resolve, check and open them, then works
 * on its own copy, because each round writes its plan (k, ef) into the segments. A round searches
 * the segments whose plan changed, asks the deltas' version tables which hits are still current,
 * and merges the survivors into a heap of at most K. It then returns, widens the plans for another
 * round, or gives up. Helpers leave the query by throwing Unanswerable, which vector_search turns
 * into Unavailable, while other storage errors pass through to the caller.
 */
#include "zelkra/storage/search/read/vector/vector_search.h"

#include <algorithm>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "zelkra/ann/score_order.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/read/state/committed_state_memo.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/legacy_base.h"
#include "zelkra/storage/search/lsm/read_support.h"
#include "zelkra/storage/search/lsm/segment_access.h"
#include "zelkra/storage/search/lsm/version_table_reader.h"
#include "zelkra/storage/search/read/vector/vector_segment_read.h"
#include "zelkra/storage/search/vector/base/base_query.h"
#include "zelkra/storage/search/vector/delta/exact_search.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"

namespace zelkra::storage::vector_read {

using core::NodeId;
using core::StorageError;
using Outcome = SearchVectorOutcome;

namespace {

// Charged once per segment in the modeled metadata size, before anything specific to its format is
// added.
constexpr uint64_t kSegmentBaseBytes = 184;
// Ids or hits handled between two checks of the query limits, so that a long round still notices
// them.
constexpr size_t kProbeBatch = 512;

// Saturates instead of wrapping: a wrapped sum would look small and slip under the budget check in
// open_segments. UINT64_MAX - b cannot itself overflow, so the test holds for every input.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) {
  // The a != 0 test guards the division. With a = 4 and b above UINT64_MAX / 4 the result is
  // UINT64_MAX.
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// One opened segment of the state, in catalog order.
struct OpenSegment {
  catalog::SearchSegmentRef ref;
  // open_segments sets exactly one of base and delta, and later code tells the two formats apart
  // by testing delta.
  std::shared_ptr<const vector_v5::VectorV5Segment> base;       // a v5 base, or
  std::shared_ptr<const vector_v6::OpenVectorV6Segment> delta;  // a v6 delta
  std::shared_ptr<const search::SearchVersionTable> versions;   // the delta's versions
  uint64_t page_cache_object = 0;  // the delta's name in the vector page cache
  // The base's point count, or the delta's live payload count. It bounds k, so a segment with no
  // rows gets k = 0 and is skipped in each round.
  uint64_t rows = 0;
  // The plan, kept across rounds.
  uint64_t k = 0;
  // Handed to the base search only; a delta is scanned exactly and does not read it.
  uint64_t ef = 0;
};

// Thrown inside the query to end it with Unavailable; `damage` names a damaged or missing
// object, which the fallback reports.
struct Unanswerable {
  // Empty means the index just cannot answer here, for example over budget or of an unexpected
  // shape; the query then ends without a report.
  std::string damage;
};

// Runs `f`, which reads `object` (empty: several); fallback errors (missing or unusable data)
// end the query with Unavailable.
template <class F>
auto or_unavailable(F&& f, const std::string& object = {}) -> decltype(f()) {
  try {
    return f();
  } catch (const StorageError& e) {
    // means_absent draws the line between data that another road can make up for and failures the
    // caller must see. The latter are rethrown unchanged.
    if (search::means_absent(e)) {
      throw Unanswerable{object.empty() ? e.text() : "segment " + object + ": " + e.text()};
    }
    throw;
  }
}

std::string unopened(const catalog::SstDescriptor& d) {
  return "segment " + d.path + " does not open as a vector segment";
}

// Which of two hits is better: by score (higher unless euclidean) in IEEE total order, then the
// smaller NodeId.
struct HitOrder {
  bool higher_is_better = true;
  bool operator()(const VectorSearchHit& a, const VectorSearchHit& b) const {
    // Comparing the bits as integers gives NaN and signed zeros a fixed place. With plain float
    // comparison a NaN would break the strict weak ordering that the heap functions rely on.
    const int32_t x = ann::total_order_bits(a.score);
    const int32_t y = ann::total_order_bits(b.score);
    if (x != y) return higher_is_better ? x > y : x < y;
    // Equal scores fall back to the id, so which of two tied rows is cut at K does not depend on
    // the order in which segments were merged.
    return a.node < b.node;
  }
};

// Returns a pointer into the manifest, valid as long as the manifest is, or null when no SST has
// this id.
const catalog::SstDescriptor* descriptor_of(const catalog::Manifest& m, const core::Uuid& id) {
  for (const catalog::SstDescriptor& d : m.ssts) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Opens every segment of the state; adds each one's modeled bytes to the metadata budget.
std::vector<OpenSegment> open_segments(const search::SearchObjectContext& context,
                                       const Snapshot& snapshot,
                                       const catalog::SearchLsmState& state,
                                       const catalog::VectorIndexDescriptor& definition,
                                       uint64_t budget) {
  const catalog::Manifest& manifest = snapshot.state().manifest();
  // The fixed share of all segments is charged up front, so a state with very many segments can
  // exceed the budget at its first one.
  uint64_t modeled = mul_sat(kSegmentBaseBytes, state.segments.size());
  std::vector<OpenSegment> out;
  for (const catalog::SearchSegmentRef& ref : state.segments) {
    const catalog::SstDescriptor* d = descriptor_of(manifest, ref.sst_id);
    // The reference must lead to a vector SST that belongs to this very index; otherwise rows of
    // another index could enter the answer.
    if (!d || d->kind != catalog::SstKind::VectorGraph || d->scope != state.index_name) {
      throw Unanswerable{};
    }
    OpenSegment s;
    s.ref = ref;
    if (ref.format == catalog::SearchSegmentFormat::VectorV5Base) {
      // The base is immutable: its opened form is shared through the search-index cache.
      const std::optional<VectorIndexSegment> read =
          or_unavailable([&] { return read_vector_segment(snapshot, *d); }, d->path);
      if (!read || !read->v5()) throw Unanswerable{unopened(*d)};
      s.base = *read->v5();
      // Opening is not enough: the footer must also agree with the descriptor and the catalog
      // reference before the segment may stand as the base.
      if (!search::is_legacy_base_for(opened_base(*s.base), *d, ref)) throw Unanswerable{};
      s.rows = s.base->footer.point_count;
      modeled = add_sat(modeled, vector_v5_model_bytes(0, s.base->footer) - 192);
    } else if (ref.format == catalog::SearchSegmentFormat::VectorV6) {
      // Besides the payload segment this yields the version table, which winners needs to decide
      // which hits are outdated.
      const std::optional<OpenedVectorDelta> delta = or_unavailable(
          [&] { return open_vector_delta(snapshot, context, *d, state, ref, definition); },
          d->path);
      if (!delta) throw Unanswerable{unopened(*d)};
      s.delta = delta->segment;
      s.versions = delta->versions;
      s.page_cache_object = delta->page_cache_object;
      s.rows = ref.live_payload_count;
      modeled = add_sat(modeled, vector_v6_model_bytes(*s.delta, *s.versions));
    } else {
      throw Unanswerable{};
    }
    // Tested after each segment rather than at the end, so that opening stops as soon as the
    // budget is passed.
    if (modeled > budget) throw Unanswerable{};
    out.push_back(std::move(s));
  }
  return out;
}

// Whether every term's property is complete in every segment and present in its directory.
bool filter_usable(
    const std::vector<OpenSegment>& segments,
    const std::vector<std::pair<std::string, std::vector<search::FilterValue>>>& terms) {
  // One segment that cannot apply a term rules out the whole filter, since its rows could not be
  // judged. Without terms the loop does not run and the filter is usable.
  for (const auto& [property, values] : terms) {
    for (const OpenSegment& s : segments) {
      const auto& complete = s.ref.complete_filter_properties;
      // The binary search relies on the catalog keeping this list sorted.
      if (!std::binary_search(complete.begin(), complete.end(), property)) return false;
      if (s.delta) {
        const auto& filters = s.delta->footer.filters;
        if (std::none_of(filters.begin(), filters.end(),
                         [&](const auto& f) { return f.property == property; })) {
          return false;
        }
      } else {
        const auto& names = s.base->footer.filter_properties;
        if (std::find(names.begin(), names.end(), property) == names.end()) return false;
      }
    }
  }
  return true;
}

struct SegmentRound {
  std::vector<vector_v6::VectorSegmentHit> hits;  // best first
  // Rows that passed the filter, which may exceed the number of hits; run compares the two to see
  // whether something was left out.
  uint64_t matched = 0;
  bool exhausted = true;
};

// Brings both formats into one result shape. The two filter lists express the same terms: the
// converted values go to a delta, the raw ones to the base.
SegmentRound search_segment(const Snapshot& snapshot, const OpenSegment& s,
                            const SearchVectorRequest& request,
                            const std::vector<vector_v6::NativeFilterTerm>& converted,
                            const std::vector<vector_v5::NativeFilterTerm>& raw) {
  if (s.delta) {
    vector_v6::VectorV6SearchTask task{s.delta, request.query, s.k, converted};
    // Without storage caches the task keeps its default and the scan runs without a page cache.
    if (StorageCaches* caches = snapshot.state().storage_caches().get()) {
      task.page_cache = caches->vector_pages().get();
      task.page_cache_object = s.page_cache_object;
    }
    vector_v6::VectorSegmentResult r = vector_v6::exact_search(task);
    return {std::move(r.hits), r.matched, r.exhausted};
  }
  const vector_v5::VectorV5SearchResult r =
      search_v5_base(snapshot, s.base, request.query, raw, s.k, s.ef);
  // A term left unapplied would let rows through that do not match the filter, so this is an error
  // and not a fallback.
  if (r.terms_applied != raw.size()) {
    throw StorageError::invariant("Search-LSM V5 base did not apply every native filter");
  }
  SegmentRound out;
  out.hits.reserve(r.hits.size());
  // The base hit carries no version; run reads the nullopt as the sign to keep it only if no delta
  // knows the node.
  for (const ann::VectorHit& h : r.hits) out.hits.push_back({std::nullopt, h.node, h.score});
  out.matched = r.eligible_rows;
  // Exhausted means that every page was visited, so a larger ef could not reach further rows.
  out.exhausted = r.pages_visited >= s.base->footer.pages.size();
  return out;
}

// The winner of each id over every delta (newest first): the present record with the highest
// LSN; none when no delta holds the id.
std::vector<std::optional<search::SearchVersionRecord>> winners(
    const std::vector<const OpenSegment*>& deltas, std::span<const NodeId> ids) {
  // Parallel to ids: best[i] belongs to ids[i], and the callback below folds one table's records
  // into it at a time.
  std::vector<std::optional<search::SearchVersionRecord>> best(ids.size());
  bool conflict = false;
  std::vector<search::search_lsm_read::VersionLookup> lookups;
  // All lookups share the one span of ids, so the storage behind it must stay alive and unchanged
  // until the read returns.
  for (const OpenSegment* d : deltas) lookups.push_back({d->versions.get(), ids});
  search::search_lsm_read::read_version_pages_ordered(
      lookups, [&](size_t, std::vector<std::optional<search::SearchVersionRecord>> records) {
        if (records.size() != ids.size()) {
          throw StorageError::invariant("Search-LSM winner probe returned the wrong record count");
        }
        for (size_t i = 0; i < ids.size(); ++i) {
          if (!records[i]) continue;
          if (records[i]->node_id != ids[i]) {
            throw StorageError::invariant(
                "Search-LSM winner probe returned a record for the wrong NodeId");
          }
          std::optional<search::SearchVersionRecord>& w = best[i];
          // Keeps the maximum LSN regardless of the order of the tables. Records at LSN 4 and 9
          // leave 9, even if that one is a deletion, which is how a deleted node beats its older
          // vector.
          if (!w || records[i]->lsn > w->lsn) {
            w = records[i];
          } else if (records[i]->lsn == w->lsn &&
                     (records[i]->op != w->op ||
                      records[i]->payload_fingerprint != w->payload_fingerprint)) {
            conflict = true;
          }
        }
      });
  if (conflict) throw Unanswerable{};  // two versions of one LSN disagree
  return best;
}

// An index's checked state with its segments opened: what every query of one committed state
// shares before it searches.
struct PreparedVectorIndex {
  // k and ef stay 0 in here; run sets them in its own copy, so queries sharing this object do not
  // see each other's plans.
  std::vector<OpenSegment> segments;  // with no plan
  uint64_t live = 0;
  bool higher_is_better = true;
  // Whether the search-segment cache keeps every segment: only then does the memo keep them (a
  // segment it refused is opened anew by every query, as without the memo).
  bool kept = false;
};

CommittedStateMemo<PreparedVectorIndex>& prepared_index_memo() {
  // Allocated once and never freed, so a query still running at process exit cannot meet a
  // destroyed memo.
  static auto* memo = new CommittedStateMemo<PreparedVectorIndex>();
  return *memo;
}

// Resolves the index's state, checks its state object and opens its segments. Throws
// Unanswerable for missing or damaged data.
std::variant<Outcome, std::shared_ptr<const PreparedVectorIndex>> prepare(
    const Snapshot& snapshot, const SearchVectorRequest& request) {
  const catalog::Manifest& manifest = snapshot.state().manifest();
  const search::SearchIndexResolution resolved =
      search::resolve_search_index(snapshot.state().shared_manifest(), manifest,
                                   catalog::SearchIndexKind::Vector, request.index_name);
  // Older layouts are a normal state of an index and get their own outcome, distinct from an index
  // that should be served here but cannot be.
  if (std::holds_alternative<search::SearchIndexResolution::LegacySst>(resolved.variant) ||
      std::holds_alternative<search::SearchIndexResolution::LegacyBase>(resolved.variant)) {
    return Outcome{Outcome::NotSearchLsm{}};
  }
  const auto* lsm = std::get_if<search::SearchIndexResolution::Lsm>(&resolved.variant);
  if (!lsm) return Outcome{Outcome::Unavailable{}};
  const catalog::VectorIndexDescriptor* definition = nullptr;
  for (const catalog::VectorIndexDescriptor& v : manifest.vector_indexes) {
    if (v.name != request.index_name) continue;
    // Two definitions with one name leave the metric in doubt, so neither is used.
    if (definition) return Outcome{Outcome::Unavailable{}};
    definition = &v;
  }
  if (!definition) return Outcome{Outcome::Unavailable{}};
  const SnapshotState& st = snapshot.state();
  const search::SearchObjectContext context{st.store().store, st.store().paths, nullptr,
                                            installed_query_limits()};
  // The state object is loaded for the check alone; the segments below come from the resolved
  // state. The text thrown here is not empty, so the failure gets reported.
  if (!search::search_lsm_read::load_state(context, manifest, lsm->state, lsm->barrier_sst_id)) {
    throw Unanswerable{"state object " + lsm->barrier_sst_id.to_string() +
                       " is missing or damaged"};
  }
  const std::optional<uint64_t> live = search::vector_live_count(lsm->state.segments);
  if (!live) return Outcome{Outcome::Unavailable{}};
  auto prepared = std::make_shared<PreparedVectorIndex>();
  prepared->segments = open_segments(context, snapshot, lsm->state, *definition,
                                     search_workspace_max_bytes().capacity_bytes());
  prepared->live = *live;
  prepared->higher_is_better = definition->metric != catalog::VectorMetric::Euclidean;
  // Asked after open_segments has read the segments, so that it reflects what the cache holds
  // after those reads.
  prepared->kept = std::all_of(lsm->state.segments.begin(), lsm->state.segments.end(),
                               [&](const catalog::SearchSegmentRef& ref) {
                                 const catalog::SstDescriptor* d =
                                     descriptor_of(manifest, ref.sst_id);
                                 return d != nullptr && vector_segment_cached(snapshot, *d);
                               });
  return std::shared_ptr<const PreparedVectorIndex>(std::move(prepared));
}

Outcome run(const Snapshot& snapshot, const SearchVectorRequest& request) {
  const catalog::Manifest& manifest = snapshot.state().manifest();
  // Read once, so that the lookup and the later insert follow the same decision within one query.
  const bool memo = vector_index_memo_serves(snapshot.state());
  std::shared_ptr<const PreparedVectorIndex> prepared =
      memo ? prepared_index_memo().find(snapshot.state(), request.index_name) : nullptr;
  if (prepared) {
    core::profile::record("VectorSearch.index_memo_hit", 0);
  } else {
    auto made = prepare(snapshot, request);
    // An outcome from prepare ends the query and is not memoized, so the next query resolves the
    // index again.
    if (auto* outcome = std::get_if<Outcome>(&made)) return std::move(*outcome);
    prepared = std::move(std::get<std::shared_ptr<const PreparedVectorIndex>>(made));
    if (memo && prepared->kept)
      prepared_index_memo().insert(snapshot.state(), request.index_name, prepared);
  }
  const SnapshotState& st = snapshot.state();
  const search::SearchObjectContext context{st.store().store, st.store().paths, nullptr,
                                            installed_query_limits()};
  const std::optional<uint64_t> live = prepared->live;
  const uint64_t budget = search_workspace_max_bytes().capacity_bytes();
  // Copies the plan fields but shares the opened segments through their pointers. The copy is
  // needed because the rounds write k and ef.
  std::vector<OpenSegment> segments = prepared->segments;

  const auto converted = search::native_filter_from_values(request.native_filter_terms);
  // Comes before the K == 0 exit, so an unusable filter is reported even for a request of no rows.
  // A value without filter form, such as null, fails in the conversion.
  if (!converted || !filter_usable(segments, *converted)) return {Outcome::NativeFilterUnusable{}};
  std::vector<vector_v6::NativeFilterTerm> v6_terms;
  for (const auto& [property, values] : *converted) v6_terms.push_back({property, values});
  std::vector<vector_v5::NativeFilterTerm> v5_terms;
  for (const auto& [property, values] : request.native_filter_terms) {
    v5_terms.push_back({property, values});
  }

  // Asking for more than the index holds would leave the heap short of K for good. With k = 80 and
  // 50 live rows, K is 50.
  const uint64_t K = std::min(request.k, *live);
  if (K == 0) return {Outcome::Hits{{}, 0, *live}};
  // One row per 512 bytes of workspace, at least one: a budget of 1 MiB gives 2048. It limits K
  // here and the widened k of each segment later.
  const uint64_t cap = std::max<uint64_t>(budget / 512, 1);
  if (K > cap) return {Outcome::Unavailable{}};
  for (OpenSegment& s : segments) {
    // K is at most cap, so each starting k is too. A k below K means the segment has no more rows
    // to give.
    s.k = std::min(s.rows, K);
    s.ef = std::max<uint64_t>(request.ef, 1);
  }
  std::vector<const OpenSegment*> deltas;  // newest first
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    // These pointers into segments stay valid because the vector is not resized afterwards; only
    // the plans of its elements change.
    if (it->delta) deltas.push_back(&*it);
  }
  const HitOrder order{prepared->higher_is_better};

  // Each segment's last answer and the plan (k, ef) it was searched with: a round searches
  // again only the segments whose plan it widened, as the same plan gives the same answer.
  std::vector<SegmentRound> results(segments.size());
  // Empty until the first search, and an empty optional equals no plan, so each segment with k
  // above 0 is searched in the first round.
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> searched(segments.size());
  while (true) {
    // Rebuilt in each round from all results, old and new, since a widened segment may bring hits
    // that push out earlier ones.
    std::vector<VectorSearchHit> heap;  // a max-heap by `order`: its top is the worst kept
    std::set<NodeId> kept;
    // Remembers that a surviving row fell out of the heap; the heap's size then no longer tells
    // how many rows were eligible.
    bool trimmed = false;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].k == 0) continue;
      const std::pair<uint64_t, uint64_t> plan{segments[i].k, segments[i].ef};
      if (searched[i] == plan) continue;
      results[i] = or_unavailable(
          [&] { return search_segment(snapshot, segments[i], request, v6_terms, v5_terms); },
          descriptor_of(manifest, segments[i].ref.sst_id)->path);
      searched[i] = plan;
    }
    // The winners of every id any segment returned, probed once per id: ids ascending.
    std::vector<NodeId> probed;
    std::vector<std::optional<search::SearchVersionRecord>> won;
    // With no deltas nothing can supersede a base row, so probed stays empty and winner_of finds
    // no winner for any id.
    if (!deltas.empty()) {
      for (size_t i = 0; i < segments.size(); ++i) {
        for (const vector_v6::VectorSegmentHit& h : results[i].hits) probed.push_back(h.node);
      }
      // Sorted and free of duplicates, because winner_of does a binary search here and uses the
      // position as the index into won.
      std::sort(probed.begin(), probed.end());
      probed.erase(std::unique(probed.begin(), probed.end()), probed.end());
      won.reserve(probed.size());
      // 1200 ids go out as batches of 512, 512 and 176. Appending the batches in order keeps won
      // parallel to probed.
      for (size_t first = 0; first < probed.size(); first += kProbeBatch) {
        check_query_limits(context.limits);
        const std::span<const NodeId> ids(probed.data() + first,
                                          std::min(kProbeBatch, probed.size() - first));
        auto batch = or_unavailable([&] { return winners(deltas, ids); });
        for (auto& w : batch) won.push_back(std::move(w));
      }
    }
    // winner_of returns a reference, so the answer for an unknown id needs an object that outlives
    // the call.
    const std::optional<search::SearchVersionRecord> no_winner;
    const auto winner_of =
        [&](const NodeId& id) -> const std::optional<search::SearchVersionRecord>& {
      const auto at = std::lower_bound(probed.begin(), probed.end(), id);
      return at == probed.end() || *at != id ? no_winner : won[at - probed.begin()];
    };
    struct Summary {
      uint64_t survivors = 0;
      // The defaults suit a segment without rows: the loop below skips it, and it must not hold up
      // the answer.
      bool complete = true;
      bool exhausted = true;
    };
    std::vector<Summary> summary(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].k == 0) continue;
      const SegmentRound& r = results[i];
      uint64_t survivors = 0;
      for (size_t first = 0; first < r.hits.size(); first += kProbeBatch) {
        check_query_limits(context.limits);
        const size_t n = std::min(kProbeBatch, r.hits.size() - first);
        for (size_t j = 0; j < n; ++j) {
          const vector_v6::VectorSegmentHit& h = r.hits[first + j];
          const auto& w = winner_of(h.node);
          // A delta hit must be the winning live version itself: a hit at LSN 4 falls when another
          // delta holds the node at LSN 9. A base hit falls as soon as any delta has a record of
          // the node, be it an update or a deletion.
          const bool survives = h.version ? (w && w->op == search::SearchVersionOp::Live &&
                                             w->node_id == h.node && w->lsn == h.version->lsn &&
                                             w->payload_fingerprint == h.version->fingerprint)
                                          : !w.has_value();
          if (!survives) continue;
          // Counted before the duplicate test: this measures what the segment itself has offered,
          // which the settling test below compares with K.
          ++survivors;
          if (!kept.insert(h.node).second) continue;
          heap.push_back({h.node, h.score});
          std::push_heap(heap.begin(), heap.end(), order);
          // The heap grows to K + 1 at most, then pop_heap moves the worst hit to the back. Its id
          // must leave kept before pop_back, while the hit can still be read.
          if (heap.size() > K) {
            std::pop_heap(heap.begin(), heap.end(), order);
            kept.erase(heap.back().node);
            heap.pop_back();
            trimmed = true;
          }
        }
      }
      summary[i].survivors = survivors;
      summary[i].exhausted = r.exhausted;
      // Complete means the segment has shown all its matching rows. With k = 10, 7 matches and 7
      // hits are complete; 30 matches are not, as 20 stayed unseen.
      summary[i].complete = r.exhausted && r.matched <= segments[i].k && r.hits.size() == r.matched;
    }
    const auto finish = [&](uint64_t eligible) {
      // Sorting by order puts the best hit first. The lambda then moves the heap away, so a round
      // may call it once, as its last act.
      std::sort_heap(heap.begin(), heap.end(), order);
      return Outcome{Outcome::Hits{std::move(heap), eligible, *live}};
    };
    const bool all_complete =
        std::all_of(summary.begin(), summary.end(), [](const Summary& s) { return s.complete; });
    // When every segment showed all its rows and the heap dropped none, the heap holds exactly the
    // eligible rows and its size is their count.
    if (all_complete) return finish(trimmed ? kEligibleUnknown : heap.size());
    const bool full = heap.size() == K;
    bool settled = full;
    for (size_t i = 0; i < segments.size() && settled; ++i) {
      // An incomplete segment with K survivors need not be widened: in an exact scan the rows it
      // has not shown rank behind those K. A base that has not visited all its pages is accepted
      // on the same terms, so there the answer is approximate.
      if (!summary[i].complete && summary[i].survivors < K) settled = false;
    }
    if (settled) return finish(kEligibleUnknown);

    // Widen the incomplete segments that may still hold better rows.
    bool changed = false;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (summary[i].complete || (full && summary[i].survivors >= K)) continue;
      OpenSegment& s = segments[i];
      bool breadth = true;
      if (s.k < cap && s.k < s.rows) {
        const uint64_t missing = K > summary[i].survivors ? K - summary[i].survivors : 0;
        // At least doubles k, so few rounds are needed: with k = 10 and plenty of rows it goes to
        // 20, then 40, until the segment's rows or cap stop it.
        const uint64_t wanted = std::min(
            {cap, s.rows, std::max(mul_sat(2, s.k), add_sat(s.k, std::max<uint64_t>(missing, 1)))});
        if (wanted > s.k) {
          s.k = wanted;
          changed = true;
        }
        // Everything was already visited, so only the larger k can bring more hits; raising ef as
        // well would gain nothing.
        if (summary[i].exhausted) breadth = false;
      } else if (summary[i].exhausted) {
        // k is at its limit and nothing is left to visit, so another round could not complete this
        // segment.
        return {Outcome::Unavailable{}};
      }
      if (breadth) {
        // Quadruples the breadth, 512 to 2048 to 8192. At UINT64_MAX the saturated value no longer
        // exceeds ef, and the segment counts as unchanged.
        const uint64_t wider = std::max(add_sat(s.ef, 1), mul_sat(4, s.ef));
        if (wider > s.ef) {
          s.ef = wider;
          changed = true;
        }
      }
    }
    // The same plans would give the same answers without end. Since k and ef only grow and both
    // are bounded, this exit makes the loop finite.
    if (!changed) return {Outcome::Unavailable{}};
  }
}

}  // namespace

bool vector_index_memo_serves(const SnapshotState& snapshot) {
  return committed_state_memo_serves(snapshot, "ZELKRA_VECTOR_INDEX_MEMO");
}

bool vector_index_prepared(const Snapshot& snapshot, const std::string& index_name) {
  return vector_index_memo_serves(snapshot.state()) &&
         prepared_index_memo().find(snapshot.state(), index_name) != nullptr;
}

SearchVectorOutcome vector_search(const Snapshot& snapshot, const SearchVectorRequest& request) {
  try {
    return run(snapshot, request);
  } catch (const Unanswerable& u) {
    // Only named damage is reported; an index that merely does not fit this search falls back
    // silently.
    if (!u.damage.empty()) {
      report_search_fallback(snapshot.state().storage_caches().get(), request.index_name, u.damage);
    }
    return {Outcome::Unavailable{}};
  }
}

}  // namespace zelkra::storage::vector_read
