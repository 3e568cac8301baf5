// The fixed numbers of the cost model (cost_model.h) and the selectivity estimates
// (selectivity.h): the defaults that stand in for missing statistics. They shape plans and the
// EXPLAIN VERBOSE estimates, so a change shows in the optimiser's case files.
#pragma once

namespace zelkra::query::optimize::cost {

// Edges per node of an edge type without statistics.
inline constexpr double kDefaultDegree = 2.0;
// The fan-out of a variable-length walk at most.
inline constexpr double kMaxVarLengthFanOut = 10000.0;
// Rows where nothing is known: a variable without a counted label, an edge type without
// statistics, a procedure's output.
inline constexpr double kUnknownSize = 1000.0;
// The share of the smaller side that a UNION (not ALL) keeps.
inline constexpr double kUnionWeight = 0.5;
// Elements of a list of unknown length.
inline constexpr double kUnwindRows = 5.0;
// k of a vector top-k given as a parameter.
inline constexpr double kVectorParameterRows = 10.0;
// Distinct rows among n rows when no key has statistics (DISTINCT, grouping keys): n^0.7.
inline constexpr double kDistinctExponent = 0.7;

// The fractions of rows that a predicate keeps without statistics.
inline constexpr double kUnknownSelectivity = 0.5;
inline constexpr double kEquality = 0.1;
inline constexpr double kInequality = 0.9;
inline constexpr double kRange = 0.33;
inline constexpr double kIsNull = 0.05;
inline constexpr double kStringMatch = 0.1;

}  // namespace zelkra::query::optimize::cost
