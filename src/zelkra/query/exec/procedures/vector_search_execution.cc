#include "zelkra/query/exec/procedures/vector_search_execution.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/procedures/procedure_options.h"
#include "zelkra/query/exec/procedures/procedure_results.h"
#include "zelkra/query/exec/procedures/search_filter.h"
#include "zelkra/query/exec/procedures/search_hit_projection.h"
#include "zelkra/query/exec/procedures/search_limits.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/vector_search/filtered_vector_search.h"
#include "zelkra/storage/search/read/search_workspace.h"
#include "zelkra/storage/text/bm25.h"

namespace zelkra::query::exec::procedures {
namespace {

// One scored node of the exact scan; the node itself is read again only if it wins.
struct ScanHit {
  uint64_t key;  // total_order_key of the sort key
  core::NodeId id;
  double score;
};

bool hit_less(const ScanHit& a, const ScanHit& b) {
  if (a.key != b.key) return a.key < b.key;
  return a.id < b.id;
}

// Above this k the heap's reservation is sized by the label's node count instead.
constexpr uint64_t kCountedReservationAbove = 4096;

[[noreturn]] void non_finite_query() {
  throw plan::ExecError::runtime("vector query contains a non-finite component (NaN or infinity)");
}

std::optional<std::vector<Row>> index_search(const VectorSearchRequest& request,
                                             const storage::Snapshot& snapshot) {
  FilteredVectorSearch search;
  search.node_binding = request.node_binding;
  search.score_binding = request.score_binding;
  search.label = request.label;
  search.property = request.property;
  search.query = request.query;
  search.k = request.k;
  search.ef = request.ef;
  search.metric = request.metric;
  search.filter = request.residual;
  search.params = request.params;
  search.native_terms = request.native_terms;
  search.hit_projection = request.hit_projection;
  std::optional<std::vector<Row>> rows = filtered_vector_search(snapshot, search);
  core::profile::record(rows ? "VectorSearch.index_answer" : "VectorSearch.index_declined", 0);
  return rows;
}

// The properties the scan must read: the vector and what the residual reads; none (every
// property) when the residual's reads are unknown.
std::optional<std::vector<std::string>> scan_projection(const VectorSearchRequest& request) {
  if (request.residual != nullptr && !request.residual_properties) return std::nullopt;
  std::vector<std::string> columns{request.property};
  if (request.residual_properties) {
    for (const std::string& p : *request.residual_properties) columns.push_back(p);
  }
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

// The query as a Vector, converted once rather than at every node; a value that does not
// convert is left for the scoring to refuse.
RuntimeValue scoring_query(const RuntimeValue& query) {
  std::optional<std::vector<float>> components = query_vector_from_value(query);
  return components ? RuntimeValue::vector(std::move(*components)) : query;
}

// The exact top k: a max-heap of the best k hits seen so far, in front the worst of them.
class ExactTopK {
 public:
  ExactTopK(const VectorSearchRequest& request, uint64_t capacity)
      : request_(request), query_(scoring_query(request.query)) {
    heap_.reserve(capacity);
  }

  void visit(const storage::NodeRecord& record) {
    check_search_limits();
    if (request_.k == 0) return;
    const auto stored = record.properties.find(request_.property);
    if (stored == record.properties.end() && request_.residual == nullptr) return;
    std::optional<double> score;
    try {
      if (request_.residual != nullptr) {
        Row row{{request_.node_binding,
                 RuntimeValue::node(NodeValue::from_node_record(storage::NodeRecord(record)))}};
        const RuntimeValue verdict = evaluate(*request_.residual, row, *request_.params);
        const bool* accepted = verdict.get_if<bool>();
        if (accepted == nullptr || !*accepted) return;
        const NodeValue* node = row.at(request_.node_binding).as_node();
        const auto property = node->properties.find(request_.property);
        if (property == node->properties.end()) return;
        score = vector_similarity(request_.metric, property->second, query_, {});
      } else {
        if (stored == record.properties.end()) return;
        score = vector_similarity(request_.metric, runtime_value_from_value(stored->second), query_,
                                  {});
      }
    } catch (const plan::EvalError& e) {
      throw into_query_error(e);
    }
    if (!score) return;
    // At the precision of the index's stored scores, so that ties break alike on every road.
    score = static_cast<float>(*score);
    const double key = request_.metric == VectorMetric::Euclidean ? *score : -*score;
    push(ScanHit{storage::text::total_order_key(key), record.id, *score});
  }

  // The winners, best first.
  std::vector<ScanHit> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), hit_less);
    return std::move(heap_);
  }

 private:
  void push(ScanHit hit) {
    if (heap_.size() < request_.k) {
      heap_.push_back(hit);
      std::push_heap(heap_.begin(), heap_.end(), hit_less);
      return;
    }
    if (!hit_less(hit, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), hit_less);
    heap_.back() = hit;
    std::push_heap(heap_.begin(), heap_.end(), hit_less);
  }

  const VectorSearchRequest& request_;
  const RuntimeValue query_;
  std::vector<ScanHit> heap_;
};

// The rows of the nodes `ids`, looked up in one batch, each bound with `score_of(i)` for the
// i-th id. A node the snapshot lacks gives no row (the snapshot does not change under the
// search).
template <typename ScoreOf>
std::vector<Row> node_rows(const VectorSearchRequest& request, const std::vector<core::NodeId>& ids,
                           const storage::Snapshot& snapshot, const ScoreOf& score_of) {
  std::vector<std::optional<storage::NodeRecord>> records;
  try {
    records = snapshot.nodes().batch_lookup(
        request.label.value_or(""), ids,
        request.residual == nullptr ? request.hit_projection : nullptr);
  } catch (const core::StorageError& e) {
    throw search_storage_error(e);
  }
  std::vector<Row> rows;
  rows.reserve(std::min<size_t>(records.size(), 64));
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) continue;
    rows.push_back(Row{{request.node_binding,
                        RuntimeValue::node(NodeValue::from_node_record(std::move(*records[i])))},
                       {request.score_binding, score_of(i)}});
  }
  return rows;
}

std::vector<Row> exact_search(const VectorSearchRequest& request,
                              const storage::Snapshot& snapshot) {
  std::vector<ScanHit> winners;
  try {
    uint64_t capacity = request.k;
    if (capacity > kCountedReservationAbove) {
      capacity = std::min<uint64_t>(
          capacity,
          snapshot.labels().count(request.label ? std::optional<std::string_view>(*request.label)
                                                : std::nullopt));
    }
    uint64_t bytes;
    if (__builtin_mul_overflow(capacity, uint64_t{sizeof(ScanHit)}, &bytes))
      bytes = std::numeric_limits<uint64_t>::max();
    const storage::WorkspaceReservation reservation =
        storage::search_read::reserve_search_workspace(kExactVectorSearchPurpose, bytes);
    ExactTopK top(request, capacity);
    // Only the projected properties are decoded (from the tables' property pages where they
    // have them); each record is dropped once scored, so no row outlives its node's turn.
    std::vector<storage::NodeRecord> records =
        snapshot.labels().scan_in_order(request.label, scan_projection(request));
    for (storage::NodeRecord& record : records) {
      top.visit(record);
      record = storage::NodeRecord{};
    }
    winners = top.take_sorted();
  } catch (const core::StorageError& e) {
    throw search_storage_error(e);
  }

  std::vector<core::NodeId> ids;
  ids.reserve(winners.size());
  for (const ScanHit& hit : winners) ids.push_back(hit.id);
  return node_rows(request, ids, snapshot,
                   [&](size_t i) { return RuntimeValue::floating(winners[i].score); });
}

// The plain plan's order of the VectorSearch operator's rows: the similarity recomputed in
// double precision from the node's own vector, best first, ties by id (the order in which the
// label scan would have delivered them). A row whose node has no score is dropped: it belongs
// with the nodes that have none.
void order_as_plain_plan(std::vector<Row>& rows, const VectorSearchRequest& request,
                         const RuntimeValue& query) {
  std::vector<std::pair<double, Row>> scored;
  scored.reserve(rows.size());
  for (Row& row : rows) {
    const NodeValue* node = row.at(request.node_binding).as_node();
    const auto property = node->properties.find(request.property);
    if (property == node->properties.end()) continue;
    std::optional<double> score;
    try {
      score = vector_similarity(request.metric, property->second, query, {});
    } catch (const plan::EvalError& e) {
      throw into_query_error(e);
    }
    if (!score) continue;
    row.insert_or_assign(request.score_binding, RuntimeValue::floating(*score));
    scored.emplace_back(*score, std::move(row));
  }
  const bool descending = request.metric != VectorMetric::Euclidean;
  std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
    const uint64_t x = storage::text::total_order_key(descending ? -a.first : a.first);
    const uint64_t y = storage::text::total_order_key(descending ? -b.first : b.first);
    if (x != y) return x < y;
    return a.second.at(request.node_binding).as_node()->id <
           b.second.at(request.node_binding).as_node()->id;
  });
  rows.clear();
  for (auto& [score, row] : scored) rows.push_back(std::move(row));
}

// Up to `limit` nodes of the label that pass the filter and have no score (no vector, or a
// cosine without a norm), ascending by id, each bound with a Null score. The plain plan sorts
// these before every scored node when the similarity sorts descending, after them otherwise.
std::vector<Row> unscored_nodes(const VectorSearchRequest& request, const RuntimeValue& query,
                                uint64_t limit, const storage::Snapshot& snapshot) {
  std::vector<core::NodeId> ids;
  if (limit == 0) return {};
  try {
    const std::optional<std::vector<std::string>> projection =
        request.residual == nullptr
            ? std::optional<std::vector<std::string>>(std::vector<std::string>{request.property})
            : std::nullopt;
    std::vector<storage::NodeRecord> records =
        snapshot.labels().scan_in_order(request.label, projection);
    for (storage::NodeRecord& record : records) {
      if (ids.size() >= limit) break;
      check_search_limits();
      const auto stored = record.properties.find(request.property);
      if (stored != record.properties.end()) {
        std::optional<double> score;
        try {
          score = vector_similarity(request.metric, runtime_value_from_value(stored->second), query,
                                    {});
        } catch (const plan::EvalError& e) {
          throw into_query_error(e);
        }
        if (score) continue;
      }
      if (request.residual != nullptr) {
        Row row{{request.node_binding,
                 RuntimeValue::node(NodeValue::from_node_record(std::move(record)))}};
        RuntimeValue verdict;
        try {
          verdict = evaluate(*request.residual, row, *request.params);
        } catch (const plan::EvalError& e) {
          throw into_query_error(e);
        }
        const bool* accepted = verdict.get_if<bool>();
        if (accepted == nullptr || !*accepted) continue;
        ids.push_back(row.at(request.node_binding).as_node()->id);
        continue;
      }
      ids.push_back(record.id);
    }
  } catch (const core::StorageError& e) {
    throw search_storage_error(e);
  }
  return node_rows(request, ids, snapshot, [](size_t) { return RuntimeValue::null(); });
}

VectorMetric metric_of(catalog::VectorMetric metric) {
  return static_cast<VectorMetric>(static_cast<uint8_t>(metric));
}

}  // namespace

std::vector<Row> execute_vector_search(const VectorSearchRequest& request,
                                       const storage::Snapshot& snapshot) {
  if (const std::optional<std::vector<float>> query = query_vector_from_value(request.query)) {
    for (const float component : *query) {
      if (!std::isfinite(component)) non_finite_query();
    }
  }
  std::optional<std::vector<Row>> answered;
  try {
    answered = index_search(request, snapshot);
  } catch (const core::StorageError& e) {
    throw search_storage_error(e);
  }
  if (answered) return std::move(*answered);
  return exact_search(request, snapshot);
}

std::vector<std::vector<RuntimeValue>> vector_search_table(
    VectorSearchRequest& request, const std::optional<SearchFilter>& filter,
    const storage::Snapshot& snapshot) {
  if (filter) {
    request.residual = &filter->predicate;
    request.residual_properties = filter->properties;
    request.native_terms = filter->native_terms;
  }
  std::vector<std::vector<RuntimeValue>> table;
  for (Row& row : execute_vector_search(request, snapshot)) {
    auto take = [&](const char* binding) {
      auto it = row.find(binding);
      return it == row.end() ? RuntimeValue::null() : std::move(it->second);
    };
    RuntimeValue node = take("node");
    table.push_back({std::move(node), take("score")});
  }
  return table;
}

std::vector<Row> call_query_nodes(const plan::LogicalPlan::CallProcedure& call,
                                  const storage::Snapshot& snapshot, const Params& params) {
  const std::string& name = call.name;
  const std::vector<parser::Expr>& arguments = call.arguments;
  if (name != "queryNodes") {
    throw procedure_error(
        fmt::format("unknown procedure `db.index.vector.{}` (supported: queryNodes)", name));
  }
  if (arguments.size() != 3 && arguments.size() != 4) {
    throw procedure_error(
        "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])");
  }
  const RuntimeValue index_name = evaluate_procedure_argument(arguments[0], params);
  const std::string* index = index_name.get_if<std::string>();
  if (index == nullptr) throw procedure_error("queryNodes `indexName` must be a string");
  const RuntimeValue k_value = evaluate_procedure_argument(arguments[1], params);
  const int64_t* k = k_value.get_if<int64_t>();
  if (k == nullptr || *k < 0)
    throw procedure_error("queryNodes `k` must be a non-negative integer");
  const RuntimeValue query_value = evaluate_procedure_argument(arguments[2], params);
  std::optional<std::vector<float>> query = query_vector_from_value(query_value);
  if (!query) throw procedure_error("queryNodes `queryVector` must be a list or vector()");

  VectorSearchRequest request;
  std::optional<SearchFilter> filter;
  std::optional<ProcedureOptions> options;  // outlives the filter read from it
  if (arguments.size() == 4) {
    RuntimeValue value = evaluate_procedure_argument(arguments[3], params);
    auto* map = std::get_if<RuntimeValue::Map>(&value.data());
    if (map == nullptr) throw procedure_error("queryNodes optional fourth argument must be a map");
    options.emplace(std::move(*map), "db.index.vector.queryNodes",
                    std::vector<std::string_view>{"ef", "filter"});
    request.ef = options->count("ef");
    filter = parse_search_filter(options->find("filter"));
  }

  const catalog::VectorIndexDescriptor* descriptor = nullptr;
  for (const catalog::VectorIndexDescriptor& d : snapshot.state().manifest().vector_indexes) {
    if (d.name == *index) {
      descriptor = &d;
      break;
    }
  }
  if (descriptor == nullptr)
    throw procedure_error(fmt::format("no vector index named `{}`", *index));

  request.label = descriptor->label;
  request.property = descriptor->property;
  request.query = RuntimeValue::vector(std::move(*query));
  request.k = static_cast<uint64_t>(*k);
  request.metric = metric_of(descriptor->metric);
  request.params = &params;
  request.hit_projection = search_hit_projection(call);
  return check_yield_columns("db.index.vector.queryNodes", {"node", "score"},
                             vector_search_table(request, filter, snapshot), call.yields);
}

std::vector<Row> execute_vector_search_operator(const plan::LogicalPlan::VectorSearch& search,
                                                const storage::Snapshot& snapshot,
                                                const Params& params) {
  VectorSearchRequest request;
  request.node_binding = search.alias;
  request.score_binding = search.score_alias;
  request.label = search.label;
  request.property = search.property;
  try {
    static const Row kNoBindings;
    request.query = evaluate(search.query, kNoBindings, params);
  } catch (const plan::EvalError& e) {
    throw into_query_error(e);
  }
  request.k = resolve_count_parameter(search.k.value, params, "LIMIT");
  request.metric = static_cast<VectorMetric>(static_cast<uint8_t>(search.metric));
  request.params = &params;
  if (search.filter) {
    request.residual = &*search.filter;
    collect_vector_filter_terms(*search.filter, search.alias, params, request.native_terms);
  }
  // The operator stands for a TopN over the label's scan, so it gives that plan's rows: the
  // scored rows in its order, and the nodes without a score where a Null sorts (first when
  // descending). The index cannot list those nodes, so they are found by reading the label's
  // vectors: wholly for a descending similarity, and for a distance only when fewer than k nodes
  // have a score.
  std::vector<Row> rows = execute_vector_search(request, snapshot);
  const RuntimeValue query = scoring_query(request.query);
  order_as_plain_plan(rows, request, query);
  if (request.metric != VectorMetric::Euclidean) {
    std::vector<Row> unscored = unscored_nodes(request, query, request.k, snapshot);
    if (unscored.empty()) return rows;
    for (Row& row : rows) {
      if (unscored.size() >= request.k) break;
      unscored.push_back(std::move(row));
    }
    return unscored;
  }
  if (rows.size() < request.k) {
    for (Row& row : unscored_nodes(request, query, request.k - rows.size(), snapshot))
      rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zelkra::query::exec::procedures
