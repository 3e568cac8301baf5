#include "zelkra/storage/search/read/text/text_search.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <unordered_set>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/state/committed_state_memo.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/read_support.h"
#include "zelkra/storage/search/lsm/segment_access.h"
#include "zelkra/storage/search/read/text/open_text_segments.h"
#include "zelkra/storage/search/read/text/segment_fan_out.h"
#include "zelkra/storage/search/text/segment/read/read_helpers.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/search/segment_search.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"

namespace zelkra::storage::search_lsm_read {

using core::StorageError;

namespace {

uint64_t times_saturating(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

struct NodeIdHash {
  size_t operator()(const core::NodeId& id) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

// Step 5: a NodeId the caller holds a newer write of must not win live anywhere; false when
// one does or when versions conflict.
bool reconcile_excluded(std::span<const OpenTextSegment> segments,
                        std::span<const core::NodeId> excluded, TextSearchTrace* trace) {
  for (size_t start = 0; start < excluded.size(); start += kWinnerProbeRound) {
    const size_t count = std::min(kWinnerProbeRound, excluded.size() - start);
    const WinnerProbe probe = probe_winners(segments, excluded.subspan(start, count));
    if (trace) ++trace->winner_probe_rounds;
    if (probe.conflict) return false;
    for (const auto& winner : probe.winners) {
      if (winner && winner->is_live()) return false;
    }
  }
  return true;
}

// Step 8.2: the 64 smallest terms of the union of every segment's expansion of `prefix`; none
// when a segment's expansion was cut at 64 terms while the union holds fewer.
std::optional<std::vector<std::string>> expand_prefix_everywhere(
    std::span<const OpenTextSegment> segments, const std::string& prefix) {
  const std::vector<std::vector<std::string>> expansions =
      fan_out_ordered<std::vector<std::string>>(segments.size(), [&](size_t i) {
        return text_v4::expand_prefix(*segments[i].segment, prefix);
      });
  std::set<std::string> joined;
  bool incomplete = false;
  for (const std::vector<std::string>& terms : expansions) {
    if (terms.size() >= kPrefixExpansionTerms) incomplete = true;
    joined.insert(terms.begin(), terms.end());
  }
  if (incomplete && joined.size() < kPrefixExpansionTerms) return std::nullopt;
  std::vector<std::string> candidates;
  for (const std::string& term : joined) {
    if (candidates.size() == kPrefixExpansionTerms) break;
    candidates.push_back(term);
  }
  return candidates;
}

// The summed document frequency of every term over every segment; a sum below 0 or above N
// breaks the statistics. `holds_terms[s]` says whether segment s's dictionary holds any of them.
// With `segment_terms`, also segment s's dictionary entries of the terms it holds, in
// (*segment_terms)[s]: what its search would look up again.
std::map<std::string, uint64_t> global_document_frequencies(
    std::span<const OpenTextSegment> segments, const std::vector<std::string>& terms,
    uint64_t documents, std::vector<bool>& holds_terms,
    std::vector<text_v4::TermInfoMap>* segment_terms) {
  const size_t lookups = segments.size() * terms.size();
  // Terms in dictionary blocks the segments keep decoded are looked up here; only the others
  // read, side by side on the I/O pool.
  std::vector<std::optional<int64_t>> found(lookups);
  std::vector<std::optional<text_v4::TermInfo>> entries(segment_terms ? lookups : 0);
  std::vector<size_t> unread;
  for (size_t i = 0; i < lookups; ++i) {
    const text_v4::TextV4Segment& segment = *segments[i / terms.size()].segment;
    const std::string& term = terms[i % terms.size()];
    if (segment_terms) {
      std::optional<std::optional<text_v4::TermInfo>> kept = text_v4::kept_term_info(segment, term);
      if (!kept) {
        unread.push_back(i);
      } else if (*kept) {
        found[i] = (*kept)->df;
        entries[i] = std::move(*kept);
      }
      continue;
    }
    std::optional<std::optional<int64_t>> kept = text_v4::kept_term_df(segment, term);
    if (kept) {
      found[i] = *kept;
    } else {
      unread.push_back(i);
    }
  }
  std::vector<std::optional<text_v4::TermInfo>> read =
      fan_out_ordered<std::optional<text_v4::TermInfo>>(unread.size(), [&](size_t u) {
        const size_t i = unread[u];
        return text_v4::lookup_term(*segments[i / terms.size()].segment, terms[i % terms.size()]);
      });
  for (size_t u = 0; u < unread.size(); ++u) {
    if (!read[u]) continue;
    found[unread[u]] = read[u]->df;
    if (segment_terms) entries[unread[u]] = std::move(read[u]);
  }
  if (segment_terms) {
    segment_terms->assign(segments.size(), {});
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i]) {
        (*segment_terms)[i / terms.size()].emplace(terms[i % terms.size()], std::move(*entries[i]));
      }
    }
  }
  holds_terms.assign(segments.size(), false);
  for (size_t i = 0; i < lookups; ++i) {
    if (found[i]) holds_terms[i / terms.size()] = true;
  }
  std::map<std::string, uint64_t> df;
  for (size_t t = 0; t < terms.size(); ++t) {
    int64_t sum = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
      const std::optional<int64_t>& part = found[s * terms.size() + t];
      if (part && __builtin_add_overflow(sum, *part, &sum)) {
        throw StorageError::invariant("global BM25 statistics are inconsistent");
      }
    }
    if (sum < 0 || static_cast<uint64_t>(sum) > documents) {
      throw StorageError::invariant("global BM25 statistics are inconsistent");
    }
    df.emplace(terms[t], static_cast<uint64_t>(sum));
  }
  return df;
}

struct PlannedQuery {
  text::TextQuery query;  // terms with the prefix expansions, phrases; no prefixes
  text_v4::GlobalBm25Stats statistics;
  // Per segment, whether its dictionary holds any term looked up: one that holds none has no
  // posting of the query and yields no hit.
  std::vector<bool> holds_terms;
  // Per segment, its dictionary entries of the planned terms, for its first search to take
  // instead of looking them up again; empty when planning keeps none.
  std::vector<text_v4::TermInfoMap> segment_terms;
};

struct Plan {
  bool unavailable = false;
  std::optional<PlannedQuery> planned;  // none: nothing left to search
};

// Steps 8 and 9. With `keep_terms`, the plan keeps the dictionary entries it found.
Plan plan_query(std::span<const OpenTextSegment> segments, const text::TextQuery& query,
                uint64_t documents, uint64_t total_length, uint64_t term_limit, bool keep_terms) {
  std::set<std::string> terms(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) terms.insert(phrase.begin(), phrase.end());
  if (terms.size() > term_limit) return {true, {}};
  std::set<std::string> candidates;
  for (const std::string& prefix : query.prefixes) {
    std::optional<std::vector<std::string>> expanded = expand_prefix_everywhere(segments, prefix);
    if (!expanded) return {true, {}};
    for (std::string& term : *expanded) {
      if (!terms.contains(term)) candidates.insert(std::move(term));
    }
  }
  std::vector<std::string> looked_up(terms.begin(), terms.end());
  looked_up.insert(looked_up.end(), candidates.begin(), candidates.end());
  std::vector<bool> holds_terms;
  std::vector<text_v4::TermInfoMap> segment_terms;
  std::map<std::string, uint64_t> df = global_document_frequencies(
      segments, looked_up, documents, holds_terms, keep_terms ? &segment_terms : nullptr);
  for (const std::string& candidate : candidates) {
    if (df.at(candidate) == 0) {
      // Entries whose document frequencies cancel out (a delta's deletes) leave the plan too.
      df.erase(candidate);
      for (text_v4::TermInfoMap& entries : segment_terms) entries.erase(candidate);
      continue;
    }
    terms.insert(candidate);
    if (terms.size() > term_limit) return {true, {}};
  }
  if (terms.empty() && query.phrases.empty()) return {};
  PlannedQuery planned;
  planned.query.terms.assign(terms.begin(), terms.end());
  planned.query.phrases = query.phrases;
  planned.statistics.document_count = documents;
  planned.statistics.total_length = total_length;
  planned.statistics.document_frequencies = std::move(df);
  planned.holds_terms = std::move(holds_terms);
  // The kept entries are exactly the segments' entries of the planned terms and phrase tokens.
  planned.segment_terms = std::move(segment_terms);
  return {false, std::move(planned)};
}

// Global top-k of the exhaustive road: worst entry on top (lowest score, then highest NodeId).
struct WorseFirst {
  bool operator()(const text::ScoredHit& a, const text::ScoredHit& b) const {
    return text::hit_before(a, b);
  }
};

// Room reserved for the exhaustive road's top beyond which it grows as it fills.
constexpr uint64_t kTopRoomLimit = 1024;

// The NodeIds the exhaustive road has collected: a list compared in turn while it is short (a
// rare term's few hits), a hash set from kListedIds on.
class CollectedIds {
 public:
  // Whether `id` was new.
  bool insert(const core::NodeId& id) {
    if (set_.empty()) {
      if (std::find(listed_.begin(), listed_.end(), id) != listed_.end()) return false;
      if (listed_.size() < kListedIds) {
        listed_.push_back(id);
        return true;
      }
      set_.reserve(2 * kListedIds);
      set_.insert(listed_.begin(), listed_.end());
    }
    return set_.insert(id).second;
  }

 private:
  static constexpr size_t kListedIds = 32;
  std::vector<core::NodeId> listed_;
  std::unordered_set<core::NodeId, NodeIdHash> set_;
};

// A segment's block-max merge walks a lone term's block in place and reads the terms whose block
// bounds cannot lift a document into the top only at the other terms' documents, unless
// ZELKRA_TEXT_MERGE_WALKS is exactly "0"; then every document goes through the merge heap.
bool merge_walks_serve() { return core::env_cache_switch("ZELKRA_TEXT_MERGE_WALKS"); }

// The walks the segment searches of one query took, recorded once per query as profile events.
struct MergeWalks {
  bool alone = false;
  bool essential = false;

  void add(const text_v4::BlockMaxSearchResult& result) {
    alone |= result.walked_alone;
    essential |= result.walked_essential;
  }
  void record() const {
    if (alone) core::profile::record("FullTextSearch.alone_walk", 0);
    if (essential) core::profile::record("FullTextSearch.essential_walk", 0);
  }
};

struct Exhaustive {
  std::vector<text::ScoredHit> hits;
  uint64_t collected = 0;
  bool overflowed = false;
};

// Step 12: every segment searched for its exact top hits; a hit counts only when its version
// wins everywhere.
// A segment is searched again, with four times the fetch, while fewer of its hits survived
// than are wanted and it still holds unfetched documents: hits of versions superseded in
// other segments may fill the whole first fetch. The first fetch is k_eff: most hits survive,
// and block-max skipping prunes the most with the smallest fetch. None: Unavailable.
// With `stop_past_top` (a query with k; without k every hit collected counts towards the result
// limit), a segment's hits stop at the first one that ranks after the worst of a full top: a
// segment ranks its documents in hit order (NodeIds ascend with its ordinals), so neither that
// hit nor any later one of the segment can enter, and they are not probed nor searched again.
// Frequent terms tie at their best scores in every segment: without the stop, each delta's tied
// hits would all be probed against every version table.
std::optional<Exhaustive> search_every_segment(std::span<const OpenTextSegment> segments,
                                               PlannedQuery& planned,
                                               const text_v4::NativeFilter& filter, uint64_t k_eff,
                                               uint64_t cap, bool stop_past_top,
                                               TextSearchTrace* trace) {
  // The top holds at most k_eff + 1 hits: room for them from the start, within reason.
  std::vector<text::ScoredHit> top_room;
  top_room.reserve(std::min<uint64_t>(k_eff, kTopRoomLimit) + 1);
  std::priority_queue<text::ScoredHit, std::vector<text::ScoredHit>, WorseFirst> top(
      WorseFirst{}, std::move(top_room));
  CollectedIds collected;
  std::vector<core::NodeId> ids;
  Exhaustive out;
  const bool walks = merge_walks_serve();
  MergeWalks walked;
  for (size_t i = 0; i < segments.size(); ++i) {
    const OpenTextSegment& s = segments[i];
    if (s.ref.live_payload_count == 0 || !planned.holds_terms[i]) continue;
    const uint64_t documents = s.segment->footer.document_table.count;
    uint64_t fetch = std::max<uint64_t>(1, std::min({documents, cap + 1, k_eff}));
    bool first = true;
    while (true) {
      check_installed_query_limits();
      // Block-max skipping gives a segment's exact top `fetch` under the global statistics
      // (its block bounds are computed from them), reading only the blocks that can enter it.
      // Once k_eff winners are collected, a document scoring below the worst of them cannot
      // enter the answer: the segment passes such documents unread. Hits it does return below
      // that score are refused by the top as before.
      const double floor = top.size() == k_eff ? top.top().score : 0.0;
      // The first search takes the entries planning found; a repeat looks them up.
      text_v4::TermInfoMap* known =
          first && !planned.segment_terms.empty() ? &planned.segment_terms[i] : nullptr;
      const text_v4::BlockMaxSearchResult result = text_v4::block_max_search(
          *s.segment, planned.query, filter, planned.statistics, fetch,
          search_workspace_max_bytes(), installed_query_limits(), floor, known, walks);
      walked.add(result);
      if (trace) {
        ++trace->segment_searches;
        if (!first) ++trace->repeated_searches;
      }
      first = false;
      if (!result.hits.empty() && result.applied_filter_properties != filter.size()) {
        return std::nullopt;
      }
      const bool exhausted = fetch >= documents || result.hits.size() < fetch;
      uint64_t surviving = 0;
      bool past_top = false;
      for (size_t start = 0; start < result.hits.size() && !past_top; start += kWinnerProbeRound) {
        size_t count = std::min(kWinnerProbeRound, result.hits.size() - start);
        // The top's worst only improves while the round is taken: a hit after it now stays out.
        if (stop_past_top && top.size() == k_eff) {
          for (size_t i = 0; i < count; ++i) {
            const text_v4::TextV4Hit& hit = result.hits[start + i];
            if (!text::hit_before({hit.node_id, hit.score}, top.top())) {
              count = i;
              past_top = true;
              break;
            }
          }
          if (count == 0) break;
        }
        ids.clear();
        for (size_t i = 0; i < count; ++i) ids.push_back(result.hits[start + i].node_id);
        const WinnerProbe probe = probe_winners(segments, ids);
        if (trace) ++trace->winner_probe_rounds;
        if (probe.conflict) return std::nullopt;
        for (size_t i = 0; i < count; ++i) {
          const text_v4::TextV4Hit& hit = result.hits[start + i];
          const auto& winner = probe.winners[i];
          if (!winner || !winner->is_live() || winner->lsn != hit.lsn ||
              winner->payload_fingerprint != hit.payload_fingerprint) {
            continue;
          }
          ++surviving;
          if (!collected.insert(hit.node_id)) continue;
          ++out.collected;
          top.push({hit.node_id, hit.score});
          if (top.size() > k_eff) {
            top.pop();
            out.overflowed = true;
          }
        }
      }
      if (past_top) {
        core::profile::record("FullTextSearch.segment_past_top", 0);
        break;
      }
      if (surviving >= k_eff || exhausted) break;
      fetch = std::min(documents, times_saturating(fetch, 4));
    }
  }
  walked.record();
  out.hits.reserve(top.size());
  while (!top.empty()) {
    out.hits.push_back(top.top());
    top.pop();
  }
  return out;
}

std::vector<text::ScoredHit> in_hit_order(std::vector<text::ScoredHit> hits) {
  std::sort(hits.begin(), hits.end(), text::hit_before);
  return hits;
}

// An index's checked state with its segments opened: what every query of one committed state
// shares before it searches.
struct PreparedIndex {
  std::vector<OpenTextSegment> segments;
  text_v4::TextSearchView view;  // the state, the segments and the live totals
};

// The prepared indexes of the recent committed states.
CommittedStateMemo<PreparedIndex>& prepared_index_memo() {
  static auto* memo = new CommittedStateMemo<PreparedIndex>();
  return *memo;
}

// The memo serves queries unless ZELKRA_TEXT_INDEX_MEMO is exactly "0".
bool memo_serves(const SnapshotState& snapshot) {
  return committed_state_memo_serves(snapshot, "ZELKRA_TEXT_INDEX_MEMO");
}

// Planning hands the dictionary entries it found to the segment searches unless
// ZELKRA_TEXT_PLANNED_TERMS is exactly "0"; then every search looks its terms up again.
bool planned_terms_serve() { return core::env_cache_switch("ZELKRA_TEXT_PLANNED_TERMS"); }

// A query with k stops each segment's hits at the first that cannot enter the top unless
// ZELKRA_TEXT_SEGMENT_PAST_TOP is exactly "0"; then every hit fetched is probed, and a segment
// whose hits were superseded is searched again, as a query without k does.
bool past_top_stops() { return core::env_cache_switch("ZELKRA_TEXT_SEGMENT_PAST_TOP"); }

// The segments of `state` opened and checked; none when they cannot serve the query.
std::shared_ptr<const PreparedIndex> prepare_index(const SnapshotState& snapshot,
                                                   const catalog::SearchLsmState& state,
                                                   const search::SearchObjectContext& context,
                                                   uint64_t documents, uint64_t total_length) {
  const uint64_t budget = search_workspace_max_bytes().capacity_bytes();
  std::optional<std::vector<OpenTextSegment>> opened = open_text_segments(
      context, snapshot.manifest(), state, budget, snapshot.storage_caches().get());
  if (!opened || opened->size() != state.segments.size()) return nullptr;
  auto prepared = std::make_shared<PreparedIndex>();
  prepared->segments = std::move(*opened);
  prepared->view.state = state;
  prepared->view.doc_count = documents;
  prepared->view.total_len = total_length;
  for (const OpenTextSegment& s : prepared->segments) {
    prepared->view.segments.push_back({s.ref, s.segment});
  }
  return prepared;
}

SearchTextOutcome search_segments(const SearchTextRequest& request, const PreparedIndex& prepared,
                                  TextSearchTrace* trace) {
  const std::vector<OpenTextSegment>& segments = prepared.segments;
  const text_v4::TextSearchView& view = prepared.view;
  const uint64_t documents = view.doc_count;
  const uint64_t total_length = view.total_len;

  if (!reconcile_excluded(segments, request.excluded, trace)) {
    return SearchTextOutcome::unavailable();
  }

  std::optional<text_v4::NativeFilter> filter =
      search::native_filter_from_values(request.native_filter);
  if (!filter || filter_properties_incomplete(*filter, view.segments)) {
    return SearchTextOutcome::unavailable();
  }

  const text::TextQuery& query = request.query;
  if ((query.terms.empty() && query.phrases.empty() && query.prefixes.empty()) ||
      (request.k && *request.k == 0) || documents == 0) {
    return SearchTextOutcome::answer({});
  }
  const uint64_t budget = search_workspace_max_bytes().capacity_bytes();
  Plan plan = plan_query(segments, query, documents, total_length,
                         budget / kWorkspaceBytesPerQueryTerm, planned_terms_serve());
  if (plan.unavailable) return SearchTextOutcome::unavailable();
  if (!plan.planned) return SearchTextOutcome::answer({});
  PlannedQuery* planned = &*plan.planned;
  if (std::any_of(planned->segment_terms.begin(), planned->segment_terms.end(),
                  [](const text_v4::TermInfoMap& terms) { return !terms.empty(); })) {
    core::profile::record("FullTextSearch.planned_terms", 0);
  }

  const uint64_t limit =
      core::env_usize_or("ZELKRA_SEARCH_MAX_RESULT_BYTES", kDefaultSearchMaxResultBytes);
  const uint64_t cap = limit / kSearchResultBytesPerHit;
  uint64_t k_eff = cap + 1;
  if (request.k) {
    k_eff = std::min(*request.k, documents);
    if (k_eff == 0) return SearchTextOutcome::answer({});
    if (k_eff > cap + 1) return SearchTextOutcome::unavailable();
  }

  const text_v4::ResolvedSegment* base =
      text_v4::single_authoritative_base(view, request.excluded.size());
  if (base) {
    if (trace) trace->road = TextSearchTrace::Road::BlockMax;
    core::profile::record("FullTextSearch.block_max", 0);
    text_v4::TermInfoMap* known =
        planned->segment_terms.empty()
            ? nullptr
            : &planned->segment_terms[static_cast<size_t>(base - view.segments.data())];
    const text_v4::BlockMaxSearchResult found = text_v4::block_max_search(
        *base->opened, planned->query, *filter, planned->statistics, k_eff,
        search_workspace_max_bytes(), installed_query_limits(), 0.0, known, merge_walks_serve());
    MergeWalks walked;
    walked.add(found);
    walked.record();
    if (!request.k && found.hits.size() > cap) {
      throw StorageError::search_result_limit_exceeded(
          "full-text", times_saturating(found.hits.size(), kSearchResultBytesPerHit), limit);
    }
    std::vector<text::ScoredHit> hits;
    hits.reserve(found.hits.size());
    for (const text_v4::TextV4Hit& h : found.hits) hits.push_back({h.node_id, h.score});
    return SearchTextOutcome::answer(in_hit_order(std::move(hits)));
  }

  if (trace) trace->road = TextSearchTrace::Road::Exhaustive;
  std::optional<Exhaustive> found = search_every_segment(
      segments, *planned, *filter, k_eff, cap, request.k.has_value() && past_top_stops(), trace);
  if (!found) return SearchTextOutcome::unavailable();
  if (!request.k && (found->overflowed || found->collected > cap)) {
    throw StorageError::search_result_limit_exceeded(
        "full-text",
        times_saturating(std::max(found->collected, cap + 1), kSearchResultBytesPerHit), limit);
  }
  return SearchTextOutcome::answer(in_hit_order(std::move(found->hits)));
}

}  // namespace

SearchTextOutcome text_search(const SearchTextRequest& request, TextSearchTrace* trace) {
  const SnapshotState& snapshot = request.snapshot.state();
  // Damaged, missing or replaced data met while opening or searching the segments sends the
  // caller to the exact scan.
  const auto searched = [&](const auto& search) {
    try {
      return search();
    } catch (const StorageError& e) {
      if (!search::means_absent(e)) throw;
      report_search_fallback(snapshot.storage_caches().get(), request.index_name, e.text());
      return SearchTextOutcome::unavailable();
    }
  };
  const bool memo = memo_serves(snapshot);
  if (memo) {
    if (const std::shared_ptr<const PreparedIndex> prepared =
            prepared_index_memo().find(snapshot, request.index_name)) {
      return searched([&] { return search_segments(request, *prepared, trace); });
    }
  }
  const catalog::Manifest& manifest = snapshot.manifest();
  const search::SearchIndexResolution resolution =
      search::resolve_search_index(snapshot.shared_manifest(), manifest,
                                   catalog::SearchIndexKind::Text, std::string(request.index_name));
  const auto* lsm = std::get_if<search::SearchIndexResolution::Lsm>(&resolution.variant);
  if (!lsm) {
    if (std::holds_alternative<search::SearchIndexResolution::Unavailable>(resolution.variant)) {
      return SearchTextOutcome::unavailable();
    }
    return SearchTextOutcome::not_search_lsm();
  }
  const catalog::SearchLsmState& state = lsm->state;
  const search::SearchObjectContext context{snapshot.store().store, snapshot.store().paths, nullptr,
                                            installed_query_limits()};
  // The state object is read through the snapshot's object-bytes cache: it is immutable, and
  // every query of the index reads the whole of it.
  const search::search_lsm_read::FetchWholeObject fetch_state =
      [&](const catalog::SstDescriptor& d) { return snapshot.fetch_object_checked(d); };
  if (!search::search_lsm_read::load_state(manifest, state, lsm->barrier_sst_id, fetch_state)) {
    report_search_fallback(
        snapshot.storage_caches().get(), request.index_name,
        "state object " + lsm->barrier_sst_id.to_string() + " is missing or damaged");
    return SearchTextOutcome::unavailable();
  }
  const std::optional<std::pair<uint64_t, uint64_t>> totals =
      search::text_live_totals(state.segments);
  if (!totals) return SearchTextOutcome::unavailable();
  return searched([&] {
    const std::shared_ptr<const PreparedIndex> prepared =
        prepare_index(snapshot, state, context, totals->first, totals->second);
    if (!prepared) return SearchTextOutcome::unavailable();
    if (memo) prepared_index_memo().insert(snapshot, request.index_name, prepared);
    return search_segments(request, *prepared, trace);
  });
}

}  // namespace zelkra::storage::search_lsm_read
