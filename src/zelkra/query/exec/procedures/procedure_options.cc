#include "zelkra/query/exec/procedures/procedure_options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "zelkra/core/errors/core_error.h"
#include "zelkra/query/exec/procedures/procedure_results.h"

namespace zelkra::query::exec::procedures {
namespace {

using Map = RuntimeValue::Map;

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

const RuntimeValue* option(const Map& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// The option map of an `algo.` procedure that takes at most one map: none without argument.
std::optional<Map> optional_algo_map(const Arguments& arguments, const Params& params,
                                     std::string_view procedure, std::string_view example) {
  if (arguments.empty()) return std::nullopt;
  if (arguments.size() > 1) {
    throw procedure_error(fmt::format("{} takes at most one (map) argument", procedure));
  }
  RuntimeValue value = evaluate_procedure_argument(arguments.front(), params);
  const Map* map = value.get_if<Map>();
  if (map == nullptr) {
    throw procedure_error(std::string(procedure) + " expects a single map argument, e.g. " +
                          std::string(example));
  }
  return *map;
}

// The readers of one key: absent keeps the caller's default.
class OptionReader {
 public:
  OptionReader(const Map& map, std::string_view procedure) : map_(map), procedure_(procedure) {}

  void number(std::string_view key, double& out) const {
    const RuntimeValue* value = option(map_, key);
    if (value == nullptr) return;
    if (const int64_t* i = value->get_if<int64_t>()) {
      out = static_cast<double>(*i);
    } else if (const double* d = value->get_if<double>()) {
      out = *d;
    } else {
      fail(key, "must be a number");
    }
  }

  // A non-negative Integer; above `cap` it is refused.
  bool count(std::string_view key, uint64_t& out, uint64_t cap) const {
    const RuntimeValue* value = option(map_, key);
    if (value == nullptr) return false;
    const int64_t* i = value->get_if<int64_t>();
    if (i == nullptr || *i < 0) fail(key, "must be a non-negative integer");
    if (static_cast<uint64_t>(*i) > cap) fail(key, fmt::format("must be at most {}", cap));
    out = static_cast<uint64_t>(*i);
    return true;
  }

  void boolean(std::string_view key, bool& out) const {
    const RuntimeValue* value = option(map_, key);
    if (value == nullptr) return;
    const bool* b = value->get_if<bool>();
    if (b == nullptr) fail(key, "must be a boolean");
    out = *b;
  }

  [[noreturn]] void fail(std::string_view key, std::string_view what) const {
    throw procedure_error(fmt::format("{} `{}` {}", procedure_, key, what));
  }

 private:
  const Map& map_;
  std::string_view procedure_;
};

constexpr uint64_t kNoCap = UINT64_MAX;

std::vector<float> fast_rp_weights(const RuntimeValue& value, const OptionReader& reader) {
  const RuntimeValue::List* list = value.get_if<RuntimeValue::List>();
  if (list == nullptr) reader.fail("iteration_weights", "must be a list of numbers");
  std::vector<float> weights;
  for (const RuntimeValue& item : *list) {
    if (const int64_t* i = item.get_if<int64_t>()) {
      weights.push_back(static_cast<float>(*i));
    } else if (const double* d = item.get_if<double>()) {
      weights.push_back(static_cast<float>(*d));
    } else {
      reader.fail("iteration_weights", "must be a list of numbers");
    }
  }
  if (weights.empty()) reader.fail("iteration_weights", "must be non-empty");
  if (weights.size() > kMaxFastRpIterations + 1) {
    reader.fail("iteration_weights",
                fmt::format("must hold at most {} weights", kMaxFastRpIterations + 1));
  }
  return weights;
}

std::optional<std::vector<std::string>> projection_list(const Map& map, std::string_view key) {
  const RuntimeValue* value = option(map, key);
  if (value == nullptr) return std::nullopt;
  std::optional<std::vector<std::string>> names = string_list_from_value(*value);
  if (!names) {
    throw procedure_error(
        fmt::format("algo projection `{}` must be a non-empty list of strings", key));
  }
  return names;
}

}  // namespace

Map parse_procedure_map_argument(const Arguments& arguments, const Params& params,
                                 std::string_view procedure,
                                 const std::vector<std::string_view>& allowed) {
  if (arguments.size() != 1) {
    throw procedure_error(fmt::format("{} requires one map argument", procedure));
  }
  RuntimeValue value = evaluate_procedure_argument(arguments.front(), params);
  Map* map = std::get_if<Map>(&value.data());
  if (map == nullptr) {
    throw procedure_error(fmt::format("{} expects a single map argument", procedure));
  }
  for (const auto& [key, item] : *map) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      throw procedure_error(
          fmt::format("{} does not recognise the option `{}`; allowed options: {}", procedure, key,
                      fmt::join(allowed, ", ")));
    }
  }
  return std::move(*map);
}

PageRankOptions parse_pagerank_options(const Arguments& arguments, const Params& params) {
  PageRankOptions out;
  const std::optional<Map> map =
      optional_algo_map(arguments, params, "algo.pagerank", "{damping: 0.9}");
  if (!map) return out;
  const OptionReader reader(*map, "algo.pagerank");
  reader.number("damping", out.damping);
  reader.count("max_iterations", out.max_iterations, kMaxIterationCount);
  reader.number("tolerance", out.tolerance);
  return out;
}

LouvainOptions parse_louvain_options(const Arguments& arguments, const Params& params) {
  LouvainOptions out;
  const std::optional<Map> map =
      optional_algo_map(arguments, params, "algo.louvain", "{max_levels: 5}");
  if (!map) return out;
  const OptionReader reader(*map, "algo.louvain");
  reader.count("max_levels", out.max_levels, kMaxIterationCount);
  reader.count("max_iterations", out.max_iterations, kMaxIterationCount);
  reader.number("tolerance", out.tolerance);
  return out;
}

LabelPropagationOptions parse_label_propagation_options(const Arguments& arguments,
                                                        const Params& params) {
  LabelPropagationOptions out;
  const std::optional<Map> map =
      optional_algo_map(arguments, params, "algo.label_propagation", "{max_iterations: 20}");
  if (!map) return out;
  const OptionReader reader(*map, "algo.label_propagation");
  reader.count("max_iterations", out.max_iterations, kMaxIterationCount);
  return out;
}

FastRpOptions parse_fast_rp_options(const Arguments& arguments, const Params& params) {
  FastRpOptions out;
  const std::optional<Map> map =
      optional_algo_map(arguments, params, "algo.fastRP", "{dimension: 256}");
  if (!map) return out;
  const OptionReader reader(*map, "algo.fastRP");
  reader.count("dimension", out.dimension, kNoCap);
  double strength = out.normalization_strength;
  reader.number("normalization_strength", strength);
  out.normalization_strength = static_cast<float>(strength);
  reader.count("seed", out.seed, kNoCap);
  uint64_t iterations = 0;
  if (reader.count("iterations", iterations, kMaxFastRpIterations)) {
    out.iteration_weights.assign(iterations + 1, 1.0f);
    out.iteration_weights.front() = 0.0f;
  }
  if (const RuntimeValue* weights = option(*map, "iteration_weights")) {
    out.iteration_weights = fast_rp_weights(*weights, reader);
  }
  if (out.dimension == 0) reader.fail("dimension", "must be >= 1");
  if (out.dimension > kMaxFastRpDimension) {
    reader.fail("dimension", fmt::format("must be at most {}", kMaxFastRpDimension));
  }
  return out;
}

ShortestPathOptions parse_shortest_path_options(const Arguments& arguments, const Params& params) {
  if (arguments.size() != 1) {
    throw procedure_error(
        "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}");
  }
  const RuntimeValue value = evaluate_procedure_argument(arguments.front(), params);
  const Map* map = value.get_if<Map>();
  if (map == nullptr) {
    throw procedure_error(
        "algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}");
  }
  ShortestPathOptions out;
  const RuntimeValue* source = option(*map, "source");
  if (source == nullptr) {
    throw procedure_error("algo.shortest_path requires a `source` (node-id string or node)");
  }
  if (const std::string* text = source->get_if<std::string>()) {
    try {
      out.source = core::NodeId::parse_str(*text);
    } catch (const core::CoreError&) {
      throw procedure_error(
          fmt::format("algo.shortest_path `source` is not a valid node id: {}", *text));
    }
  } else if (const NodeValue* node = source->as_node()) {
    out.source = node->id;
  } else {
    throw procedure_error("algo.shortest_path `source` must be a node-id string or a node");
  }
  OptionReader(*map, "algo.shortest_path").boolean("weighted", out.weighted);
  return out;
}

void parse_projection_only_options(std::string_view short_name, const Arguments& arguments,
                                   const Params& params) {
  if (arguments.empty()) return;
  if (arguments.size() > 1) {
    throw procedure_error(fmt::format("algo.{} takes at most one (map) argument", short_name));
  }
  const RuntimeValue value = evaluate_procedure_argument(arguments.front(), params);
  const Map* map = value.get_if<Map>();
  if (map == nullptr) {
    throw procedure_error(fmt::format(
        "algo.{} accepts only a projection map argument, e.g. {{labels: ['Person']}}", short_name));
  }
  for (const auto& [key, item] : *map) {
    if (key != "labels" && key != "edge_types" && key != "direction") {
      throw procedure_error(fmt::format(
          "algo.{} accepts only projection options (labels, edge_types, direction); unknown "
          "option `{}`",
          short_name, key));
    }
  }
}

ProjectionOptions parse_projection_options(const Arguments& arguments, const Params& params) {
  ProjectionOptions out;
  if (arguments.size() != 1) return out;
  const RuntimeValue value = evaluate_procedure_argument(arguments.front(), params);
  const Map* map = value.get_if<Map>();
  if (map == nullptr) return out;
  out.labels = projection_list(*map, "labels");
  out.edge_types = projection_list(*map, "edge_types");
  if (const RuntimeValue* direction = option(*map, "direction")) {
    const std::string* text = direction->get_if<std::string>();
    const std::string lower = text == nullptr ? std::string() : ascii_lower(*text);
    if (lower == "natural") {
      out.direction = ProjectionDirection::Natural;
    } else if (lower == "reverse") {
      out.direction = ProjectionDirection::Reverse;
    } else if (lower == "undirected") {
      out.direction = ProjectionDirection::Undirected;
    } else {
      throw procedure_error(
          "algo projection `direction` must be 'natural', 'reverse', or 'undirected'");
    }
  }
  return out;
}

std::optional<std::vector<std::string>> string_list_from_value(const RuntimeValue& value) {
  const RuntimeValue::List* list = value.get_if<RuntimeValue::List>();
  if (list == nullptr || list->empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const RuntimeValue& item : *list) {
    const std::string* text = item.get_if<std::string>();
    if (text == nullptr) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

parser::VectorMetric parse_vector_metric(const RuntimeValue* value) {
  if (value == nullptr) return parser::VectorMetric::Cosine;
  const std::string* text = value->get_if<std::string>();
  if (text == nullptr) throw procedure_error("`metric` must be a string");
  const std::string lower = ascii_lower(*text);
  if (lower == "cosine") return parser::VectorMetric::Cosine;
  if (lower == "dot" || lower == "dot_product") return parser::VectorMetric::Dot;
  if (lower == "euclidean" || lower == "l2") return parser::VectorMetric::Euclidean;
  throw procedure_error(fmt::format("unknown metric `{}` (cosine|dot|euclidean)", lower));
}

}  // namespace zelkra::query::exec::procedures
