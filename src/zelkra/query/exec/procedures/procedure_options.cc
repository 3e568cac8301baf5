/*
 * Turns the argument expressions of a procedure call into checked option structs. A parser
 * evaluates its argument, moves the map into a ProcedureOptions, whose constructor refuses unknown
 * keys, and reads typed values through getters that return nothing for an absent key, so that the
 * default of the struct stays. The projection keys of an algorithm call are read in a separate
 * pass by parse_projection_options. That pass lets a wrong argument count or a non-map go by, so
 * the procedure's own parser has to run as well to refuse them.
 */
#include "zelkra/query/exec/procedures/procedure_options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "zelkra/core/errors/core_error.h"
#include "zelkra/query/exec/procedures/procedure_results.h"

namespace zelkra::query::exec::procedures {
namespace {

using Map = RuntimeValue::Map;

// Only ASCII letters change, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters are left alone.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Serves the projection pass, which works on a plain map without a ProcedureOptions. The pointer
// is valid as long as the map is.
const RuntimeValue* option(const Map& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// The options of an `algo.` procedure that takes at most one map: none without argument.
// Accepts `own` keys and the projection keys.
std::optional<ProcedureOptions> optional_algo_map(const Arguments& arguments, const Params& params,
                                                  std::string_view procedure,
                                                  std::string_view example,
                                                  const std::vector<std::string_view>& own) {
  // No argument gives std::nullopt, and the callers then return their defaults. An empty map is
  // different: it gives an options object in which no key is found.
  if (arguments.empty()) return std::nullopt;
  if (arguments.size() > 1) {
    throw procedure_error(fmt::format("{} takes at most one (map) argument", procedure));
  }
  RuntimeValue value = evaluate_procedure_argument(arguments.front(), params);
  // `value` is a local, non-const copy of the argument, so the map can be moved out of it below
  // instead of being copied.
  Map* map = std::get_if<Map>(&value.data());
  if (map == nullptr) {
    throw procedure_error(std::string(procedure) + " expects a single map argument, e.g. " +
                          std::string(example));
  }
  // The procedure's own keys come first, which is also the order in which the refusal message
  // lists them.
  std::vector<std::string_view> allowed = own;
  allowed.insert(allowed.end(), kProjectionKeys.begin(), kProjectionKeys.end());
  return ProcedureOptions(std::move(*map), procedure, allowed);
}

// A refused number as the message shows it: NaN without the sign bit's noise, shortest digits.
std::string refused_number(double value) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{}", value);
}

// A damping factor outside [0, 1) makes the scores diverge, turn negative or stop summing to 1.
constexpr NumberRange kDampingRange{0.0, true, 1.0, false};
// A negative tolerance means the same as 0 (never converge early); NaN would too, silently.
constexpr NumberRange kToleranceRange{0.0, true, std::numeric_limits<double>::infinity(), false};

// The iteration cap and convergence tolerance of PageRank and Louvain, each kept when absent.
void read_convergence(const ProcedureOptions& options, uint64_t& max_iterations,
                      double& tolerance) {
  // On entry the two references hold the caller's defaults. A value out of range throws rather
  // than being clamped.
  max_iterations = options.count("max_iterations", kMaxIterationCount).value_or(max_iterations);
  tolerance = options.number("tolerance", kToleranceRange).value_or(tolerance);
}

// options.fail throws, so the code after each check can use the pointer or value just tested.
// Integers and floating-point numbers may be mixed in one list.
std::vector<float> fast_rp_weights(const RuntimeValue& value, const ProcedureOptions& options) {
  const RuntimeValue::List* list = value.get_if<RuntimeValue::List>();
  if (list == nullptr) options.fail("iteration_weights", "must be a list of numbers");
  std::vector<float> weights;
  for (const RuntimeValue& item : *list) {
    double weight = 0;
    if (const int64_t* i = item.get_if<int64_t>()) {
      weight = static_cast<double>(*i);
    } else if (const double* d = item.get_if<double>()) {
      weight = *d;
    } else {
      options.fail("iteration_weights", "must be a list of numbers");
    }
    if (!std::isfinite(weight)) {
      options.fail("iteration_weights",
                   fmt::format("must hold finite numbers, got {}", refused_number(weight)));
    }
    weights.push_back(static_cast<float>(weight));
  }
  // Checked after the loop, so a bad element is reported before a wrong length.
  if (weights.empty()) options.fail("iteration_weights", "must be non-empty");
  // One weight more than the iteration limit is allowed, in line with the `iterations` option,
  // where n iterations build n + 1 weights.
  if (weights.size() > kMaxFastRpIterations + 1) {
    options.fail("iteration_weights",
                 fmt::format("must hold at most {} weights", kMaxFastRpIterations + 1));
  }
  return weights;
}

// Keeps two cases apart that string_list_from_value alone would merge: an absent key returns
// std::nullopt, while a key with an empty list, a non-list or a non-string item throws.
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

// Infinity and NaN are refused first, whatever the bounds, so an infinite bound means no limit on
// that side and does not admit infinity itself. For the range [0, 1), 0 and 0.99 pass while 1
// fails.
bool NumberRange::accepts(double value) const {
  if (!std::isfinite(value)) return false;
  if (low_closed ? value < low : value <= low) return false;
  return high_closed ? value <= high : value < high;
}

// Completes the phrase "must be ..." in the error of ProcedureOptions::number. With two finite
// bounds it writes an interval, with a square bracket for a closed end and a round one for an open
// end. With one finite bound it writes a comparison such as "finite and >= 0".
std::string NumberRange::text() const {
  const bool bounded_low = std::isfinite(low);
  const bool bounded_high = std::isfinite(high);
  if (bounded_low && bounded_high) {
    return fmt::format("in {}{}, {}{}", low_closed ? '[' : '(', low, high, high_closed ? ']' : ')');
  }
  if (bounded_low) return fmt::format("finite and {} {}", low_closed ? ">=" : ">", low);
  if (bounded_high) return fmt::format("finite and {} {}", high_closed ? "<=" : "<", high);
  return "finite";
}

// The algorithm parsers add these keys to their own, and parse_projection_only_options allows
// nothing else. A key added here is accepted at once, but has no effect until
// parse_projection_options reads it.
const std::vector<std::string_view> kProjectionKeys{"labels", "edge_types", "direction"};

ProcedureOptions::ProcedureOptions(Map map, std::string_view procedure,
                                   const std::vector<std::string_view>& allowed)
    : map_(std::move(map)), procedure_(procedure) {
  // Walks the member, because the parameter has already been moved from. Keys match exactly, so
  // `Damping` is refused where `damping` is allowed, and the first unknown key in map order is the
  // one reported.
  for (const auto& [key, item] : map_) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      throw procedure_error(
          fmt::format("{} does not recognise the option `{}`; allowed options: {}", procedure_, key,
                      fmt::join(allowed, ", ")));
    }
  }
}

// A key whose value is null is found, not absent. The typed getters therefore refuse `{damping:
// null}` instead of falling back to the default.
const RuntimeValue* ProcedureOptions::find(std::string_view key) const {
  const auto it = map_.find(std::string(key));
  return it == map_.end() ? nullptr : &it->second;
}

// Integers are accepted and converted to double before the range check, so `1` and `1.0` are
// treated alike.
std::optional<double> ProcedureOptions::number(std::string_view key,
                                               const NumberRange& range) const {
  const RuntimeValue* value = find(key);
  if (value == nullptr) return std::nullopt;
  double out = 0;
  if (const int64_t* i = value->get_if<int64_t>()) {
    out = static_cast<double>(*i);
  } else if (const double* d = value->get_if<double>()) {
    out = *d;
  } else {
    fail(key, "must be a number");
  }
  if (!range.accepts(out)) {
    fail(key, fmt::format("must be {}, got {}", range.text(), refused_number(out)));
  }
  return out;
}

// Only an integer value counts: 3.0 is refused, not rounded. The cap itself is still allowed.
std::optional<uint64_t> ProcedureOptions::count(std::string_view key, uint64_t cap) const {
  const RuntimeValue* value = find(key);
  if (value == nullptr) return std::nullopt;
  const int64_t* i = value->get_if<int64_t>();
  // The sign has to be tested before the cast, since -1 as uint64_t would be the largest possible
  // count.
  if (i == nullptr || *i < 0) fail(key, "must be a non-negative integer");
  if (static_cast<uint64_t>(*i) > cap) fail(key, fmt::format("must be at most {}", cap));
  return static_cast<uint64_t>(*i);
}

// Nothing is coerced: 0, 1 and "true" are refused.
std::optional<bool> ProcedureOptions::boolean(std::string_view key) const {
  const RuntimeValue* value = find(key);
  if (value == nullptr) return std::nullopt;
  const bool* b = value->get_if<bool>();
  if (b == nullptr) fail(key, "must be a boolean");
  return *b;
}

// Must throw on every path, because the getters dereference the checked pointer right after
// calling it. The procedure name, the key in backquotes and the reason make up the message.
void ProcedureOptions::fail(std::string_view key, std::string_view what) const {
  throw procedure_error(fmt::format("{} `{}` {}", procedure_, key, what));
}

// For procedures that cannot run without options: unlike optional_algo_map, it refuses a call
// without an argument and does not add the projection keys.
ProcedureOptions parse_procedure_map_argument(const Arguments& arguments, const Params& params,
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
  return ProcedureOptions(std::move(*map), procedure, allowed);
}

// Each option starts from the default in PageRankOptions, and value_or puts that default back when
// the key is absent, so `{damping: 0.9}` changes the damping alone.
PageRankOptions parse_pagerank_options(const Arguments& arguments, const Params& params) {
  PageRankOptions out;
  const std::optional<ProcedureOptions> options =
      optional_algo_map(arguments, params, "algo.pagerank", "{damping: 0.9}",
                        {"damping", "max_iterations", "tolerance"});
  if (!options) return out;
  out.damping = options->number("damping", kDampingRange).value_or(out.damping);
  read_convergence(*options, out.max_iterations, out.tolerance);
  return out;
}

LouvainOptions parse_louvain_options(const Arguments& arguments, const Params& params) {
  LouvainOptions out;
  const std::optional<ProcedureOptions> options =
      optional_algo_map(arguments, params, "algo.louvain", "{max_levels: 5}",
                        {"max_levels", "max_iterations", "tolerance"});
  if (!options) return out;
  // The number of levels and the iterations read below share the same upper limit.
  out.max_levels = options->count("max_levels", kMaxIterationCount).value_or(out.max_levels);
  read_convergence(*options, out.max_iterations, out.tolerance);
  return out;
}

// `tolerance` is not among the allowed keys here, so passing it is refused as an unknown option
// rather than ignored.
LabelPropagationOptions parse_label_propagation_options(const Arguments& arguments,
                                                        const Params& params) {
  LabelPropagationOptions out;
  const std::optional<ProcedureOptions> options = optional_algo_map(
      arguments, params, "algo.label_propagation", "{max_iterations: 20}", {"max_iterations"});
  if (!options) return out;
  out.max_iterations =
      options->count("max_iterations", kMaxIterationCount).value_or(out.max_iterations);
  return out;
}

// The order matters: `iterations` first builds a list of weights, then an explicit
// `iteration_weights` replaces it. Given both, the explicit list wins, but `iterations` must still
// be a valid count.
FastRpOptions parse_fast_rp_options(const Arguments& arguments, const Params& params) {
  FastRpOptions out;
  const std::optional<ProcedureOptions> options = optional_algo_map(
      arguments, params, "algo.fastRP", "{dimension: 256}",
      {"dimension", "normalization_strength", "seed", "iterations", "iteration_weights"});
  if (!options) return out;
  out.dimension = options->count("dimension").value_or(out.dimension);
  if (const std::optional<double> strength = options->number("normalization_strength")) {
    out.normalization_strength = static_cast<float>(*strength);
  }
  out.seed = options->count("seed").value_or(out.seed);
  if (const std::optional<uint64_t> iterations =
          options->count("iterations", kMaxFastRpIterations)) {
    // For `iterations: 3` the weights become 0, 1, 1, 1, and for 0 the list is a single 0. It has
    // at least one entry, which front() below needs.
    out.iteration_weights.assign(*iterations + 1, 1.0f);
    out.iteration_weights.front() = 0.0f;
  }
  if (const RuntimeValue* weights = options->find("iteration_weights")) {
    out.iteration_weights = fast_rp_weights(*weights, *options);
  }
  // count() accepts 0, so the lower limit needs its own test. Both limits are checked on the final
  // value, whether it came from the call or from the default.
  if (out.dimension == 0) options->fail("dimension", "must be >= 1");
  if (out.dimension > kMaxFastRpDimension) {
    options->fail("dimension", fmt::format("must be at most {}", kMaxFastRpDimension));
  }
  return out;
}

// Does not go through optional_algo_map because the argument is mandatory here: without a `source`
// there is nothing to start from, and the messages show how to pass one.
ShortestPathOptions parse_shortest_path_options(const Arguments& arguments, const Params& params) {
  if (arguments.size() != 1) {
    throw procedure_error(
        "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}");
  }
  RuntimeValue value = evaluate_procedure_argument(arguments.front(), params);
  Map* map = std::get_if<Map>(&value.data());
  if (map == nullptr) {
    throw procedure_error(
        "algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}");
  }
  // `source` and `weighted` are read below; the projection keys are only let through, for
  // parse_projection_options to read.
  std::vector<std::string_view> allowed{"source", "weighted"};
  allowed.insert(allowed.end(), kProjectionKeys.begin(), kProjectionKeys.end());
  const ProcedureOptions options(std::move(*map), "algo.shortest_path", allowed);
  ShortestPathOptions out;
  const RuntimeValue* source = options.find("source");
  if (source == nullptr) {
    throw procedure_error("algo.shortest_path requires a `source` (node-id string or node)");
  }
  // A string must parse as a node id, and a parse failure is turned into a procedure error that
  // quotes the text. A node value gives its id directly. Whether the graph holds such a node is
  // not checked here.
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
  out.weighted = options.boolean("weighted").value_or(out.weighted);
  return out;
}

// Returns nothing because it only validates: a call with no argument passes, and one with a map
// passes if its keys are projection keys. Their values are checked later by
// parse_projection_options.
void parse_projection_only_options(std::string_view short_name, const Arguments& arguments,
                                   const Params& params) {
  if (arguments.empty()) return;
  if (arguments.size() > 1) {
    throw procedure_error(fmt::format("algo.{} takes at most one (map) argument", short_name));
  }
  RuntimeValue value = evaluate_procedure_argument(arguments.front(), params);
  Map* map = std::get_if<Map>(&value.data());
  if (map == nullptr) {
    // The doubled braces are how fmt writes a literal brace, so the user sees {labels:
    // ['Person']}.
    throw procedure_error(fmt::format(
        "algo.{} accepts only a projection map argument, e.g. {{labels: ['Person']}}", short_name));
  }
  // Refuses a key other than the projection keys, which parse_projection_options reads.
  const ProcedureOptions options(std::move(*map), fmt::format("algo.{}", short_name),
                                 kProjectionKeys);
}

// Evaluates the argument expression anew instead of sharing the map with the procedure's own
// parser. Keys other than the three projection keys are passed over, since that parser has to
// judge them.
ProjectionOptions parse_projection_options(const Arguments& arguments, const Params& params) {
  ProjectionOptions out;
  // No argument, more than one, or a value that is not a map gives the default projection, not an
  // error.
  if (arguments.size() != 1) return out;
  const RuntimeValue value = evaluate_procedure_argument(arguments.front(), params);
  const Map* map = value.get_if<Map>();
  if (map == nullptr) return out;
  out.labels = projection_list(*map, "labels");
  out.edge_types = projection_list(*map, "edge_types");
  if (const RuntimeValue* direction = option(*map, "direction")) {
    const std::string* text = direction->get_if<std::string>();
    // A value that is not a string ends up matching none of the names below, so it gets the same
    // error as an unknown direction. Matching ignores ASCII case, so 'Reverse' works.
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

// All or nothing: one item that is not a string voids the whole list, and an empty list gives
// std::nullopt as well. The caller supplies the message, since the cause is not passed on.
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

// An absent `metric` means cosine, while one that is present but not a string is an error. Names
// are compared in lower case and have synonyms, so "L2" and "euclidean" choose the same metric; an
// unknown name is shown lowercased in the message.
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
