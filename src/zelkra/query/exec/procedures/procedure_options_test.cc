/*
 * Checks how the option maps of procedure calls are read: which values they accept, what an absent
 * key falls back to, and the wording of a refusal. Option text is parsed into argument
 * expressions, which go with the query parameters to the parser under test. Accepted input is
 * mostly compared as a whole option record, so a field that should have kept its default is
 * checked too. Refused input sits in one table that pairs a call with its expected message, and so
 * also fixes which check wins when several would fail. The tests share no state and can run in any
 * order.
 */
#include "zelkra/query/exec/procedures/procedure_options.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/query/testing/optimize_test_expressions.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec::procedures {
namespace {

using optimize::testing::parse_expr;

// One text becomes one argument, so the length of the list is the argument count under test: `{}`
// is a call without arguments, while `{"{}"}` is a call with one empty map. The texts keep their
// order.
Arguments option_args(std::initializer_list<const char*> texts) {
  Arguments out;
  for (const char* text : texts) out.push_back(parse_expr(text));
  return out;
}

// Returns the message unchanged: a refused option is expected with no prefix or source position,
// unlike the evaluation failure in the last test, which carries both.
std::string option_error(const std::string& message) { return message; }

// The same id is written out literally in the refusal table, where a valid `source` is needed for
// the parser to get as far as `weighted`.
constexpr const char* kUuid = "00000000-0000-0000-0000-00000000002a";

TEST(ProcedureOptions, DefaultsWithoutArgumentOrWithProjectionKeysOnly) {
  // No argument, an empty map and a map of projection keys alone all keep every default.
  for (const Arguments& a : {option_args({}), option_args({"{}"}),
                             option_args({"{labels: ['A'], direction: 'reverse'}"})}) {
    // The expected numbers are written out instead of using a default-constructed record, so
    // changing a default in the header fails here and has to be a deliberate step.
    EXPECT_EQ(parse_pagerank_options(a, {}), (PageRankOptions{0.85, 100, 1e-6}));
    EXPECT_EQ(parse_louvain_options(a, {}), (LouvainOptions{10, 10, 0.0001}));
    EXPECT_EQ(parse_label_propagation_options(a, {}), (LabelPropagationOptions{10}));
    // The default weights have the shape that an `iterations` count builds: a leading 0.0, then
    // one 1.0 per iteration, here three.
    EXPECT_EQ(parse_fast_rp_options(a, {}),
              (FastRpOptions{{0.0f, 1.0f, 1.0f, 1.0f}, 256, 42, 0.0f}));
  }
  for (const Arguments& a : {option_args({}), option_args({"{}"}), option_args({"5"})}) {
    // A call without a single map keeps the projection defaults; its own parser reports it.
    EXPECT_EQ(parse_projection_options(a, {}), (ProjectionOptions{}));
  }
  // The loop above compares against a default-constructed record and would pass with any default
  // direction, so the direction itself is pinned here.
  EXPECT_EQ((ProjectionOptions{}.direction), ProjectionDirection::Natural);
  // The function returns nothing, so accepting the arguments shows only as the absence of an
  // exception.
  EXPECT_NO_THROW(parse_projection_only_options("wcc", option_args({}), {}));
  EXPECT_NO_THROW(parse_projection_only_options("wcc", option_args({"{labels: ['A']}"}), {}));
  // A null pointer means the key is absent and gives cosine. A present null value is a different
  // case, refused in the table below.
  EXPECT_EQ(parse_vector_metric(nullptr), parser::VectorMetric::Cosine);
  // `source` has no default, so this parser cannot join the loops above. The id arrives as a
  // string parameter, and `weighted` is left out to show that it falls back to false.
  const ShortestPathOptions path = parse_shortest_path_options(
      option_args({"{source: $s}"}), {{"s", RuntimeValue::string(kUuid)}});
  EXPECT_EQ(path.source, core::NodeId::parse_str(kUuid));
  EXPECT_FALSE(path.weighted);
}

TEST(ProcedureOptions, ValuesAreTakenByTheirKind) {
  // `n` has to be an Integer: it feeds `max_iterations`, a count, and a count refuses a Float even
  // when it is whole, such as 5.0.
  const Params params{{"n", RuntimeValue::integer(7)}};
  // An Integer where a number is expected is taken as a double; parameters are evaluated.
  EXPECT_EQ(parse_pagerank_options(option_args({"{damping: 0, max_iterations: $n, tolerance: 0}"}),
                                   params),
            (PageRankOptions{0.0, 7, 0.0}));
  // 0.999 lies just under the open end of [0, 1), and 1e300 passes because a tolerance only has to
  // be finite and not negative. `max_iterations` is not given and keeps 100, so a partly filled
  // map changes only the keys it holds.
  EXPECT_EQ(parse_pagerank_options(option_args({"{damping: 0.999, tolerance: 1e300}"}), {}),
            (PageRankOptions{0.999, 100, 1e300}));
  // Both ends of a count are accepted: 0, and the cap kMaxIterationCount itself. One more,
  // 1000001, is refused in the table below.
  EXPECT_EQ(parse_louvain_options(option_args({"{max_levels: 0, max_iterations: 1000000}"}), {}),
            (LouvainOptions{0, 1000000, 0.0001}));
  struct WeightsCase {
    const char* map;
    std::vector<float> weights;
  };
  // `iterations: n` builds n + 1 weights, 0.0 followed by n ones: 2 gives {0, 1, 1} and 0 gives
  // {0}. When `iteration_weights` is given too it wins outright, even at a different length, so
  // [0.5] stays a single weight despite `iterations: 2`. Integers in the list become floats. All
  // values used are exact in binary, which makes comparing with == sound.
  const WeightsCase weights[] = {
      {"{iterations: 2}", {0.0f, 1.0f, 1.0f}},
      {"{iterations: 0}", {0.0f}},
      {"{iterations: 2, iteration_weights: [0.5]}", {0.5f}},
      {"{iteration_weights: [1, 0.25, 2]}", {1.0f, 0.25f, 2.0f}},
  };
  for (const WeightsCase& c : weights) {
    EXPECT_EQ(parse_fast_rp_options(option_args({c.map}), {}).iteration_weights, c.weights)
        << c.map;
  }
  // 4096 is kMaxFastRpDimension, so the cap is inclusive. Seed 0 is a real value and must not be
  // mistaken for an absent key, which would give 42.
  EXPECT_EQ(parse_fast_rp_options(
                option_args({"{dimension: 4096, seed: 0, normalization_strength: 1}"}), {}),
            (FastRpOptions{{0.0f, 1.0f, 1.0f, 1.0f}, 4096, 0, 1.0f}));
  // The node carries nothing but its id, which is all that `source` needs. It must yield the same
  // id as the UUID text in the previous test.
  const ShortestPathOptions path = parse_shortest_path_options(
      option_args({"{source: $s, weighted: true}"}),
      {{"s", RuntimeValue::node(NodeValue{core::NodeId::parse_str(kUuid), {}, {}})}});
  EXPECT_EQ(path.source, core::NodeId::parse_str(kUuid));
  EXPECT_TRUE(path.weighted);
  // Lists keep their order and their repeats, so 'B', 'A', 'B' stays three entries. The direction
  // is matched without regard to case.
  EXPECT_EQ(
      parse_projection_options(
          option_args({"{labels: ['B', 'A', 'B'], edge_types: ['T'], direction: 'UnDirected'}"}),
          {}),
      (ProjectionOptions{std::vector<std::string>{"B", "A", "B"}, std::vector<std::string>{"T"},
                         ProjectionDirection::Undirected}));
  EXPECT_EQ(parse_projection_options(option_args({"{direction: 'REVERSE'}"}), {}).direction,
            ProjectionDirection::Reverse);
  const std::pair<const char*, parser::VectorMetric> metrics[] = {
      {"cosine", parser::VectorMetric::Cosine},   {"DOT", parser::VectorMetric::Dot},
      {"dot_product", parser::VectorMetric::Dot}, {"Euclidean", parser::VectorMetric::Euclidean},
      {"L2", parser::VectorMetric::Euclidean},
  };
  for (const auto& [text, metric] : metrics) {
    // The parser takes a pointer, so the value needs a named object that outlives the call.
    const RuntimeValue value = RuntimeValue::string(text);
    EXPECT_EQ(parse_vector_metric(&value), metric) << text;
  }
  // `property` is allowed but not given: the allowed list limits the keys, it does not require
  // them.
  const ProcedureOptions options = parse_procedure_map_argument(
      option_args({"{label: 'A', k: 3}"}), {}, "search.vector", {"label", "property", "k"});
  // The map holds the two keys that were given, not the three allowed ones. An allowed key that is
  // absent reads as nullopt and raises no refusal.
  EXPECT_EQ(options.map().size(), 2u);
  EXPECT_EQ(options.count("k"), 3u);
  EXPECT_EQ(options.count("property"), std::nullopt);
}

// The rows pin the order of the checks: argument count, then argument kind, then unknown keys,
// then the values. That is why `{weigthed: true}` is reported for its key and not for the missing
// `source`. Reordering the checks in a parser changes which message a call with several faults
// gets.
TEST(ProcedureOptions, EveryRefusalNamesTheProcedureAndTheOption) {
  using Run = std::function<void(const Arguments&)>;
  // The wrappers give parsers with different result types one signature. The results are dropped
  // because only the exception matters, and the parameters are empty, so a row must spell out its
  // values in its own text.
  const Run pagerank = [](const Arguments& a) { parse_pagerank_options(a, {}); };
  const Run louvain = [](const Arguments& a) { parse_louvain_options(a, {}); };
  const Run propagation = [](const Arguments& a) { parse_label_propagation_options(a, {}); };
  const Run fast_rp = [](const Arguments& a) { parse_fast_rp_options(a, {}); };
  const Run path = [](const Arguments& a) { parse_shortest_path_options(a, {}); };
  const Run projection = [](const Arguments& a) { parse_projection_options(a, {}); };
  // Takes the short name without "algo."; the expected messages have the prefix. The name is
  // captured by value because the returned function outlives this call.
  const auto only = [](const char* name) {
    return Run([name](const Arguments& a) { parse_projection_only_options(name, a, {}); });
  };
  // The order of this list is the order in which the refusal message names the allowed options, so
  // the two must change together.
  const Run vector_map = [](const Arguments& a) {
    parse_procedure_map_argument(a, {}, "search.vector",
                                 {"label", "property", "query", "k", "ef", "metric", "filter"});
  };
  // parse_vector_metric takes a value, not an expression, so the argument is evaluated first. A
  // row using this needs at least one argument for front(). The parser is given no procedure name,
  // so its messages start without one.
  const Run metric = [](const Arguments& a) {
    const RuntimeValue value = evaluate_procedure_argument(a.front(), {});
    parse_vector_metric(&value);
  };
  struct Case {
    Run run;
    // An initializer_list does not own its strings. The arrays behind it live as long as `cases`
    // because the table is brace-initialised in place; moving the rows into a vector would leave
    // `args` dangling.
    std::initializer_list<const char*> args;
    std::string message;
  };
  // A present null is refused, not treated as absent. Huge counts such as 4611686018427387904 must
  // hit the cap before any weights are built from them. The weight list may hold 1001 entries,
  // kMaxFastRpIterations + 1, which range(0, 1001) exceeds by one as it includes both ends. With
  // `labels` and `edge_types` both empty, `labels` is reported although it is written second. An
  // unknown metric is quoted in its lower-cased form.
  const Case cases[] = {
      {pagerank, {"{}", "{}"}, "algo.pagerank takes at most one (map) argument"},
      {pagerank, {"1"}, "algo.pagerank expects a single map argument, e.g. {damping: 0.9}"},
      {pagerank, {"{damping: 'x'}"}, "algo.pagerank `damping` must be a number"},
      {pagerank,
       {"{max_iterations: 5.0}"},
       "algo.pagerank `max_iterations` must be a non-negative integer"},
      {pagerank,
       {"{max_iterations: -1}"},
       "algo.pagerank `max_iterations` must be a non-negative integer"},
      {pagerank, {"{tolerance: null}"}, "algo.pagerank `tolerance` must be a number"},
      // Numbers outside the range where the algorithm means something.
      {pagerank, {"{damping: 1.5}"}, "algo.pagerank `damping` must be in [0, 1), got 1.5"},
      {pagerank, {"{damping: 1}"}, "algo.pagerank `damping` must be in [0, 1), got 1"},
      {pagerank, {"{damping: -0.1}"}, "algo.pagerank `damping` must be in [0, 1), got -0.1"},
      {pagerank, {"{damping: 0.0 / 0.0}"}, "algo.pagerank `damping` must be in [0, 1), got NaN"},
      {pagerank, {"{damping: 1.0 / 0.0}"}, "algo.pagerank `damping` must be in [0, 1), got inf"},
      {pagerank, {"{tolerance: -1}"}, "algo.pagerank `tolerance` must be finite and >= 0, got -1"},
      {pagerank,
       {"{tolerance: 0.0 / 0.0}"},
       "algo.pagerank `tolerance` must be finite and >= 0, got NaN"},
      // A key the procedure does not know is refused, the first in ascending order.
      {pagerank,
       {"{dampin: 0.5, zz: 1}"},
       "algo.pagerank does not recognise the option `dampin`; allowed options: damping, "
       "max_iterations, tolerance, labels, edge_types, direction"},
      {pagerank,
       {"{max_iterations: 1000001}"},
       "algo.pagerank `max_iterations` must be at most 1000000"},
      {louvain, {"{}", "{}"}, "algo.louvain takes at most one (map) argument"},
      {louvain, {"[1]"}, "algo.louvain expects a single map argument, e.g. {max_levels: 5}"},
      // The table's order, not the keys' order, decides which refusal comes first.
      {louvain,
       {"{max_levels: -1, max_iterations: -1}"},
       "algo.louvain `max_levels` must be a non-negative integer"},
      {louvain,
       {"{max_iterations: 2.0}"},
       "algo.louvain `max_iterations` must be a non-negative integer"},
      {louvain, {"{max_levels: 1000001}"}, "algo.louvain `max_levels` must be at most 1000000"},
      {louvain, {"{tolerance: true}"}, "algo.louvain `tolerance` must be a number"},
      {louvain,
       {"{tolerance: -1.0 / 0.0}"},
       "algo.louvain `tolerance` must be finite and >= 0, got -inf"},
      {louvain,
       {"{max_level: 2}"},
       "algo.louvain does not recognise the option `max_level`; allowed options: max_levels, "
       "max_iterations, tolerance, labels, edge_types, direction"},
      {propagation, {"{}", "{}"}, "algo.label_propagation takes at most one (map) argument"},
      {propagation,
       {"'x'"},
       "algo.label_propagation expects a single map argument, e.g. {max_iterations: 20}"},
      {propagation,
       {"{max_iterations: -5}"},
       "algo.label_propagation `max_iterations` must be a non-negative integer"},
      {propagation,
       {"{max_iterations: 9223372036854775807}"},
       "algo.label_propagation `max_iterations` must be at most 1000000"},
      {propagation,
       {"{iterations: 3}"},
       "algo.label_propagation does not recognise the option `iterations`; allowed options: "
       "max_iterations, labels, edge_types, direction"},
      {fast_rp, {"{}", "{}"}, "algo.fastRP takes at most one (map) argument"},
      {fast_rp, {"[]"}, "algo.fastRP expects a single map argument, e.g. {dimension: 256}"},
      {fast_rp, {"{dimension: 1.5}"}, "algo.fastRP `dimension` must be a non-negative integer"},
      {fast_rp,
       {"{normalization_strength: 'a'}"},
       "algo.fastRP `normalization_strength` must be a number"},
      {fast_rp, {"{seed: -1}"}, "algo.fastRP `seed` must be a non-negative integer"},
      {fast_rp, {"{iterations: -1}"}, "algo.fastRP `iterations` must be a non-negative integer"},
      {fast_rp,
       {"{iterations: 4611686018427387904}"},
       "algo.fastRP `iterations` must be at most 1000"},
      {fast_rp,
       {"{iteration_weights: 1}"},
       "algo.fastRP `iteration_weights` must be a list of numbers"},
      {fast_rp,
       {"{iteration_weights: [1, 'a']}"},
       "algo.fastRP `iteration_weights` must be a list of numbers"},
      {fast_rp, {"{iteration_weights: []}"}, "algo.fastRP `iteration_weights` must be non-empty"},
      {fast_rp,
       {"{iteration_weights: range(0, 1001)}"},
       "algo.fastRP `iteration_weights` must hold at most 1001 weights"},
      {fast_rp, {"{dimension: 0}"}, "algo.fastRP `dimension` must be >= 1"},
      {fast_rp,
       {"{normalization_strength: 0.0 / 0.0}"},
       "algo.fastRP `normalization_strength` must be finite, got NaN"},
      {fast_rp,
       {"{iteration_weights: [1, 1.0 / 0.0]}"},
       "algo.fastRP `iteration_weights` must hold finite numbers, got inf"},
      {fast_rp,
       {"{dimensions: 8}"},
       "algo.fastRP does not recognise the option `dimensions`; allowed options: dimension, "
       "normalization_strength, seed, iterations, iteration_weights, labels, edge_types, "
       "direction"},
      // The dimension's range is checked after every key was read.
      {fast_rp, {"{dimension: 0, seed: -1}"}, "algo.fastRP `seed` must be a non-negative integer"},
      {fast_rp,
       {"{dimension: 9223372036854775807}"},
       "algo.fastRP `dimension` must be at most 4096"},
      {path,
       {},
       "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"},
      {path,
       {"{}", "{}"},
       "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"},
      {path,
       {"'x'"},
       "algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}"},
      {path, {"{weighted: 1}"}, "algo.shortest_path requires a `source` (node-id string or node)"},
      {path, {"{source: 'nope'}"}, "algo.shortest_path `source` is not a valid node id: nope"},
      {path, {"{source: 5}"}, "algo.shortest_path `source` must be a node-id string or a node"},
      {path,
       {"{source: '00000000-0000-0000-0000-00000000002a', weighted: 1}"},
       "algo.shortest_path `weighted` must be a boolean"},
      // The unknown key is refused before `source` is looked at.
      {path,
       {"{weigthed: true}"},
       "algo.shortest_path does not recognise the option `weigthed`; allowed options: source, "
       "weighted, labels, edge_types, direction"},
      {only("wcc"), {"{}", "{}"}, "algo.wcc takes at most one (map) argument"},
      {only("degree"),
       {"5"},
       "algo.degree accepts only a projection map argument, e.g. {labels: ['Person']}"},
      {only("wcc"),
       {"{label: ['A']}"},
       "algo.wcc does not recognise the option `label`; allowed options: labels, edge_types, "
       "direction"},
      {only("scc"),
       {"{zeta: 1, alpha: 2, labels: ['A']}"},
       "algo.scc does not recognise the option `alpha`; allowed options: labels, edge_types, "
       "direction"},
      {projection,
       {"{labels: []}"},
       "algo projection `labels` must be a non-empty list of strings"},
      {projection,
       {"{labels: ['A', 1]}"},
       "algo projection `labels` must be a non-empty list of strings"},
      {projection,
       {"{edge_types: 'T'}"},
       "algo projection `edge_types` must be a non-empty list of strings"},
      {projection,
       {"{edge_types: [], labels: []}"},
       "algo projection `labels` must be a non-empty list of strings"},
      {projection,
       {"{direction: 2}"},
       "algo projection `direction` must be 'natural', 'reverse', or 'undirected'"},
      {projection,
       {"{direction: 'sideways'}"},
       "algo projection `direction` must be 'natural', 'reverse', or 'undirected'"},
      {vector_map, {}, "search.vector requires one map argument"},
      {vector_map, {"[1]"}, "search.vector expects a single map argument"},
      {vector_map,
       {"{label: 'A', zzz: 1, extra: 2}"},
       "search.vector does not recognise the option `extra`; allowed options: label, property, "
       "query, k, ef, metric, filter"},
      {metric, {"null"}, "`metric` must be a string"},
      {metric, {"'Manhattan'"}, "unknown metric `manhattan` (cosine|dot|euclidean)"},
  };
  for (const Case& c : cases) {
    // The arguments are parsed outside the expectation, so an exception from parsing the text
    // cannot pass for the refusal being tested.
    const Arguments a = option_args(c.args);
    EXPECT_THROW_MESSAGE(c.run(a), plan::ExecError, option_error(c.message)) << c.message;
  }
}

// The failure keeps the evaluator's own text, without the procedure or option name, but still
// arrives as an ExecError. `x` is at offset 10 of the option text while the span starts at 17, so
// positions are not counted from the start of that text; changing what precedes `x` shifts the
// expected span.
TEST(ProcedureOptions, ArgumentsSeeNoBindings) {
  // An option naming a variable fails in evaluation: arguments are evaluated against no row.
  EXPECT_THROW_MESSAGE(parse_pagerank_options(option_args({"{damping: x}"}), {}), plan::ExecError,
                       "EvalError: binding `x` not bound at [17..18)");
}

}  // namespace
}  // namespace zelkra::query::exec::procedures
