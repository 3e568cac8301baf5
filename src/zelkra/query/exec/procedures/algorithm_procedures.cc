#include "zelkra/query/exec/procedures/algorithm_procedures.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/graph/betweenness.h"
#include "zelkra/graph/components.h"
#include "zelkra/graph/degree.h"
#include "zelkra/graph/fast_rp.h"
#include "zelkra/graph/label_propagation.h"
#include "zelkra/graph/louvain.h"
#include "zelkra/graph/pagerank.h"
#include "zelkra/graph/shortest_path.h"
#include "zelkra/graph/triangle_count.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::query::exec::procedures {
namespace {

using core::NodeId;
using graph::GraphProjection;

// What one table edge costs while its type is read, beyond the projection.
constexpr uint64_t kBytesPerScannedEdge = 64;
constexpr uint64_t kBytesPerScannedNode = sizeof(storage::NodeRecord) + 32;
// Result nodes to read, as a share of the projection's (1 / kScanShare), from which one scan of
// every node replaces the batched lookup.
constexpr uint64_t kScanShare = 4;
// Edges read between two checks of the projection's growth against its budget.
constexpr uint64_t kEdgesPerBudgetCheck = 1 << 16;

void check_budget(uint64_t needed, uint64_t budget) {
  if (needed <= budget) return;
  throw plan::ExecError::runtime(fmt::format(
      "algo projection needs about {} MiB, more than its budget of {} MiB; narrow it with "
      "`labels` or `edge_types`",
      (needed + (uint64_t{1} << 20) - 1) >> 20, budget >> 20));
}

void check_limits() { storage::check_installed_query_limits(); }

bool query_interrupted() {
  const storage::QueryLimits* limits = storage::installed_query_limits();
  return limits != nullptr && limits->is_interrupted();
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

// With `records` every selected node's record is also kept there, with its properties, beside
// its dense index: the rows' nodes of a call that binds them, read by the same scan.
void select_nodes(const ProjectionOptions& options, const storage::Snapshot& snapshot,
                  uint64_t budget, GraphProjection& projection, ScannedNodes* records) {
  const std::vector<std::string> empty_projection;
  const std::optional<std::vector<std::string>> properties =
      records ? std::nullopt : std::optional<std::vector<std::string>>(empty_projection);
  const auto register_nodes = [&](std::vector<storage::NodeRecord> scanned) {
    for (storage::NodeRecord& record : scanned) {
      const uint64_t index = projection.add_node(record.id);
      if (records) records->emplace_back(index, std::move(record));
    }
  };
  if (options.labels) {
    const std::vector<std::string> known = snapshot.labels().names();
    for (const std::string& label : *options.labels) {
      if (std::find(known.begin(), known.end(), label) == known.end()) {
        throw procedure_error(
            fmt::format("unknown label `{}` in algo projection (known: {})", label, joined(known)));
      }
    }
    for (const std::string& label : *options.labels) {
      check_limits();
      std::vector<storage::NodeRecord> scanned = snapshot.labels().scan(label, properties);
      check_budget(projection.memory_bytes() +
                       scanned.size() * (kBytesPerScannedNode + GraphProjection::kBytesPerNode),
                   budget);
      register_nodes(std::move(scanned));
    }
    return;
  }
  check_limits();
  // Every node whose newest version is live, ascending by id.
  std::vector<storage::NodeRecord> scanned = snapshot.labels().scan(std::nullopt, properties);
  check_budget(scanned.size() * (kBytesPerScannedNode + GraphProjection::kBytesPerNode), budget);
  projection.reserve_nodes(scanned.size());
  if (records) records->reserve(scanned.size());
  register_nodes(std::move(scanned));
}

void select_edges(const ProjectionOptions& options, const storage::Snapshot& snapshot,
                  uint64_t budget, ProjectionWeights weights, GraphProjection& projection) {
  const std::vector<std::string> known = snapshot.edges().type_names();
  std::vector<std::string> types = known;
  if (options.edge_types) {
    for (const std::string& type : *options.edge_types) {
      if (std::find(known.begin(), known.end(), type) == known.end()) {
        throw procedure_error(fmt::format("unknown edge type `{}` in algo projection (known: {})",
                                          type, joined(known)));
      }
    }
    types = *options.edge_types;
  }
  // With `labels` the selected nodes are exactly the registered ones, and an edge enters only
  // between two of them: the index lookup is the filter, and no edge registers a node.
  const bool filtered = options.labels.has_value();
  const ProjectionDirection direction = options.direction;
  const uint64_t per_edge = direction == ProjectionDirection::Undirected ? 2 : 1;
  const std::optional<std::string_view> weight_property =
      weights == ProjectionWeights::Read ? std::optional<std::string_view>("weight") : std::nullopt;
  for (const std::string& type : types) {
    check_limits();
    const uint64_t estimated = snapshot.edges().estimated_count(type);
    check_budget(projection.memory_bytes() + estimated * kBytesPerScannedEdge, budget);
    if (projection.memory_bytes() + GraphProjection::estimate_bytes(0, estimated * per_edge) <=
        budget) {
      projection.reserve_entries(projection.entry_count() + estimated * per_edge);
    }
    // Edges come by ascending source: one lookup serves a source's whole run.
    std::optional<core::NodeId> last_source;
    std::optional<uint64_t> last_index;
    uint64_t read = 0;
    const auto index_of = [&](const core::NodeId& node) -> std::optional<uint64_t> {
      if (filtered) return projection.index_of(node);
      return projection.add_node(node);
    };
    snapshot.edges().scan_ends(type, weight_property, [&](const storage::MergedEdgeVersion& edge) {
      if (++read % kEdgesPerBudgetCheck == 0) check_budget(projection.memory_bytes(), budget);
      std::optional<uint64_t> from, to;
      const bool same_source = last_source && *last_source == edge.src;
      // A new node enters at its first registration: the source first, but the target first
      // when the edge is reversed.
      if (direction == ProjectionDirection::Reverse && !same_source) {
        to = index_of(edge.dst);
        from = index_of(edge.src);
      } else {
        from = same_source ? last_index : index_of(edge.src);
        to = index_of(edge.dst);
      }
      last_source = edge.src;
      last_index = from;
      if (!from || !to) return;
      const double weight = edge.number.value_or(1.0);
      switch (direction) {
        case ProjectionDirection::Natural:
          projection.add_entry(*from, *to, weight);
          break;
        case ProjectionDirection::Reverse:
          projection.add_entry(*to, *from, weight);
          break;
        case ProjectionDirection::Undirected:
          projection.add_entry(*from, *to, weight);
          if (*from != *to) projection.add_entry(*to, *from, weight);
          break;
      }
    });
    check_budget(projection.memory_bytes(), budget);
  }
}

RuntimeValue node_value(const NodeId& id) {
  NodeValue value;
  value.id = id;
  return RuntimeValue::node(std::move(value));
}

template <class T>
T finished(std::optional<T> result) {
  if (!result) throw plan::ExecError::timeout();
  return std::move(*result);
}

// An answer before its node column: the dense index of each row's node in row order, and the
// other columns (names[0] is the node column's).
struct OrderedAnswer {
  std::vector<std::string> names;
  std::vector<uint64_t> order;
  std::vector<std::vector<RuntimeValue>> values;
};

// Sorts ascending: LSD radix over 11-bit digits, skipping the digits that every key shares.
void radix_sort(std::vector<uint64_t>& keys) {
  constexpr int kBits = 11;
  constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
  uint64_t any = 0;
  uint64_t all = ~uint64_t{0};
  for (const uint64_t key : keys) {
    any |= key;
    all &= key;
  }
  const uint64_t varying = any ^ all;
  std::vector<uint64_t> buffer(keys.size());
  std::vector<size_t> start(size_t{1} << kBits);
  for (int shift = 0; shift < 64; shift += kBits) {
    if (((varying >> shift) & kMask) == 0) continue;
    std::fill(start.begin(), start.end(), 0);
    for (const uint64_t key : keys) ++start[(key >> shift) & kMask];
    size_t sum = 0;
    for (size_t& first : start) sum += std::exchange(first, sum);
    for (const uint64_t key : keys) buffer[start[(key >> shift) & kMask]++] = key;
    keys.swap(buffer);
  }
}

// `nodes` (dense indices) by (major ascending, id ascending), where `major` gives each node's
// major key: one radix sort of (major, id rank) packed into 64 bits. None when a major key or
// an id rank does not fit 32 bits.
template <class Major>
std::optional<std::vector<uint64_t>> packed_order(const KeptProjection& kept,
                                                  std::span<const uint64_t> nodes, Major major) {
  if (kept.id_rank.size() > UINT32_MAX) return std::nullopt;
  std::vector<uint64_t> keys(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint64_t m = major(nodes[i]);
    if (m > UINT32_MAX) return std::nullopt;
    keys[i] = (m << 32) | kept.id_rank[nodes[i]];
  }
  radix_sort(keys);
  for (uint64_t& key : keys) key = kept.by_rank[key & UINT32_MAX];
  return keys;
}

std::vector<uint64_t> every_node(const KeptProjection& kept) {
  std::vector<uint64_t> nodes(kept.id_rank.size());
  for (uint64_t i = 0; i < nodes.size(); ++i) nodes[i] = i;
  return nodes;
}

// Every node by `major` ascending, then id ascending.
template <class Major>
std::vector<uint64_t> order_by(const KeptProjection& kept, Major major) {
  std::vector<uint64_t> order = every_node(kept);
  if (std::optional<std::vector<uint64_t>> packed = packed_order(kept, order, major)) {
    return std::move(*packed);
  }
  const std::vector<uint64_t>& rank = kept.id_rank;
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    const uint64_t ma = major(a);
    const uint64_t mb = major(b);
    if (ma != mb) return ma < mb;
    return rank[a] < rank[b];
  });
  return order;
}

// Indices by `key` descending, ties by id ascending. `key` is a count.
std::vector<uint64_t> by_count_descending(const KeptProjection& kept,
                                          const std::vector<uint64_t>& key) {
  const uint64_t most = key.empty() ? 0 : *std::max_element(key.begin(), key.end());
  return order_by(kept, [&](uint64_t i) { return most - key[i]; });
}

std::vector<RuntimeValue> integers_in(const std::vector<uint64_t>& order,
                                      const std::vector<uint64_t>& values) {
  std::vector<RuntimeValue> column;
  column.reserve(order.size());
  for (const uint64_t i : order)
    column.push_back(RuntimeValue::integer(static_cast<int64_t>(values[i])));
  return column;
}

std::vector<RuntimeValue> floats_in(const std::vector<uint64_t>& order,
                                    const std::vector<double>& values) {
  std::vector<RuntimeValue> column;
  column.reserve(order.size());
  for (const uint64_t i : order) column.push_back(RuntimeValue::floating(values[i]));
  return column;
}

// (dense index, number) rows by number ascending, then id ascending.
OrderedAnswer numbered_rows(const KeptProjection& kept, const std::vector<uint64_t>& numbers,
                            const char* column) {
  OrderedAnswer answer{{"node_id", column}, {}, {}};
  answer.order = order_by(kept, [&](uint64_t i) { return numbers[i]; });
  answer.values.push_back(integers_in(answer.order, numbers));
  return answer;
}

// Scores descending, a NaN after every number, ties (and NaN among NaN) by id ascending: a
// strict weak order, so the sort is defined whatever the scores.
OrderedAnswer score_rows(const KeptProjection& kept, const std::vector<double>& scores) {
  struct Keyed {
    double score;
    uint64_t rank;
    uint64_t index;
  };
  std::vector<Keyed> keyed(scores.size());
  for (uint64_t i = 0; i < keyed.size(); ++i) keyed[i] = {scores[i], kept.id_rank[i], i};
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.rank < b.rank;
  });
  OrderedAnswer answer{{"node_id", "score"}, {}, {}};
  answer.order.reserve(keyed.size());
  for (const Keyed& k : keyed) answer.order.push_back(k.index);
  answer.values.push_back(floats_in(answer.order, scores));
  return answer;
}

// Reached nodes by distance ascending, then id ascending (distances are never NaN).
OrderedAnswer path_rows(const KeptProjection& kept, std::vector<graph::PathEntry> paths) {
  const std::vector<uint64_t>& rank = kept.id_rank;
  OrderedAnswer answer{{"node_id", "distance", "hops"}, {}, {}};
  // Hop counts as distances (an unweighted search) sort as packed keys.
  const bool in_hops = std::all_of(paths.begin(), paths.end(), [](const graph::PathEntry& p) {
    return p.distance == static_cast<double>(p.hops);
  });
  std::optional<std::vector<uint64_t>> packed;
  std::vector<uint64_t> hops_of;
  if (in_hops) {
    std::vector<uint64_t> nodes;
    nodes.reserve(paths.size());
    hops_of.resize(rank.size());
    for (const graph::PathEntry& path : paths) {
      nodes.push_back(path.node);
      hops_of[path.node] = path.hops;
    }
    packed = packed_order(kept, nodes, [&](uint64_t i) { return hops_of[i]; });
  }
  std::vector<RuntimeValue> distance;
  std::vector<RuntimeValue> hops;
  distance.reserve(paths.size());
  hops.reserve(paths.size());
  if (packed) {
    answer.order = std::move(*packed);
    for (const uint64_t i : answer.order) {
      distance.push_back(RuntimeValue::floating(static_cast<double>(hops_of[i])));
      hops.push_back(RuntimeValue::integer(static_cast<int64_t>(hops_of[i])));
    }
  } else {
    std::sort(paths.begin(), paths.end(),
              [&](const graph::PathEntry& a, const graph::PathEntry& b) {
                if (a.distance != b.distance) return a.distance < b.distance;
                return rank[a.node] < rank[b.node];
              });
    answer.order.reserve(paths.size());
    for (const graph::PathEntry& path : paths) {
      answer.order.push_back(path.node);
      distance.push_back(RuntimeValue::floating(path.distance));
      hops.push_back(RuntimeValue::integer(static_cast<int64_t>(path.hops)));
    }
  }
  answer.values.push_back(std::move(distance));
  answer.values.push_back(std::move(hops));
  return answer;
}

// Embeddings by node id ascending.
OrderedAnswer embedding_rows(const KeptProjection& kept,
                             std::vector<std::vector<float>> embeddings) {
  OrderedAnswer answer{{"node_id", "embedding"}, kept.by_rank, {}};
  std::vector<RuntimeValue> column;
  column.reserve(answer.order.size());
  for (const uint64_t i : answer.order)
    column.push_back(RuntimeValue::vector(std::move(embeddings[i])));
  answer.values.push_back(std::move(column));
  return answer;
}

// FastRP holds a few vectors of `dimension` floats per node: refused before anything is
// allocated when that, with the projection, exceeds the budget (or 64 bits).
void check_fast_rp_budget(const GraphProjection& projection, uint64_t dimension, uint64_t budget) {
  const std::optional<uint64_t> working =
      graph::fast_rp_working_bytes(projection.node_count(), dimension);
  uint64_t needed = 0;
  if (!working || __builtin_add_overflow(*working, projection.memory_bytes(), &needed) ||
      needed > budget) {
    throw plan::ExecError::runtime(fmt::format(
        "algo.fastRP needs more than its budget of {} MiB for {} nodes of dimension {}; lower "
        "`dimension` or narrow the projection with `labels` or `edge_types`",
        budget >> 20, projection.node_count(), dimension));
  }
}

// A rough count of the bytes a node value holds, for the cache's weight.
uint64_t node_value_bytes(const NodeValue& node) {
  uint64_t bytes = sizeof(NodeValue) + 32;
  for (const std::string& label : node.labels) bytes += 64 + label.size();
  for (const auto& [key, value] : node.properties) {
    bytes += 96 + key.size();
    if (const auto* text = value.get_if<std::string>()) bytes += text->size();
    if (const auto* floats = value.get_if<std::vector<float>>()) bytes += 4 * floats->size();
  }
  return bytes;
}

// The answer as a table whose node column (its first) holds each row's node as `nodes` asks:
// the node as the snapshot holds it, from `kept` where an earlier call read it (see
// call_algorithm_procedure), the id alone, or nothing. `every_node`: the projection holds every
// live node (no `labels`).
ProcedureColumns with_nodes(OrderedAnswer answer, const storage::Snapshot& snapshot,
                            const KeptProjection& kept, ProjectionCache& cache, CallNodes nodes,
                            bool every_node, ScannedNodes scanned) {
  const GraphProjection& projection = kept.projection;
  std::vector<RuntimeValue> column;
  const auto table = [&] {
    ProcedureColumns out{std::move(answer.names), {}, answer.order.size()};
    out.values.reserve(answer.values.size() + 1);
    out.values.push_back(std::move(column));
    for (std::vector<RuntimeValue>& values : answer.values) out.values.push_back(std::move(values));
    return out;
  };
  if (nodes == CallNodes::None) return table();
  column.reserve(answer.order.size());
  if (nodes == CallNodes::Ids) {
    for (const uint64_t i : answer.order) column.push_back(node_value(projection.nodes()[i]));
    return table();
  }
  std::lock_guard lock(kept.nodes_mutex);
  if (kept.nodes.empty()) kept.nodes.resize(projection.node_count());
  if (!scanned.empty()) {
    // The nodes this call read while it built the projection.
    uint64_t added = 0;
    for (auto& [index, record] : scanned) {
      if (!kept.nodes[index].is_null()) continue;
      RuntimeValue value = RuntimeValue::node(NodeValue::from_node_record(std::move(record)));
      added += node_value_bytes(*value.as_node()) + sizeof(RuntimeValue);
      kept.nodes[index] = std::move(value);
    }
    cache.add_weight(kept, added);
  }
  std::vector<uint64_t> missing;
  for (const uint64_t i : answer.order) {
    if (kept.nodes[i].is_null()) missing.push_back(i);
  }
  if (!missing.empty()) {
    uint64_t added = 0;
    const auto keep = [&](uint64_t index, storage::NodeRecord record) {
      RuntimeValue value = RuntimeValue::node(NodeValue::from_node_record(std::move(record)));
      added += node_value_bytes(*value.as_node()) + sizeof(RuntimeValue);
      kept.nodes[index] = std::move(value);
    };
    try {
      if (every_node && missing.size() * kScanShare >= projection.node_count()) {
        // A large share of every node: one scan in id order costs less than as many lookups.
        // It keeps every projected node it meets, wanted now or not.
        for (storage::NodeRecord& record : snapshot.labels().scan(std::nullopt)) {
          const std::optional<uint64_t> index = projection.index_of(record.id);
          if (index && kept.nodes[*index].is_null()) keep(*index, std::move(record));
        }
      } else {
        std::sort(missing.begin(), missing.end(), [&](uint64_t a, uint64_t b) {
          return projection.nodes()[a] < projection.nodes()[b];
        });
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        std::vector<NodeId> ids;
        ids.reserve(missing.size());
        for (const uint64_t index : missing) ids.push_back(projection.nodes()[index]);
        std::vector<std::optional<storage::NodeRecord>> records =
            snapshot.nodes().batch_lookup("", ids);
        for (size_t i = 0; i < records.size(); ++i) {
          if (records[i]) keep(missing[i], std::move(*records[i]));
        }
      }
    } catch (const core::StorageError& e) {
      if (e.kind() == core::StorageError::Kind::Timeout) throw plan::ExecError::timeout();
      throw plan::ExecError(e);
    }
    // Edge ends without a live version.
    for (const uint64_t index : missing) {
      if (!kept.nodes[index].is_null()) continue;
      kept.nodes[index] = node_value(projection.nodes()[index]);
      added += sizeof(NodeValue) + 32 + sizeof(RuntimeValue);
    }
    cache.add_weight(kept, added);
  }
  for (const uint64_t i : answer.order) column.push_back(kept.nodes[i]);
  return table();
}

[[noreturn]] void unknown_algorithm(const std::string& name) {
  throw procedure_error(fmt::format(
      "unknown procedure `algo.{}` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, "
      "algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, "
      "algo.shortest_path, algo.fastRP)",
      name));
}

using AlgorithmOptions = std::variant<std::monostate, PageRankOptions, LouvainOptions,
                                      LabelPropagationOptions, FastRpOptions, ShortestPathOptions>;

bool is_fast_rp(const std::string& name) {
  return name == "fastRP" || name == "fastrp" || name == "fast_rp";
}

// The algorithm's own options (none for the projection-only ones); an unknown name fails here.
AlgorithmOptions parse_algorithm_options(const std::string& name, const Arguments& arguments,
                                         const Params& params) {
  if (name == "wcc" || name == "scc" || name == "degree" || name == "triangle_count" ||
      name == "betweenness") {
    parse_projection_only_options(name, arguments, params);
    return std::monostate{};
  }
  if (name == "label_propagation") return parse_label_propagation_options(arguments, params);
  if (name == "pagerank") return parse_pagerank_options(arguments, params);
  if (name == "shortest_path") return parse_shortest_path_options(arguments, params);
  if (name == "louvain") return parse_louvain_options(arguments, params);
  if (is_fast_rp(name)) return parse_fast_rp_options(arguments, params);
  unknown_algorithm(name);
}

OrderedAnswer run_algorithm(const std::string& name, AlgorithmOptions algorithm,
                            const KeptProjection& kept, ProjectionDirection direction,
                            uint64_t memory_budget) {
  const GraphProjection& projection = kept.projection;
  const graph::InterruptCheck interrupted = query_interrupted;
  if (name == "wcc" || name == "scc") {
    std::optional<std::vector<uint64_t>> components;
    if (name == "wcc") {
      components = graph::wcc(projection, interrupted);
    } else {
      try {
        components = graph::scc(projection, interrupted);
      } catch (const std::logic_error& e) {
        throw plan::ExecError(core::StorageError::invariant(e.what()));
      }
    }
    return numbered_rows(kept, finished(std::move(components)), "component");
  }
  if (name == "label_propagation") {
    const auto& options = std::get<LabelPropagationOptions>(algorithm);
    return numbered_rows(
        kept, finished(graph::label_propagation(projection, options.max_iterations, interrupted)),
        "community");
  }
  if (name == "pagerank") {
    const auto& options = std::get<PageRankOptions>(algorithm);
    return score_rows(
        kept, finished(graph::pagerank(projection,
                                       {options.damping, options.max_iterations, options.tolerance},
                                       interrupted)));
  }
  const std::vector<NodeId>& nodes = projection.nodes();
  if (name == "degree") {
    const graph::Degrees degrees = finished(graph::degree(projection, interrupted));
    std::vector<uint64_t> total(nodes.size());
    for (uint64_t i = 0; i < total.size(); ++i) total[i] = degrees.in[i] + degrees.out[i];
    OrderedAnswer answer{
        {"node_id", "in_degree", "out_degree", "degree"}, by_count_descending(kept, total), {}};
    answer.values.push_back(integers_in(answer.order, degrees.in));
    answer.values.push_back(integers_in(answer.order, degrees.out));
    answer.values.push_back(integers_in(answer.order, total));
    return answer;
  }
  if (name == "triangle_count") {
    const graph::TriangleCounts counts = finished(graph::triangle_count(projection, interrupted));
    OrderedAnswer answer{
        {"node_id", "triangles", "coefficient"}, by_count_descending(kept, counts.triangles), {}};
    answer.values.push_back(integers_in(answer.order, counts.triangles));
    answer.values.push_back(floats_in(answer.order, counts.coefficient));
    return answer;
  }
  if (name == "betweenness") {
    std::vector<double> scores = finished(graph::betweenness(projection, interrupted));
    // Every undirected path is counted from both of its ends.
    if (direction == ProjectionDirection::Undirected) {
      for (double& score : scores) score *= 0.5;
    }
    return score_rows(kept, scores);
  }
  if (name == "shortest_path") {
    const auto& options = std::get<ShortestPathOptions>(algorithm);
    if (options.weighted && projection.has_negative_weight()) {
      throw procedure_error(
          "algo.shortest_path with weighted:true does not support negative edge weights");
    }
    return path_rows(kept, finished(graph::shortest_path(projection, options.source,
                                                         options.weighted, interrupted)));
  }
  if (name == "louvain") {
    const auto& options = std::get<LouvainOptions>(algorithm);
    return numbered_rows(
        kept,
        finished(graph::louvain(projection,
                                {options.max_levels, options.max_iterations, options.tolerance},
                                interrupted)),
        "community");
  }
  if (is_fast_rp(name)) {
    auto& options = std::get<FastRpOptions>(algorithm);
    check_fast_rp_budget(projection, options.dimension, memory_budget);
    return embedding_rows(
        kept, finished(graph::fast_rp(projection,
                                      {std::move(options.iteration_weights), options.dimension,
                                       options.seed, options.normalization_strength},
                                      interrupted)));
  }
  unknown_algorithm(name);
}

}  // namespace

GraphProjection build_projection(const ProjectionOptions& options,
                                 const storage::Snapshot& snapshot, uint64_t memory_budget,
                                 ProjectionWeights weights, ScannedNodes* records) {
  GraphProjection projection;
  select_nodes(options, snapshot, memory_budget, projection, records);
  select_edges(options, snapshot, memory_budget, weights, projection);
  projection.seal();
  return projection;
}

ProjectionWeights weights_used_by(const std::string& name) {
  // Algorithms that read no weight; any other name gets the weights.
  for (const char* unweighted : {"wcc", "scc", "degree", "triangle_count", "label_propagation",
                                 "betweenness", "fastRP", "fastrp", "fast_rp"}) {
    if (name == unweighted) return ProjectionWeights::Skip;
  }
  return ProjectionWeights::Read;
}

ProcedureColumns call_algorithm_procedure(const std::string& name, const Arguments& arguments,
                                          const storage::Snapshot& snapshot, const Params& params,
                                          uint64_t memory_budget, CallNodes nodes) {
  // The call is checked whole before anything is read: a wrong name or option costs no
  // projection.
  AlgorithmOptions algorithm = parse_algorithm_options(name, arguments, params);
  ProjectionShape shape{parse_projection_options(arguments, params), weights_used_by(name),
                        memory_budget};
  // Hop counts read no weight.
  if (const auto* paths = std::get_if<ShortestPathOptions>(&algorithm); paths && !paths->weighted)
    shape.weights = ProjectionWeights::Skip;
  ProjectionCache& cache = ProjectionCache::global();
  std::shared_ptr<const KeptProjection> kept;
  // A call that binds a row to every projected node reads the nodes whole while it selects
  // them, instead of reading them again for the rows.
  const bool every_row_node = nodes == CallNodes::Whole && name != "shortest_path";
  ScannedNodes scanned;
  try {
    kept = cache.get_or_build(snapshot, shape, [&] {
      return build_projection(shape.options, snapshot, memory_budget, shape.weights,
                              every_row_node ? &scanned : nullptr);
    });
  } catch (const core::StorageError& e) {
    if (e.kind() == core::StorageError::Kind::Timeout) throw plan::ExecError::timeout();
    throw plan::ExecError(e);
  }
  OrderedAnswer answer =
      run_algorithm(name, std::move(algorithm), *kept, shape.options.direction, memory_budget);
  return with_nodes(std::move(answer), snapshot, *kept, cache, nodes, !shape.options.labels,
                    std::move(scanned));
}

}  // namespace zelkra::query::exec::procedures
