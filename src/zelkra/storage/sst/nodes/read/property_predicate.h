// PropertyPredicate: a condition on one node property that the query engine pushes into node
// table reads, tested against a node's values (eval) and against one row group's statistics
// (may_match_statistics, which answers false only when no row of the group can hold it).
//
//   op         holds when the property's value v is
//   Eq         present, not Null, and equal to the literal
//   Lt Le      present, not Null, and less than (or equal to) the literal
//   Gt Ge      present, not Null, and greater than (or equal to) the literal
//   IsNull     absent, or Null
//   IsNotNull  present and not Null
//   In         present, not Null, and equal to at least one literal (an empty list: never)
//
// Stored value against literal:
//   Bool      Bool                                  false < true
//   I64       Int32 Int64 Date32 TimestampMicros    as signed 64-bit integers
//   I64, F64  Float32 Float64 (and F64 vs Int32/64) as 64-bit floats
//   Str       Utf8 LargeUtf8                        bytewise, a proper prefix first
//   Bytes     Binary                                bytewise
//   Date      Date32                                days
//   DateTime  TimestampMicrosUtc                    microseconds
// Every other pair is incomparable, and so is NaN against anything: an incomparable pair
// satisfies no comparison and no In, and never prunes a row group. Dates compare as dates so
// that a pushed-down date range means what it says; NaN is never equal or ordered, so that
// "x = NaN" finds nothing and a NaN bound never prunes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/tables/stat_scalar.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage::sst::predicates {

enum class Ordering { Less, Equal, Greater, Incomparable };

// What one row group's statistics say about one property; bounds absent when unknown.
struct ColumnStatsSummary {
  std::string property;
  std::optional<catalog::StatScalar> min;
  std::optional<catalog::StatScalar> max;
  uint64_t null_count = 0;
};

struct PropertyPredicate {
  enum class Op : uint8_t { Eq, Lt, Le, Gt, Ge, IsNull, IsNotNull, In };
  Op op = Op::IsNotNull;
  std::string property;
  // One literal for Eq..Ge, none for IsNull and IsNotNull, the list of In.
  std::vector<catalog::StatScalar> literals;

  static PropertyPredicate compare(Op op, std::string property, catalog::StatScalar literal);
  static PropertyPredicate is_null(std::string property);
  static PropertyPredicate is_not_null(std::string property);
  static PropertyPredicate in(std::string property, std::vector<catalog::StatScalar> literals);

  // `value` null when the property is absent.
  bool eval(const core::Value* value) const;
  bool may_match_statistics(const ColumnStatsSummary& summary) const;
  // The smallest and largest of a non-empty list; none when two literals are incomparable.
  static std::optional<std::pair<catalog::StatScalar, catalog::StatScalar>> list_bounds(
      std::span<const catalog::StatScalar> literals);

  bool operator==(const PropertyPredicate&) const = default;
};

Ordering compare_values(const core::Value& value, const catalog::StatScalar& literal);
// Int32 and Int64 compare with each other's kind only through floats (Int32 with Float32 and
// Float64, never with Int64); Utf8 and LargeUtf8, dates and integers do not compare.
Ordering compare_scalars(const catalog::StatScalar& a, const catalog::StatScalar& b);

// Every predicate holds on `properties` (an empty list holds for every node).
bool matches_properties(const core::PropertyMap& properties,
                        std::span<const PropertyPredicate> predicates);

}  // namespace zelkra::storage::sst::predicates
