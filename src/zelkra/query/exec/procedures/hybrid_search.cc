/*
 * Answers a hybrid search call in four steps: read the options, run the dense and sparse legs that
 * were asked for, fuse their ranked lists, then turn fused ids into rows. Both legs and the final
 * node lookups use the same snapshot. The legs hand over only ids with scores, best first, and the
 * fusion functions rely on that order. Nodes are read again by id after fusion, so a hit can still
 * drop out there, and the walk down the fused list goes on until k rows are accepted or the list
 * ends.
 */
#include "zelkra/query/exec/procedures/hybrid_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/exec/procedures/procedure_options.h"
#include "zelkra/query/exec/procedures/procedure_results.h"
#include "zelkra/query/exec/procedures/search_filter.h"
#include "zelkra/query/exec/procedures/search_limits.h"
#include "zelkra/query/exec/procedures/text_search_execution.h"
#include "zelkra/query/exec/procedures/vector_search_execution.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/storage/text/bm25.h"

namespace zelkra::query::exec::procedures {
namespace {

// The ProcedureOptions constructor refuses a key that is not listed here, so a new option has to
// be added before hybrid_option or a typed getter can see it. The refusal message lists the keys
// in this order.
const std::vector<std::string_view> kHybridKeys{
    "label",           "query_text", "text_property", "text_properties", "query_vector",
    "vector_property", "k",          "k_dense",       "k_sparse",        "ef",
    "fusion",          "rrf_k",      "alpha",         "metric",          "filter"};

// Returns a pointer into the map, so it is valid only while the ProcedureOptions that owns the map
// lives. Null means the key is absent; a key that is present with a null value still gives a
// pointer.
const RuntimeValue* hybrid_option(const RuntimeValue::Map& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// An explicit size wins, even when it is 0 or smaller than k. Otherwise a leg fetches 8 times k,
// so k = 10 gives 80 candidates, which leaves spares for hits that are dropped after fusion. A
// product that does not fit in 64 bits becomes the largest uint64_t instead of wrapping to a small
// number.
uint64_t leg_size(const ProcedureOptions& options, const char* key, uint64_t k) {
  if (std::optional<uint64_t> n = options.count(key)) return *n;
  uint64_t eight_k;
  return __builtin_mul_overflow(k, uint64_t{8}, &eight_k) ? std::numeric_limits<uint64_t>::max()
                                                          : eight_k;
}

// An infinite `rrf_k` makes every fused score 0; 0 or less divides by zero or goes negative.
constexpr NumberRange kRrfKRange{0.0, false, std::numeric_limits<double>::infinity(), false};
// Both ends are allowed: 0 gives the dense list no weight and 1 gives the sparse list none. The
// hits of a list without weight still enter the fusion, with a contribution of 0.
constexpr NumberRange kAlphaRange{0.0, true, 1.0, true};

// Called only when `query_text` is given, so a call with just a dense leg never fails here. When
// both keys are present the list wins and `text_property` is not looked at.
std::vector<std::string> hybrid_text_properties(const RuntimeValue::Map& map) {
  if (const RuntimeValue* list = hybrid_option(map, "text_properties")) {
    const auto* items = list->get_if<RuntimeValue::List>();
    if (items == nullptr)
      throw procedure_error("search.hybrid `text_properties` must be a list of strings");
    if (items->empty()) throw procedure_error("search.hybrid `text_properties` must be non-empty");
    std::vector<std::string> names;
    for (const RuntimeValue& item : *items) {
      const std::string* name = item.get_if<std::string>();
      if (name == nullptr)
        throw procedure_error("search.hybrid `text_properties` must be a list of strings");
      names.push_back(*name);
    }
    return names;
  }
  if (const RuntimeValue* single = hybrid_option(map, "text_property")) {
    const std::string* name = single->get_if<std::string>();
    if (name == nullptr) throw procedure_error("search.hybrid `text_property` must be a string");
    return {*name};
  }
  throw procedure_error("search.hybrid sparse leg requires `text_property` or `text_properties`");
}

// The fused hits are looked up in batches (each node table read once per batch) unless
// ZELKRA_HYBRID_HIT_BATCH is exactly "0": then one lookup per hit.
bool hybrid_hit_batches() {
  const char* text = core::env_value("ZELKRA_HYBRID_HIT_BATCH");
  return text == nullptr || std::string_view(text) != "0";
}

// Changes ASCII letters only, so "RRF" becomes "rrf" whatever the locale, and other bytes stay as
// they are.
std::string lower_fusion_name(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The fused map as a list: ascending NodeId, then stably by score descending.
RankedList sorted_fusion(const std::map<core::NodeId, double>& fused) {
  // std::map iterates by ascending id, and the stable sort below keeps that order among equal
  // scores. An unordered container here would make the order of ties arbitrary.
  RankedList out(fused.begin(), fused.end());
  // Comparing order keys instead of the doubles keeps the ordering consistent even for a NaN
  // score, for which a plain `>` would break what std::stable_sort requires.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return storage::text::total_order_key(a.second) > storage::text::total_order_key(b.second);
  });
  return out;
}

}  // namespace

// Uses positions only and ignores the scores of the legs. With rrf_k = 60, a node first in one
// list and third in the other gets 1/61 + 1/63, about 0.0323, and beats a node that is first in
// one list only, with 1/61, about 0.0164.
RankedList rrf_fuse(const RankedList& dense, const RankedList& sparse, double rrf_k) {
  std::map<core::NodeId, double> fused;
  for (const RankedList* list : {&dense, &sparse}) {
    for (size_t i = 0; i < list->size(); ++i)
      fused[(*list)[i].first] += 1.0 / ((static_cast<double>(i) + 1.0) + rrf_k);
  }
  return sorted_fusion(fused);
}

// Maps each list linearly so that its first entry gets 1 and its last gets 0, then applies the
// weight. Scores 0.9, 0.7, 0.5 with weight 0.5 add 0.5, 0.25 and 0. The ends are taken as the
// extremes, so an unsorted list would give values outside 0 to 1.
RankedList linear_fuse(const RankedList& dense, const RankedList& sparse, double dense_weight,
                       double sparse_weight) {
  std::map<core::NodeId, double> fused;
  const std::pair<const RankedList*, double> legs[] = {{&dense, dense_weight},
                                                       {&sparse, sparse_weight}};
  for (const auto& [list, weight] : legs) {
    // front() and back() need at least one entry; a leg that was not run or found nothing adds
    // nothing.
    if (list->empty()) continue;
    const double first = list->front().second;
    const double last = list->back().second;
    const double span = first - last;
    for (const auto& [id, score] : *list) {
      // A span of 0 means a single hit or equal scores at both ends. Those entries count as 1 and
      // get the full weight, which avoids dividing 0 by 0.
      const double normalised = span != 0 ? (score - last) / span : 1.0;
      fused[id] += normalised * weight;
    }
  }
  return sorted_fusion(fused);
}

// Errors surface in the order of the steps: option ranges and missing legs before any search, the
// type of `query_text` after the dense leg has run, and an unknown fusion name after both legs.
std::vector<Row> call_hybrid_search(const std::vector<parser::Expr>& arguments,
                                    const std::vector<plan::YieldColumn>& yields,
                                    const storage::Snapshot& snapshot, const Params& params) {
  // Owns the option map. The RuntimeValue pointers taken below point into it, so it has to outlive
  // them.
  const ProcedureOptions options =
      parse_procedure_map_argument(arguments, params, "search.hybrid", kHybridKeys);
  const RuntimeValue::Map& map = options.map();
  const RuntimeValue* label_value = hybrid_option(map, "label");
  const std::string* label_text = label_value ? label_value->get_if<std::string>() : nullptr;
  if (label_text == nullptr) throw procedure_error("search.hybrid requires a `label` string");
  const std::string label = *label_text;
  // A k of 0 is accepted: the default leg sizes become 0 too, and neither lookup loop at the end
  // produces a row.
  const uint64_t k = options.count("k").value_or(10);
  const std::optional<uint64_t> ef = options.count("ef");
  // The conversion goes by number, not by name, so the enumerators of the parser's metric type and
  // of the one used here must have matching values.
  const VectorMetric metric = static_cast<VectorMetric>(
      static_cast<uint8_t>(parse_vector_metric(hybrid_option(map, "metric"))));
  const std::optional<SearchFilter> filter = parse_search_filter(hybrid_option(map, "filter"));
  const RuntimeValue* fusion_value = hybrid_option(map, "fusion");
  const std::string* fusion_text = fusion_value ? fusion_value->get_if<std::string>() : nullptr;
  const std::string fusion = fusion_text ? *fusion_text : "rrf";
  // Both numbers are range-checked whichever fusion is chosen, so a bad `rrf_k` fails a linear
  // call as well.
  const double rrf_k = options.number("rrf_k", kRrfKRange).value_or(60.0);
  const double alpha = options.number("alpha", kAlphaRange).value_or(0.5);
  const uint64_t k_dense = leg_size(options, "k_dense", k);
  const uint64_t k_sparse = leg_size(options, "k_sparse", k);
  const RuntimeValue* query_vector = hybrid_option(map, "query_vector");
  const RuntimeValue* vector_property = hybrid_option(map, "vector_property");
  const RuntimeValue* query_text = hybrid_option(map, "query_text");
  // True when exactly one of the two is given. After this check, testing `query_vector` alone is
  // enough to know whether there is a dense leg.
  if ((query_vector == nullptr) != (vector_property == nullptr)) {
    throw procedure_error(
        "search.hybrid dense leg needs both `query_vector` and `vector_property`");
  }
  if (query_vector == nullptr && query_text == nullptr) {
    throw procedure_error(
        "search.hybrid needs a dense leg (query_vector + vector_property) and/or a sparse leg "
        "(query_text + text_property/properties)");
  }

  // Stays empty when the call has no dense leg; both fusion functions accept an empty list.
  RankedList dense;
  if (query_vector != nullptr) {
    std::optional<std::vector<float>> components = query_vector_from_value(*query_vector);
    if (!components)
      throw procedure_error("search.hybrid `query_vector` must be a list or vector()");
    const std::string* property = vector_property->get_if<std::string>();
    if (property == nullptr)
      throw procedure_error("search.hybrid `vector_property` must be a string");
    VectorSearchRequest request;
    request.label = label;
    request.property = *property;
    request.query = RuntimeValue::vector(std::move(*components));
    request.k = k_dense;
    request.ef = ef;
    request.metric = metric;
    request.params = &params;
    // The request borrows the predicate and the parameters by address, so `filter` and `params`
    // must stay alive until execute_vector_search returns.
    if (filter) {
      request.residual = &filter->predicate;
      request.residual_properties = filter->properties;
      request.native_terms = filter->native_terms;
    }
    for (const Row& row : execute_vector_search(request, snapshot)) {
      const auto node = row.find("node");
      const auto score = row.find("score");
      // A row without a node or a score is skipped before it takes a position, so the hits after
      // it move up one rank in the reciprocal rank fusion.
      if (node == row.end() || score == row.end() || node->second.as_node() == nullptr) continue;
      if (const double* d = score->second.get_if<double>()) {
        dense.emplace_back(node->second.as_node()->id, *d);
      } else if (const int64_t* i = score->second.get_if<int64_t>()) {
        dense.emplace_back(node->second.as_node()->id, static_cast<double>(*i));
      }
    }
  }

  RankedList sparse;
  if (query_text != nullptr) {
    const std::string* text = query_text->get_if<std::string>();
    if (text == nullptr) throw procedure_error("search.hybrid `query_text` must be a string");
    std::vector<std::string> properties = hybrid_text_properties(map);
    // Only one branch of the conditional is evaluated, so `properties` is moved from once although
    // std::move appears twice.
    const TextHits hits =
        filter ? execute_filtered_text_search(
                     snapshot, label, std::move(properties), *text, k_sparse,
                     TextResidual{&filter->predicate, &params, &filter->properties},
                     filter->native_terms)
               : execute_text_search(snapshot, label, std::move(properties), *text, k_sparse);
    for (const storage::text::ScoredHit& hit : hits) sparse.emplace_back(hit.id, hit.score);
  }

  const std::string chosen = lower_fusion_name(fusion);
  RankedList fused;
  if (chosen == "rrf") {
    fused = rrf_fuse(dense, sparse, rrf_k);
  } else if (chosen == "linear") {
    fused = linear_fuse(dense, sparse, alpha, 1.0 - alpha);
  } else {
    throw procedure_error(fmt::format("unknown fusion `{}` (rrf|linear)", chosen));
  }

  std::vector<std::vector<RuntimeValue>> rows;
  // A fused hit's node, when it is still there and passes the filter, becomes the next row.
  const auto accept = [&](std::optional<storage::NodeRecord>& record, double score) {
    // An id that the lookup did not find uses up no row; the loops below go on to the next fused
    // hit.
    if (!record) return;
    RuntimeValue node = RuntimeValue::node(NodeValue::from_node_record(std::move(*record)));
    if (filter) {
      // The row gets a copy of the node because the original is moved into the result afterwards.
      // `score` is the fused score here, not the score of either leg.
      const Row row{{"node", node}, {"score", RuntimeValue::floating(score)}};
      RuntimeValue verdict;
      try {
        verdict = evaluate(filter->predicate, row, params);
      } catch (const plan::EvalError& e) {
        throw into_query_error(e);
      }
      const bool* accepted = verdict.get_if<bool>();
      // Only a boolean true keeps the hit; null or a value of another type drops it, as false
      // does.
      if (accepted == nullptr || !*accepted) return;
    }
    rows.push_back({std::move(node), RuntimeValue::floating(score)});
  };
  if (hybrid_hit_batches()) {
    // A batch holds no more hits than the rows still lack, so it reads no node that looking
    // the hits up one by one, up to the k-th row, would not.
    std::vector<core::NodeId> ids;
    // `at` moves past the whole batch while rows grows only by accepted hits. With k = 10, a first
    // batch of 10 hits and 3 of them refused, the next batch holds at most 3 hits and starts at
    // position 10. The test rows.size() < k also keeps the subtraction below from wrapping.
    for (size_t at = 0; at < fused.size() && rows.size() < k;) {
      check_search_limits();
      const size_t count = static_cast<size_t>(
          std::min<uint64_t>({fused.size() - at, k - rows.size(), kSearchHitBatch}));
      ids.clear();
      for (size_t i = at; i < at + count; ++i) ids.push_back(fused[i].first);
      std::vector<std::optional<storage::NodeRecord>> records;
      try {
        // The loop below pairs records[i] with ids[i], so it needs one slot per requested id, in
        // the same order, empty where no node was found.
        records = snapshot.nodes().batch_lookup(label, ids);
      } catch (const core::StorageError& e) {
        throw search_storage_error(e);
      }
      core::profile::record("SearchHybrid.hit_batch", 0);
      for (size_t i = 0; i < count; ++i) accept(records[i], fused[at + i].second);
      at += count;
    }
  } else {
    for (const auto& [id, score] : fused) {
      // Tested before the lookup, so no node is read once k rows are there.
      if (rows.size() >= k) break;
      check_search_limits();
      std::optional<storage::NodeRecord> record;
      try {
        record = snapshot.nodes().lookup(label, id);
      } catch (const core::StorageError& e) {
        throw search_storage_error(e);
      }
      accept(record, score);
    }
  }
  // The column names must stand in the order in which `accept` fills a row.
  return check_yield_columns("search.hybrid", {"node", "score"}, rows, yields);
}

}  // namespace zelkra::query::exec::procedures
