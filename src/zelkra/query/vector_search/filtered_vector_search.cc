/*
 * Answers a top-k vector search, with or without a filter, by merging hits from a vector index
 * with vectors still in the memtable. filtered_vector_search first checks that a fresh index fits
 * the label, property, metric and dimension, then hands over to a Search object. Its run() scores
 * the memtable once, then asks the index for a growing number of hits and turns them into rows
 * until k rows pass or the index has nothing more to give. An empty list is an established answer;
 * none means that this path could not establish one.
 */
#include "zelkra/query/vector_search/filtered_vector_search.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>
#include <set>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/storage/search/read/vector_index_search.h"

namespace zelkra::query::exec {

using core::NodeId;
using storage::search_read::kVectorEligibleUnknown;
using storage::search_read::VectorIndexAnswer;

namespace {

// Nodes are read in batches of this size, with the query limits checked before each batch.
constexpr size_t kChunk = 64;
constexpr uint64_t kDefaultCandidateCap = 8192;
constexpr uint64_t kDefaultBeam = 64;

// Both helpers stop at the maximum instead of wrapping, so a huge k cannot turn into a small fetch
// size.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) {
  // The test for zero also keeps the division from dividing by zero.
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

struct Hit {
  NodeId node;
  double score = 0;
};

// The IEEE-754 total order of doubles as signed integers.
int64_t total_order_key(double x) {
  // For a negative number the shift gives 63 one bits, which flip all but the sign, so larger
  // magnitudes sort lower; positive numbers stay as they are. -0.0 becomes -1 and +0.0 stays 0.
  // Even a NaN gets a fixed place, so the sort in build_rows has a consistent order.
  const int64_t b = std::bit_cast<int64_t>(x);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

// What one source gave for a pass.
struct SourceAnswer {
  // CannotServe lets run() move from the native terms to the plain source, while Decline ends the
  // search with none. Decline is the default, so an unfilled answer is never taken for hits.
  enum class Kind { Hits, CannotServe, Decline } kind = Kind::Decline;
  std::vector<Hit> hits;
  // Set when the hits hold every eligible row, so that fewer than k rows can be a final result.
  bool complete = false;
  // Set when a wider pass would bring nothing new; it is also set whenever `complete` is.
  bool exhausted = false;
};

SourceAnswer decline() { return {}; }
SourceAnswer cannot_serve() { return {SourceAnswer::Kind::CannotServe}; }

std::vector<Hit> widen(const std::vector<storage::search_read::VectorIndexHit>& hits) {
  std::vector<Hit> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back({h.node, h.score});
  return out;
}

// An answer with an eligible count E (kVectorEligibleUnknown: not established) and a live count T.
SourceAnswer counted(std::vector<Hit> hits, uint64_t eligible, uint64_t live, uint64_t fetch,
                     uint64_t beam) {
  SourceAnswer a{SourceAnswer::Kind::Hits, std::move(hits)};
  // With E = 5 and a fetch of 64, five hits are complete, while four mean that the search missed a
  // row. With a fetch of 4 the answer cannot be complete. The unknown marker is ruled out before
  // it is compared as a count.
  a.complete = eligible == 0 || (eligible != kVectorEligibleUnknown && eligible <= fetch &&
                                 a.hits.size() == eligible);
  // A beam at least as wide as the live count already covers every live row, so widening it gains
  // nothing.
  a.exhausted = a.complete || beam >= live;
  return a;
}

// An answer of the plain mode: complete when it holds every eligible row, else exhausted when
// it gave fewer hits than were asked.
SourceAnswer plain(std::vector<Hit> hits, uint64_t eligible, uint64_t fetch) {
  SourceAnswer a{SourceAnswer::Kind::Hits, std::move(hits)};
  a.complete = eligible != kVectorEligibleUnknown && a.hits.size() == eligible;
  a.exhausted = a.complete || a.hits.size() < fetch;
  return a;
}

// ZELKRA_VECTOR_FILTER_ID_CANDIDATE_CAP: an optional '+' then decimal digits within 64 bits;
// anything else reads as the default.
uint64_t candidate_cap() {
  // "+12" reads as 12; "+", "-1" and "12 " read as the default. Zero is a valid value, and
  // build_candidates then makes no candidate set.
  const char* text = core::env_value("ZELKRA_VECTOR_FILTER_ID_CANDIDATE_CAP");
  if (text == nullptr) return kDefaultCandidateCap;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultCandidateCap;
  uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return kDefaultCandidateCap;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: value * 10 + digit fits in 64 bits exactly when value is at most
    // (max - digit) / 10.
    if (value > (UINT64_MAX - digit) / 10) return kDefaultCandidateCap;
    value = value * 10 + digit;
  }
  return value;
}

// The query value as f32 components: a float vector copied, an int8 vector expanded by its
// scale; none for anything else.
std::optional<std::vector<float>> query_components(const RuntimeValue& value) {
  if (const auto* v = value.get_if<std::vector<float>>()) return *v;
  if (const auto* v = value.get_if<core::VecI8>()) {
    std::vector<float> out;
    out.reserve(v->codes.size());
    // Codes 10 and -4 with a scale of 0.5 become 5.0 and -2.0.
    for (const int8_t c : v->codes) out.push_back(static_cast<float>(c) * v->scale);
    return out;
  }
  return std::nullopt;
}

// The state of one search. It keeps references to the snapshot, the request and the index
// descriptor, so these must outlive it.
class Search {
 public:
  Search(const storage::Snapshot& snapshot, const FilteredVectorSearch& request,
         const catalog::VectorIndexDescriptor& index, std::vector<float> query)
      : snapshot_(snapshot),
        request_(request),
        index_(index),
        query_(std::move(query)),
        query_value_(RuntimeValue::vector(query_)),
        higher_is_better_(request.metric != VectorMetric::Euclidean) {}

  std::optional<std::vector<Row>> run();

 private:
  void score_memtable();
  SourceAnswer native_terms_source(uint64_t fetch, uint64_t beam);
  SourceAnswer plain_source(uint64_t fetch, uint64_t beam);
  // Step 15: false when there is no candidate set for the call.
  bool build_candidates();
  std::vector<std::optional<storage::NodeRecord>> lookup(
      std::span<const NodeId> ids, const std::vector<std::string>* only = nullptr) const;
  bool filter_passes(const Row& row) const;
  std::optional<double> similarity(const RuntimeValue& vector) const;
  std::vector<Row> build_rows(std::vector<Hit> hits, bool& dropped);

  const storage::Snapshot& snapshot_;
  const FilteredVectorSearch& request_;
  const catalog::VectorIndexDescriptor& index_;
  // Must stay declared before `query_value_`: members are initialized in declaration order, and
  // that one is built from this one after the constructor argument has been moved away.
  std::vector<float> query_;
  RuntimeValue query_value_;
  // Euclidean is a distance, so there the smaller score ranks first.
  bool higher_is_better_;

  // Ids of the nodes in the memtable overlay, with or without a vector. Index hits for them are
  // out of date and are discarded.
  std::set<NodeId> shadow_;
  // Already filtered and scored, so build_rows adds them to each pass without running the filter
  // again.
  std::vector<Hit> memtable_hits_;
  bool dropped_ = false;  // a node went missing while the memtable was filtered
  // Once cleared it stays cleared, so later passes do not ask the native source again.
  bool native_mode_ = false;
  // The outer optional says whether the set was computed, the inner one whether there is a set. An
  // empty set is a real answer: no id met the terms.
  std::optional<std::optional<std::set<NodeId>>> candidates_;  // computed once
};

std::vector<std::optional<storage::NodeRecord>> Search::lookup(
    std::span<const NodeId> ids, const std::vector<std::string>* only) const {
  return snapshot_.nodes().batch_lookup(*request_.label, ids, only);
}

bool Search::filter_passes(const Row& row) const {
  static const Params kNoParams;
  const RuntimeValue v =
      evaluate(*request_.filter, row, request_.params ? *request_.params : kNoParams);
  // Only the boolean true passes; null and numbers reject the row.
  const bool* b = v.get_if<bool>();
  return b != nullptr && *b;
}

// Narrowed to f32, the precision of the scores the index's segments give, so that two nodes
// tie (and come in id order) whether they are scored here or in a segment.
std::optional<double> Search::similarity(const RuntimeValue& vector) const {
  const std::optional<double> score =
      vector_similarity(request_.metric, vector, query_value_, request_.span);
  if (!score) return std::nullopt;
  return static_cast<float>(*score);
}

void Search::score_memtable() {
  const auto overlay =
      snapshot_.properties().memtable_vector_candidates(*request_.label, request_.property);
  // Taken from the whole overlay, before entries without a vector are left out: such a node must
  // still hide its old vector in the index.
  for (const auto& [id, vector] : overlay) shadow_.insert(id);
  std::vector<std::pair<NodeId, const std::vector<float>*>> scored;
  for (const auto& [id, vector] : overlay) {
    // These pointers lead into `overlay`, which stays unchanged until the method returns.
    if (vector) scored.emplace_back(id, &*vector);
  }
  // Without a filter the overlay vectors are enough, and no node has to be read.
  if (!request_.filter) {
    for (const auto& [id, vector] : scored) {
      if (auto s = similarity(RuntimeValue::vector(*vector))) memtable_hits_.push_back({id, *s});
    }
    return;
  }
  for (size_t first = 0; first < scored.size(); first += kChunk) {
    check_query_limits();
    const size_t n = std::min(kChunk, scored.size() - first);
    std::vector<NodeId> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(scored[first + i].first);
    auto records = lookup(ids);
    for (size_t i = 0; i < n; ++i) {
      if (!records[i]) {
        // The missing node might have been a row, so run() may no longer accept a short result as
        // final.
        dropped_ = true;
        continue;
      }
      Row row{{request_.node_binding,
               RuntimeValue::node(NodeValue::from_node_record(std::move(*records[i])))}};
      // The filter runs before the scoring, so rejected nodes cost no similarity computation.
      if (!filter_passes(row)) continue;
      if (auto s = similarity(RuntimeValue::vector(*scored[first + i].second))) {
        memtable_hits_.push_back({ids[i], *s});
      }
    }
  }
}

std::vector<std::pair<std::string, std::vector<core::Value>>> stored_terms(
    const std::vector<NativeFilterTerm>& terms) {
  std::vector<std::pair<std::string, std::vector<core::Value>>> out;
  for (const NativeFilterTerm& t : terms) out.emplace_back(t.property, t.values);
  return out;
}

// The index's answer as a source's: with terms or an allowed set the counts bound the rows
// that pass (`counted`), else the hits stand alone (`plain`).
SourceAnswer from_index(VectorIndexAnswer a, bool with_counts, uint64_t fetch, uint64_t beam) {
  switch (a.kind) {
    case VectorIndexAnswer::Kind::Hits:
      if (with_counts) return counted(widen(a.hits), a.eligible, a.live, fetch, beam);
      return plain(widen(a.hits), a.eligible, fetch);
    case VectorIndexAnswer::Kind::CannotServe:
      return cannot_serve();
    case VectorIndexAnswer::Kind::Decline:
      break;
  }
  return decline();
}

SourceAnswer Search::native_terms_source(uint64_t fetch, uint64_t beam) {
  // Kept in a local because the index request below only holds its address.
  const storage::search_read::VectorFilterTerms terms = stored_terms(*request_.native_terms);
  return from_index(storage::search_read::search_vector_index(
                        snapshot_, {index_.name, query_, &terms, nullptr, fetch, beam}),
                    true, fetch, beam);
}

bool Search::build_candidates() {
  if (candidates_) return candidates_->has_value();
  // Marks the set as computed with no result, so that an early return below is remembered and
  // later passes do not repeat the lookups.
  candidates_.emplace();
  const uint64_t cap = candidate_cap();
  if (cap == 0) return false;
  std::optional<std::set<NodeId>> result;
  // Values within a term are joined and the terms are intersected: {1, 2, 3} for one term and {2,
  // 3, 4} for the next leave {2, 3}. An empty term list leaves no set.
  for (const NativeFilterTerm& term : *request_.native_terms) {
    std::set<NodeId> ids;
    for (const core::Value& value : term.values) {
      storage::IndexedIdsOptions options;
      // Each lookup gets only the room left in the term: with a cap of 10 and 7 ids found, the
      // next value may bring 3.
      options.candidate_cap = cap - std::min<uint64_t>(cap, ids.size());
      const storage::IndexedIds found = snapshot_.properties().indexed_node_ids_by_property_value(
          options, *request_.label, term.property, value);
      // One value that the property index cannot answer makes the whole set unusable, since the
      // union would lack ids.
      if (found.kind != storage::IndexedIds::Kind::Answer) return false;
      ids.insert(found.ids.begin(), found.ids.end());
      // Values can share ids, so the cap is tested on the distinct ids; exactly `cap` of them are
      // still accepted.
      if (ids.size() > cap) return false;
    }
    if (!result) {
      result = std::move(ids);
    } else {
      std::erase_if(*result, [&](const NodeId& id) { return !ids.contains(id); });
    }
  }
  *candidates_ = std::move(result);
  return candidates_->has_value();
}

SourceAnswer Search::plain_source(uint64_t fetch, uint64_t beam) {
  if (request_.native_terms && build_candidates()) {
    // Both optionals are known to be filled here because build_candidates returned true.
    const std::set<NodeId>& allowed = **candidates_;
    return from_index(storage::search_read::search_vector_index(
                          snapshot_, {index_.name, query_, nullptr, &allowed, fetch, beam}),
                      true, fetch, beam);
  }
  // Without an allowed set the index ranks all nodes alike, and the filter is applied only in
  // build_rows.
  return from_index(storage::search_read::search_vector_index(
                        snapshot_, {index_.name, query_, nullptr, nullptr, fetch, beam}),
                    false, fetch, beam);
}

std::vector<Row> Search::build_rows(std::vector<Hit> hits, bool& dropped) {
  std::map<NodeId, NodeValue> values;
  if (index_.quantization == catalog::VectorQuantization::Int8) {
    // Index scores come from int8 codes: every hit is rescored from its node's vector.
    std::vector<Hit> exact;
    for (size_t first = 0; first < hits.size(); first += kChunk) {
      check_query_limits();
      const size_t n = std::min(kChunk, hits.size() - first);
      std::vector<NodeId> ids;
      for (size_t i = 0; i < n; ++i) ids.push_back(hits[first + i].node);
      auto records = lookup(ids);
      for (size_t i = 0; i < n; ++i) {
        // Tested before the missing-node case, so a node that the memtable replaces does not set
        // `dropped`.
        if (shadow_.contains(ids[i])) continue;  // replaced by its memtable version below
        if (!records[i]) {
          dropped = true;
          continue;
        }
        NodeValue node = NodeValue::from_node_record(std::move(*records[i]));
        const auto p = node.properties.find(request_.property);
        const std::optional<double> s =
            p == node.properties.end() ? std::nullopt : similarity(p->second);
        // A node without a usable vector cannot be ranked, and the short list that results must
        // not pass as complete.
        if (!s) {
          dropped = true;
          continue;
        }
        exact.push_back({ids[i], *s});
        // The node was read whole for rescoring, so it is kept to spare the row loop a second
        // read.
        values.emplace(ids[i], std::move(node));
      }
    }
    hits = std::move(exact);
  }
  // Has to come before the memtable hits are appended: their ids are all in `shadow_` and would be
  // erased too.
  std::erase_if(hits, [&](const Hit& h) { return shadow_.contains(h.node); });
  hits.insert(hits.end(), memtable_hits_.begin(), memtable_hits_.end());
  std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    const int64_t x = total_order_key(a.score), y = total_order_key(b.score);
    if (x != y) return higher_is_better_ ? x > y : x < y;
    return a.node < b.node;
  });
  // The filter reads the rows' nodes, so with one they are read whole.
  const std::vector<std::string>* only = request_.filter ? nullptr : request_.hit_projection;
  std::vector<Row> rows;
  for (size_t first = 0; first < hits.size() && rows.size() < request_.k; first += kChunk) {
    check_query_limits();
    const size_t n = std::min(kChunk, hits.size() - first);
    // The chunk's nodes by position: taken from the rescoring's, else read here.
    std::vector<std::optional<NodeValue>> nodes(n);
    std::vector<NodeId> missing;
    std::vector<size_t> slots;
    for (size_t i = 0; i < n; ++i) {
      // Moves the node out of the map, so that its properties are not copied.
      if (auto kept = values.extract(hits[first + i].node)) {
        nodes[i] = std::move(kept.mapped());
      } else {
        missing.push_back(hits[first + i].node);
        // `slots` maps the batch read back to the chunk: if only position 1 of three was kept, the
        // two records read go to positions 0 and 2.
        slots.push_back(i);
      }
    }
    if (!missing.empty()) {
      auto records = lookup(missing, only);
      for (size_t j = 0; j < missing.size(); ++j) {
        if (records[j]) nodes[slots[j]] = NodeValue::from_node_record(std::move(*records[j]));
      }
    }
    for (size_t i = 0; i < n && rows.size() < request_.k; ++i) {
      const Hit& h = hits[first + i];
      if (!nodes[i]) continue;
      Row row{{request_.node_binding, RuntimeValue::node(std::move(*nodes[i]))},
              {request_.score_binding, RuntimeValue::floating(h.score)}};
      // Memtable hits passed the filter in score_memtable; index hits meet it here for the first
      // time.
      if (request_.filter && !shadow_.contains(h.node) && !filter_passes(row)) continue;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::optional<std::vector<Row>> Search::run() {
  // Must come first, as the passes use the size of `shadow_` and the memtable hits.
  score_memtable();
  const bool filtered = request_.filter != nullptr;
  const int passes = filtered ? 4 : 1;
  // A filter discards hits and int8 rescoring reorders them, so both ask for more than k from the
  // start. The filtered passes use 8, 32, 128 and 512.
  uint64_t multiplier =
      filtered ? 8 : (index_.quantization == catalog::VectorQuantization::Int8 ? 4 : 1);
  native_mode_ = request_.native_terms.has_value();
  for (int pass = 0; pass < passes; ++pass) {
    // The shadowed ids are added because that many index hits may be discarded. With k = 10, a
    // filter and 3 shadowed nodes, the passes fetch 83, 323, 1,283 and 5,123 hits.
    const uint64_t fetch =
        std::max(request_.k, add_sat(mul_sat(request_.k, multiplier), shadow_.size()));
    // The beam is never narrower than the fetch: an ef of 20 with a fetch of 83 gives 83.
    const uint64_t beam = std::max(request_.ef.value_or(kDefaultBeam), fetch);
    SourceAnswer answer;
    if (native_mode_) {
      answer = native_terms_source(fetch, beam);
      const bool served = answer.kind != SourceAnswer::Kind::CannotServe;
      core::profile::record(
          served ? "VectorSearch.native_filter" : "VectorSearch.native_filter_declined", 0);
      // The plain source then runs within the same pass, with the same fetch and beam.
      if (!served) native_mode_ = false;
    }
    if (!native_mode_) {
      // No id was found under every term, so the result is an empty list and the index is not
      // asked.
      if (request_.native_terms && build_candidates() && (*candidates_)->empty()) {
        return std::vector<Row>{};
      }
      answer = plain_source(fetch, beam);
    }
    if (answer.kind != SourceAnswer::Kind::Hits) return std::nullopt;
    // Starts anew in each pass from the memtable's flag: a loss while rescoring concerns this pass
    // only, one in the memtable concerns them all.
    bool dropped = dropped_;
    std::vector<Row> rows = build_rows(std::move(answer.hits), dropped);
    if (rows.size() >= request_.k) return rows;
    // Must precede the next test, since a complete answer is also exhausted. A complete answer
    // that lost a node goes on to give none.
    if (answer.complete && !dropped) return rows;
    if (answer.exhausted) return std::nullopt;
    multiplier = mul_sat(multiplier, 4);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Row>> filtered_vector_search(const storage::Snapshot& snapshot,
                                                       const FilteredVectorSearch& search) {
  return run_query_step([&]() -> std::optional<std::vector<Row>> {
    if (!search.label) return std::nullopt;
    const catalog::Manifest& manifest = snapshot.state().manifest();
    const catalog::VectorIndexDescriptor* index = nullptr;
    for (const catalog::VectorIndexDescriptor& v : manifest.vector_indexes) {
      // The metrics are compared by number, so the catalog and the request must number them alike.
      // The first matching index is taken.
      if (v.label == *search.label && v.property == search.property &&
          static_cast<uint8_t>(v.metric) == static_cast<uint8_t>(search.metric)) {
        index = &v;
        break;
      }
    }
    if (!index || storage::search_read::vector_index_is_stale(snapshot, index->name)) {
      return std::nullopt;
    }
    std::optional<std::vector<float>> query = query_components(search.query);
    // A query that is no vector or has another dimension cannot be compared with the indexed
    // vectors.
    if (!query || query->size() != index->dim) return std::nullopt;
    if (search.metric == VectorMetric::Cosine &&
        std::all_of(query->begin(), query->end(), [](float x) { return x == 0.0f; })) {
      return std::nullopt;  // cosine is undefined for a zero query
    }
    // A term without values can match no node, so the empty list is already the answer.
    if (search.native_terms &&
        std::any_of(search.native_terms->begin(), search.native_terms->end(),
                    [](const NativeFilterTerm& t) { return t.values.empty(); })) {
      return std::vector<Row>{};
    }
    return Search(snapshot, search, *index, std::move(*query)).run();
  });
}

}  // namespace zelkra::query::exec
