/*
 * Answers the search procedures as rows and, for search.bm25, also as columns. A bm25 call has its
 * map argument evaluated and its options checked, a search then gives node ids with scores, and
 * the nodes are read in batches to fill `node` and `score`. Both forms of bm25 go through
 * bm25_hits, so they share its errors and its rank order. search.vector packs its options into a
 * request for vector_search_table, and search.hybrid is passed on with its arguments unread.
 */
#include "zelkra/query/exec/procedures/search_procedures.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/procedures/hybrid_search.h"
#include "zelkra/query/exec/procedures/procedure_options.h"
#include "zelkra/query/exec/procedures/procedure_results.h"
#include "zelkra/query/exec/procedures/search_filter.h"
#include "zelkra/query/exec/procedures/search_hit_projection.h"
#include "zelkra/query/exec/procedures/search_limits.h"
#include "zelkra/query/exec/procedures/text_search_execution.h"
#include "zelkra/query/exec/procedures/vector_search_execution.h"
#include "zelkra/query/expr/values/value_conversions.h"

namespace zelkra::query::exec::procedures {
namespace {

// The order is that of the values: search_hit_rows puts the node before the score, and
// search_hit_columns fills values[0] with nodes and values[1] with scores.
const std::vector<std::string> kSearchColumns{"node", "score"};

constexpr const char* kBm25Usage = "{label: 'Note', text_property: 'body', query: $q}";

// Null means that the key is absent. A key holding a null value still gives a pointer, so the type
// checks of the caller refuse it instead of treating it as left out.
const RuntimeValue* search_option(const RuntimeValue::Map& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The presence of `text_properties` alone decides: {text_properties: [], text_property: 'body'}
// fails as empty and does not fall back to `body`.
std::vector<std::string> bm25_text_properties(const RuntimeValue::Map& map) {
  if (const RuntimeValue* list = search_option(map, "text_properties")) {
    // Stays unset for a value that is no list and is reset at the first item that is no string, so
    // 'a' and ['a', 1] end in the same error. An empty list gives a set but empty vector, which
    // has its own message.
    std::optional<std::vector<std::string>> names;
    if (const auto* items = list->get_if<RuntimeValue::List>()) {
      names.emplace();
      for (const RuntimeValue& item : *items) {
        const std::string* name = item.get_if<std::string>();
        if (name == nullptr) {
          names.reset();
          break;
        }
        names->push_back(*name);
      }
    }
    if (!names) throw procedure_error("search.bm25 `text_properties` must be a list of strings");
    if (names->empty()) throw procedure_error("search.bm25 `text_properties` must be non-empty");
    return *names;
  }
  if (const RuntimeValue* single = search_option(map, "text_property")) {
    const std::string* name = single->get_if<std::string>();
    if (name == nullptr) throw procedure_error("search.bm25 `text_property` must be a string");
    return {*name};
  }
  throw procedure_error(
      "search.bm25 requires `text_property` (string) or `text_properties` (list)");
}

// A search.bm25 call's label and hits, in rank order.
struct Bm25Hits {
  std::string label;
  std::vector<std::pair<core::NodeId, double>> scored;
};

// The order of the checks decides which error a call with several bad options reports: label,
// query, text properties, k, then filter. All of them come before the search starts.
Bm25Hits bm25_hits(const plan::LogicalPlan::CallProcedure& call, const storage::Snapshot& snapshot,
                   const Params& params) {
  const std::vector<parser::Expr>& arguments = call.arguments;
  if (arguments.size() != 1)
    throw procedure_error(
        fmt::format("search.bm25 requires one map argument, e.g. {}", kBm25Usage));
  // Not const, because its map is moved into `options` below; the value must not be read after
  // that.
  RuntimeValue argument = evaluate_procedure_argument(arguments[0], params);
  auto* map = std::get_if<RuntimeValue::Map>(&argument.data());
  if (map == nullptr) {
    throw procedure_error(
        fmt::format("search.bm25 expects a single map argument, e.g. {}", kBm25Usage));
  }
  const ProcedureOptions options(
      std::move(*map), "search.bm25",
      {"label", "query", "text_property", "text_properties", "k", "filter"});
  const RuntimeValue* label_value = options.find("label");
  const std::string* label = label_value ? label_value->get_if<std::string>() : nullptr;
  if (label == nullptr) throw procedure_error("search.bm25 requires a `label` string");
  const RuntimeValue* query_value = options.find("query");
  const std::string* query = query_value ? query_value->get_if<std::string>() : nullptr;
  if (query == nullptr) throw procedure_error("search.bm25 requires a `query` string");
  std::vector<std::string> text_properties = bm25_text_properties(options.map());
  const std::optional<uint64_t> k = options.count("k");
  // Must live until the search has returned: TextResidual holds only pointers to its predicate and
  // its properties.
  const std::optional<SearchFilter> filter = parse_search_filter(options.find("filter"));

  TextHits hits;
  if (!filter) {
    hits = execute_text_search(snapshot, *label, std::move(text_properties), *query, k);
  } else if (k) {
    hits = execute_filtered_text_search(
        snapshot, *label, std::move(text_properties), *query, *k,
        TextResidual{&filter->predicate, &params, &filter->properties}, filter->native_terms);
  } else {
    // The filtered search derives its candidate budget from k, so without k the exact search has
    // to run. It takes the property list as given, hence the normalising here, which the other two
    // roads do for themselves.
    hits = execute_bm25_search(snapshot, *label, normalized_properties(std::move(text_properties)),
                               *query, std::nullopt,
                               TextResidual{&filter->predicate, &params, &filter->properties});
  }
  // The label is copied because the options that hold it end with this function, while the caller
  // needs it again to look up the nodes.
  Bm25Hits out{*label, {}};
  out.scored.reserve(hits.size());
  for (const storage::text::ScoredHit& hit : hits) out.scored.emplace_back(hit.id, hit.score);
  return out;
}

std::vector<Row> call_bm25(const plan::LogicalPlan::CallProcedure& call,
                           const storage::Snapshot& snapshot, const Params& params) {
  const Bm25Hits hits = bm25_hits(call, snapshot, params);
  return check_yield_columns(
      "search.bm25", kSearchColumns,
      search_hit_rows(snapshot, hits.label, hits.scored, search_hit_projection(call)), call.yields);
}

std::vector<Row> call_vector(const plan::LogicalPlan::CallProcedure& call,
                             const storage::Snapshot& snapshot, const Params& params) {
  const ProcedureOptions options =
      parse_procedure_map_argument(call.arguments, params, "search.vector",
                                   {"label", "property", "query", "k", "ef", "metric", "filter"});
  const RuntimeValue* label_value = options.find("label");
  const std::string* label = label_value ? label_value->get_if<std::string>() : nullptr;
  if (label == nullptr) throw procedure_error("search.vector requires a `label` string");
  const RuntimeValue* property_value = options.find("property");
  const std::string* property = property_value ? property_value->get_if<std::string>() : nullptr;
  if (property == nullptr) throw procedure_error("search.vector requires a `property` string");
  const RuntimeValue* query_value = options.find("query");
  // A missing `query` and one that cannot be turned into a vector both end as an empty optional,
  // and so share one message.
  std::optional<std::vector<float>> query =
      query_value ? query_vector_from_value(*query_value) : std::nullopt;
  if (!query) throw procedure_error("search.vector requires a `query` vector (list or vector())");

  VectorSearchRequest request;
  request.k = options.count("k").value_or(10);
  request.ef = options.count("ef");
  // The metric is carried over by its number, so the type that parse_vector_metric returns and
  // VectorMetric must number the metrics alike.
  request.metric =
      static_cast<VectorMetric>(static_cast<uint8_t>(parse_vector_metric(options.find("metric"))));
  const std::optional<SearchFilter> filter = parse_search_filter(options.find("filter"));
  request.label = *label;
  request.property = *property;
  request.query = RuntimeValue::vector(std::move(*query));
  // This and `hit_projection` point into the caller's arguments, so the request must not be kept
  // beyond this call.
  request.params = &params;
  request.hit_projection = search_hit_projection(call);
  return check_yield_columns("search.vector", kSearchColumns,
                             vector_search_table(request, filter, snapshot), call.yields);
}

}  // namespace

namespace {

// Each hit whose node is still there, in hit order: `emit(node, score)`, the nodes looked up
// kSearchHitBatch at a time (with the projection's properties only, when it names them).
template <class Emit>
void for_each_search_hit(const storage::Snapshot& snapshot, const std::string& label,
                         const std::vector<std::pair<core::NodeId, double>>& hits,
                         const std::vector<std::string>* projection, Emit&& emit) {
  // Reused by each batch. With 600 hits and batches of 256, the ranges are 0 to 255, 256 to 511
  // and 512 to 599.
  std::vector<core::NodeId> ids;
  for (size_t start = 0; start < hits.size(); start += kSearchHitBatch) {
    // Checked between batches, so a cancelled or overdue query stops at the next batch boundary
    // rather than in the middle of one.
    check_search_limits();
    const size_t end = std::min(hits.size(), start + kSearchHitBatch);
    ids.clear();
    for (size_t i = start; i < end; ++i) ids.push_back(hits[i].first);
    std::vector<std::optional<storage::NodeRecord>> records;
    try {
      records = snapshot.nodes().batch_lookup(label, ids, projection);
    } catch (const core::StorageError& e) {
      throw search_storage_error(e);
    }
    for (size_t i = start; i < end; ++i) {
      // Records answer to the ids by position within the batch: hit 300 in the batch that starts
      // at 256 is records[44]. A node that is gone leaves its place empty, which keeps the later
      // records paired with their own scores.
      std::optional<storage::NodeRecord>& record = records[i - start];
      if (!record) continue;
      emit(RuntimeValue::node(NodeValue::from_node_record(std::move(*record))),
           RuntimeValue::floating(hits[i].second));
    }
  }
}

// for_each_search_hit with each node built from the record the node caches keep: its identity
// and the properties of `projection` it holds, without its labels (no reader of the node reads
// them) and without a copy of the record.
template <class Emit>
void for_each_search_hit_properties(const storage::Snapshot& snapshot, const std::string& label,
                                    const std::vector<std::pair<core::NodeId, double>>& hits,
                                    const std::vector<std::string>& projection, Emit&& emit) {
  std::vector<core::NodeId> ids;
  // One slot for each id of the batch; a slot still empty after the visit means that the node was
  // not found.
  std::vector<std::optional<NodeValue>> found;
  for (size_t start = 0; start < hits.size(); start += kSearchHitBatch) {
    check_search_limits();
    const size_t end = std::min(hits.size(), start + kSearchHitBatch);
    ids.clear();
    for (size_t i = start; i < end; ++i) ids.push_back(hits[i].first);
    // Empties every slot, so that a node of the previous batch cannot appear under the score of a
    // hit whose node is gone.
    found.assign(ids.size(), std::nullopt);
    try {
      // `i` counts within `ids`, not within `hits`, so it addresses `found` directly. The record
      // belongs to the node caches, so the callback copies out what it needs and keeps no
      // reference to it.
      snapshot.nodes().batch_visit(label, ids, [&](size_t i, const storage::NodeRecord& record) {
        NodeValue& node = found[i].emplace();
        node.id = record.id;
        // The projection's names are ascending, as the node's properties are.
        for (const std::string& name : projection) {
          // A property the node lacks is left out of the map, not stored as null.
          if (const auto it = record.properties.find(name); it != record.properties.end()) {
            // Names that arrive in ascending order belong at the end, which makes the end the
            // right hint. The hint bears on the cost of the insertion, not on its result.
            node.properties.emplace_hint(node.properties.end(), name,
                                         runtime_value_from_value(it->second));
          }
        }
      });
    } catch (const core::StorageError& e) {
      throw search_storage_error(e);
    }
    // Emitting waits until the whole batch was visited, so the output follows hit order whatever
    // the order of the visits.
    for (size_t i = start; i < end; ++i) {
      std::optional<NodeValue>& node = found[i - start];
      if (!node) continue;
      emit(RuntimeValue::node(std::move(*node)), RuntimeValue::floating(hits[i].second));
    }
  }
}

}  // namespace

std::vector<std::vector<RuntimeValue>> search_hit_rows(
    const storage::Snapshot& snapshot, const std::string& label,
    const std::vector<std::pair<core::NodeId, double>>& hits,
    const std::vector<std::string>* projection) {
  std::vector<std::vector<RuntimeValue>> rows;
  rows.reserve(hits.size());
  for_each_search_hit(snapshot, label, hits, projection,
                      [&](RuntimeValue node, RuntimeValue score) {
                        rows.push_back({std::move(node), std::move(score)});
                      });
  return rows;
}

CallColumns search_hit_columns(const storage::Snapshot& snapshot, const std::string& label,
                               const std::vector<std::pair<core::NodeId, double>>& hits,
                               const std::vector<std::string>* projection, CallNodes needs) {
  // Starts with two empty columns and no rows. The row count is set at the end from the nodes
  // emitted, because a hit without a node adds to neither column and hits.size() could be too
  // high.
  CallColumns out{kSearchColumns, std::vector<std::vector<RuntimeValue>>(2), 0};
  std::vector<RuntimeValue>& nodes = out.values[0];
  std::vector<RuntimeValue>& scores = out.values[1];
  nodes.reserve(hits.size());
  scores.reserve(hits.size());
  // Pushing node and score together keeps both columns equally long, with the values of one row at
  // the same index.
  const auto emit = [&](RuntimeValue node, RuntimeValue score) {
    nodes.push_back(std::move(node));
    scores.push_back(std::move(score));
  };
  // Without a projection every property is wanted, so the ordinary lookup runs even for
  // CallNodes::Properties. An empty projection still takes the first branch, and its nodes then
  // carry nothing but their id.
  if (needs == CallNodes::Properties && projection != nullptr &&
      core::env_cache_switch("ZELKRA_SEARCH_HIT_PROPERTIES")) {
    core::profile::record("SearchHits.properties", 0);
    for_each_search_hit_properties(snapshot, label, hits, *projection, emit);
  } else {
    for_each_search_hit(snapshot, label, hits, projection, emit);
  }
  out.rows = nodes.size();
  return out;
}

std::optional<CallColumns> search_procedure_columns(const plan::LogicalPlan::CallProcedure& call,
                                                    const storage::Snapshot& snapshot,
                                                    const Params& params, CallNodes nodes) {
  // Tested before any argument is evaluated, so another search procedure gets no columns and no
  // error from here.
  if (call.name != "bm25") return std::nullopt;
  const Bm25Hits hits = bm25_hits(call, snapshot, params);
  // Recorded once the hits are known: a call that fails on its options or in the search is not
  // counted, while one that fails later, reading the nodes, is.
  core::profile::record("SearchHits.columns", 0);
  return select_yield_columns(
      "search.bm25",
      search_hit_columns(snapshot, hits.label, hits.scored, search_hit_projection(call), nodes),
      call.yields);
}

std::vector<Row> call_search_procedure(const plan::LogicalPlan::CallProcedure& call,
                                       const storage::Snapshot& snapshot, const Params& params) {
  const std::string& name = call.name;
  if (name == "bm25") return call_bm25(call, snapshot, params);
  if (name == "vector") return call_vector(call, snapshot, params);
  // Only the arguments and the yields are handed on, so the call's node_projection does not reach
  // the hybrid search.
  if (name == "hybrid") return call_hybrid_search(call.arguments, call.yields, snapshot, params);
  throw procedure_error(fmt::format(
      "unknown procedure `search.{}` (supported: search.bm25, search.vector, search.hybrid)",
      name));
}

}  // namespace zelkra::query::exec::procedures
