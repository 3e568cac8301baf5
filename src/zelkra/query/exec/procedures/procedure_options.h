// The option maps of the procedures, read by one reader (ProcedureOptions) that every
// procedure uses: the single-map rule with the procedure's allowed keys, the typed and
// range-checked readers of one key, the option records of the `algo.` procedures with their
// defaults, the projection options every `algo.` procedure shares, and the vector `metric`.
//
// An option argument is evaluated against an empty row and the query parameters
// (evaluate_procedure_argument). Where a number is expected an Integer is taken as a double;
// where a non-negative integer is expected only an Integer of 0 or more is taken (3.0 is not).
// Keys are matched exactly; a key the procedure does not know is refused, never ignored, so a
// misspelt option cannot silently run with its default. A number is refused outside the range
// where the algorithm means something (a damping in [0, 1), a finite tolerance >= 0, a finite
// positive `rrf_k`; never NaN or an infinity). Every refusal is a procedure error
// (procedure_results.h) and the first failing check, in the order of each parser's keys, wins.
//
// Options that size the memory of an algorithm are bounded before anything is allocated: the
// FastRP `dimension` (kMaxFastRpDimension) and weight count (kMaxFastRpIterations + 1, from
// `iterations` or `iteration_weights`), and every iteration or level count
// (kMaxIterationCount).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/clause.h"
#include "zelkra/query/parser/expr.h"

namespace zelkra::query::exec::procedures {

inline constexpr uint64_t kMaxFastRpDimension = 4096;
inline constexpr uint64_t kMaxFastRpIterations = 1000;
inline constexpr uint64_t kMaxIterationCount = 1000000;

struct PageRankOptions {
  double damping = 0.85;
  uint64_t max_iterations = 100;
  double tolerance = 1e-6;
  bool operator==(const PageRankOptions&) const = default;
};

struct LouvainOptions {
  uint64_t max_levels = 10;
  uint64_t max_iterations = 10;
  double tolerance = 0.0001;
  bool operator==(const LouvainOptions&) const = default;
};

struct LabelPropagationOptions {
  uint64_t max_iterations = 10;
  bool operator==(const LabelPropagationOptions&) const = default;
};

struct FastRpOptions {
  std::vector<float> iteration_weights{0.0f, 1.0f, 1.0f, 1.0f};
  uint64_t dimension = 256;
  uint64_t seed = 42;
  float normalization_strength = 0.0f;
  bool operator==(const FastRpOptions&) const = default;
};

struct ShortestPathOptions {
  core::NodeId source;
  bool weighted = false;
  bool operator==(const ShortestPathOptions&) const = default;
};

// How the projection of an `algo.` call follows edges (one byte).
enum class ProjectionDirection : uint8_t { Natural = 0, Reverse = 1, Undirected = 2 };

struct ProjectionOptions {
  std::optional<std::vector<std::string>> labels;      // none: every label
  std::optional<std::vector<std::string>> edge_types;  // none: every edge type
  ProjectionDirection direction = ProjectionDirection::Natural;
  bool operator==(const ProjectionOptions&) const = default;
};

using Arguments = std::vector<parser::Expr>;

// The accepted range of a number option; an infinite bound leaves that side open, and NaN and
// the infinities are never accepted. Refusals describe it as "finite", "finite and >= {low}",
// "finite and > {low}" or "in [{low}, {high})" with the brackets of its closed ends.
struct NumberRange {
  double low = -std::numeric_limits<double>::infinity();
  bool low_closed = false;
  double high = std::numeric_limits<double>::infinity();
  bool high_closed = false;

  bool accepts(double value) const;
  std::string text() const;
};

inline constexpr NumberRange kFiniteNumber{};

// The options a procedure call gives in its one map: the map, refused at once when it holds a
// key outside `allowed` (the first such key in ascending order): "{procedure} does not recognise
// the option `{key}`; allowed options: {allowed in their order, joined by ", "}". The readers
// give none for an absent key and refuse a present value of the wrong kind or range with
// "{procedure} `{key}` must be {what}".
class ProcedureOptions {
 public:
  ProcedureOptions(RuntimeValue::Map map, std::string_view procedure,
                   const std::vector<std::string_view>& allowed);

  const RuntimeValue* find(std::string_view key) const;
  // An Integer (as a double) or a Float within `range`: "must be a number", or "must be {range},
  // got {value}".
  std::optional<double> number(std::string_view key,
                               const NumberRange& range = kFiniteNumber) const;
  // An Integer of 0 up to `cap`: "must be a non-negative integer", "must be at most {cap}".
  std::optional<uint64_t> count(std::string_view key, uint64_t cap = UINT64_MAX) const;
  std::optional<bool> boolean(std::string_view key) const;  // "must be a boolean"
  [[noreturn]] void fail(std::string_view key, std::string_view what) const;

  const RuntimeValue::Map& map() const { return map_; }

 private:
  RuntimeValue::Map map_;
  std::string procedure_;
};

// The options of a procedure that takes exactly one Map: "{} requires one map argument" unless
// there is exactly one argument, "{} expects a single map argument" for another kind; then the
// unknown-key rule of ProcedureOptions.
ProcedureOptions parse_procedure_map_argument(const Arguments& arguments, const Params& params,
                                              std::string_view procedure,
                                              const std::vector<std::string_view>& allowed);

// The keys every `algo.` procedure accepts besides its own.
extern const std::vector<std::string_view> kProjectionKeys;

// No argument gives the defaults. Besides their own keys they accept only kProjectionKeys.
PageRankOptions parse_pagerank_options(const Arguments& arguments, const Params& params);
LouvainOptions parse_louvain_options(const Arguments& arguments, const Params& params);
LabelPropagationOptions parse_label_propagation_options(const Arguments& arguments,
                                                        const Params& params);
FastRpOptions parse_fast_rp_options(const Arguments& arguments, const Params& params);
// Exactly one Map argument with a `source`: a String of UUID text or a Node.
ShortestPathOptions parse_shortest_path_options(const Arguments& arguments, const Params& params);

// No argument, or one Map whose keys are all projection keys (`labels`, `edge_types`,
// `direction`); `short_name` is the name after "algo." ("wcc", "degree", ...). The messages
// name the procedure "algo.{short_name}".
void parse_projection_only_options(std::string_view short_name, const Arguments& arguments,
                                   const Params& params);

// The projection options of an `algo.` call: read from its single argument when that is a Map,
// the defaults otherwise (the algorithm's own parser reports a wrong argument count or kind).
ProjectionOptions parse_projection_options(const Arguments& arguments, const Params& params);

// The strings of a non-empty List made only of Strings, in order with repeats; none otherwise.
std::optional<std::vector<std::string>> string_list_from_value(const RuntimeValue& value);

// Absent: cosine. Otherwise a String matched after ASCII lower-casing: "cosine", "dot" or
// "dot_product", "euclidean" or "l2".
parser::VectorMetric parse_vector_metric(const RuntimeValue* value);

}  // namespace zelkra::query::exec::procedures
