/*
 * Evaluates property conditions in two ways: exactly, on one stored value, and conservatively, on
 * the min, max and null count of a row group. Both reduce to an Ordering, produced by
 * compare_values for a stored value against a literal and by compare_scalars for two literals or
 * bounds. They treat Incomparable in opposite ways: eval takes it as no match, while
 * may_match_statistics takes it as no proof and keeps the group. A change to which kinds compare
 * must keep the two consistent, or pruning could drop rows that eval would accept.
 */
#include "zelkra/storage/sst/nodes/read/property_predicate.h"

#include <cmath>
#include <string_view>

namespace zelkra::storage::sst::predicates {

using catalog::StatScalar;
using Type = StatScalar::Type;
using Op = PropertyPredicate::Op;

namespace {

// Needs only operator<, and reports Equal when neither side is less. NaN would therefore come out
// Equal to anything, which is why floating-point callers go through order_floats.
template <class T>
Ordering order_of(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

Ordering order_floats(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return Ordering::Incomparable;
  return order_of(a, b);
}

Ordering order_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned char
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

// The view borrows the vector's storage, so it must not outlive the vector.
std::string_view bytes_view(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Int32, Int64 or Date32/Timestamp literal as an integer, for stored I64.
std::optional<int64_t> integer_literal(const StatScalar& s) {
  switch (s.type()) {
    case Type::Int32:
      return std::get<1>(s.value);
    case Type::Int64:
      return std::get<2>(s.value);
    case Type::Date32:
      return std::get<8>(s.value);
    case Type::TimestampMicrosUtc:
      return std::get<9>(s.value);
    default:
      return std::nullopt;
  }
}

// Float32 is widened to double without rounding, so it keeps its single-precision value: a literal
// of 0.1f becomes about 0.10000000149 and does not equal a stored 0.1.
std::optional<double> float_literal(const StatScalar& s) {
  switch (s.type()) {
    case Type::Float32:
      return std::get<3>(s.value);
    case Type::Float64:
      return std::get<4>(s.value);
    default:
      return std::nullopt;
  }
}

// Dates and timestamps are left out, so a float never compares with them. Int64 values beyond 2^53
// may round here: 9007199254740993 becomes 9007199254740992.0 and compares equal to that float.
std::optional<double> int_as_float(const StatScalar& s) {
  if (s.type() == Type::Int32) return std::get<1>(s.value);
  if (s.type() == Type::Int64) return static_cast<double>(std::get<2>(s.value));
  return std::nullopt;
}

// Incomparable satisfies none of these cases, so it yields false for each operator. The null tests
// end in the default branch, but eval answers them before calling this.
bool holds(Op op, Ordering o) {
  switch (op) {
    case Op::Eq:
    case Op::In:
      return o == Ordering::Equal;
    case Op::Lt:
      return o == Ordering::Less;
    case Op::Le:
      return o == Ordering::Less || o == Ordering::Equal;
    case Op::Gt:
      return o == Ordering::Greater;
    case Op::Ge:
      return o == Ordering::Greater || o == Ordering::Equal;
    default:
      return false;
  }
}

bool absent_or_null(const core::Value* value) {
  return value == nullptr || value->kind() == core::Value::Kind::Null;
}

}  // namespace

// Stores exactly one literal, which may_match_statistics counts on when it takes literals.front()
// for the comparison operators.
PropertyPredicate PropertyPredicate::compare(Op op, std::string property, StatScalar literal) {
  return {op, std::move(property), {std::move(literal)}};
}
PropertyPredicate PropertyPredicate::is_null(std::string property) {
  return {Op::IsNull, std::move(property), {}};
}
PropertyPredicate PropertyPredicate::is_not_null(std::string property) {
  return {Op::IsNotNull, std::move(property), {}};
}
PropertyPredicate PropertyPredicate::in(std::string property, std::vector<StatScalar> literals) {
  return {Op::In, std::move(property), std::move(literals)};
}

// The stored kind decides which literals are acceptable, so the relation is not symmetric: a
// stored I64 of 40 equals a Date32 literal of 40, but a stored Date of 40 is incomparable with an
// Int32 literal of 40.
Ordering compare_values(const core::Value& value, const StatScalar& literal) {
  using K = core::Value::Kind;
  switch (value.kind()) {
    case K::Bool:
      if (literal.type() != Type::Bool) return Ordering::Incomparable;
      return order_of(*value.get_if<bool>(), std::get<0>(literal.value));
    case K::I64: {
      const int64_t v = *value.get_if<int64_t>();
      // Integer literals are tried first so that two integers compare exactly; only a float
      // literal sends the stored integer through double.
      if (const auto i = integer_literal(literal)) return order_of(v, *i);
      if (const auto f = float_literal(literal)) return order_floats(static_cast<double>(v), *f);
      return Ordering::Incomparable;
    }
    case K::F64: {
      const double v = *value.get_if<double>();
      if (const auto f = float_literal(literal)) return order_floats(v, *f);
      if (const auto i = int_as_float(literal)) return order_floats(v, *i);
      return Ordering::Incomparable;
    }
    case K::Str:
      if (literal.type() == Type::Utf8)
        return order_bytes(*value.get_if<std::string>(), std::get<5>(literal.value));
      if (literal.type() == Type::LargeUtf8)
        return order_bytes(*value.get_if<std::string>(), std::get<6>(literal.value));
      return Ordering::Incomparable;
    case K::Bytes:
      if (literal.type() != Type::Binary) return Ordering::Incomparable;
      return order_bytes(bytes_view(*value.get_if<std::vector<uint8_t>>()),
                         bytes_view(std::get<7>(literal.value)));
    case K::Date:
      if (literal.type() != Type::Date32) return Ordering::Incomparable;
      return order_of(value.get_if<core::Date>()->days, std::get<8>(literal.value));
    case K::DateTime:
      if (literal.type() != Type::TimestampMicrosUtc) return Ordering::Incomparable;
      return order_of(value.get_if<core::DateTime>()->micros, std::get<9>(literal.value));
    // Null, vectors and lists land here and so satisfy no comparison.
    default:
      return Ordering::Incomparable;
  }
}

// Stricter than compare_values, since both sides must be of one kind or pair an integer with a
// float. Int32 against Int64 passes both conversions below without a match and ends Incomparable,
// so Int32 bounds of 10 to 20 cannot rule out an Int64 literal of 99, while a Float64 literal of
// 99 is ruled out.
Ordering compare_scalars(const StatScalar& a, const StatScalar& b) {
  const Type ta = a.type();
  const Type tb = b.type();
  if (ta == tb) {
    switch (ta) {
      case Type::Bool:
        return order_of(std::get<0>(a.value), std::get<0>(b.value));
      case Type::Int32:
        return order_of(std::get<1>(a.value), std::get<1>(b.value));
      case Type::Int64:
        return order_of(std::get<2>(a.value), std::get<2>(b.value));
      case Type::Float32:
        return order_floats(std::get<3>(a.value), std::get<3>(b.value));
      case Type::Float64:
        return order_floats(std::get<4>(a.value), std::get<4>(b.value));
      case Type::Utf8:
        return order_bytes(std::get<5>(a.value), std::get<5>(b.value));
      case Type::LargeUtf8:
        return order_bytes(std::get<6>(a.value), std::get<6>(b.value));
      case Type::Binary:
        return order_bytes(bytes_view(std::get<7>(a.value)), bytes_view(std::get<7>(b.value)));
      case Type::Date32:
        return order_of(std::get<8>(a.value), std::get<8>(b.value));
      case Type::TimestampMicrosUtc:
        return order_of(std::get<9>(a.value), std::get<9>(b.value));
    }
  }
  // Integers against floats, as 64-bit floats; nothing else across kinds.
  if (const auto ia = int_as_float(a)) {
    if (const auto fb = float_literal(b)) return order_floats(*ia, *fb);
  }
  if (const auto fa = float_literal(a)) {
    if (const auto ib = int_as_float(b)) return order_floats(*fa, *ib);
  }
  return Ordering::Incomparable;
}

bool PropertyPredicate::eval(const core::Value* value) const {
  // The null tests come first because they are the ones an absent value can satisfy; past them,
  // `value` can be dereferenced.
  if (op == Op::IsNull) return absent_or_null(value);
  if (op == Op::IsNotNull) return !absent_or_null(value);
  if (absent_or_null(value)) return false;
  if (op == Op::In) {
    for (const auto& literal : literals) {
      if (compare_values(*value, literal) == Ordering::Equal) return true;
    }
    return false;
  }
  return !literals.empty() && holds(op, compare_values(*value, literals.front()));
}

// False is returned only on proof that no row can match. Statistics of another property, missing
// bounds and incomparable kinds prove nothing and give true.
bool PropertyPredicate::may_match_statistics(const ColumnStatsSummary& s) const {
  if (s.property != property) return true;
  // Keeps the group unless its max is below the literal: with a max of 20, a literal of 20 keeps
  // it and 21 drops it. Testing for "not Less" lets Incomparable through as a keep; keep_le
  // mirrors this with the min.
  const auto keep_ge = [&](const StatScalar& literal) {
    return !s.max || compare_scalars(*s.max, literal) != Ordering::Less;
  };
  const auto keep_le = [&](const StatScalar& literal) {
    return !s.min || compare_scalars(*s.min, literal) != Ordering::Greater;
  };
  switch (op) {
    case Op::Eq: {
      if (!s.min || !s.max) return true;
      const Ordering lo = compare_scalars(*s.min, literals.front());
      const Ordering hi = compare_scalars(literals.front(), *s.max);
      // Incomparable has to be caught before the range test. For bounds 10 and 20, a literal of 9
      // makes lo Greater and 21 makes hi Greater, and either one drops the group.
      if (lo == Ordering::Incomparable || hi == Ordering::Incomparable) return true;
      return lo != Ordering::Greater && hi != Ordering::Greater;
    }
    case Op::Lt: {
      if (!s.min) return true;
      const Ordering o = compare_scalars(*s.min, literals.front());
      // Equal is not enough for a strict bound: if the min is 10, no value is below a literal of
      // 10.
      return o == Ordering::Less || o == Ordering::Incomparable;
    }
    case Op::Le:
      return keep_le(literals.front());
    case Op::Gt: {
      if (!s.max) return true;
      const Ordering o = compare_scalars(*s.max, literals.front());
      return o == Ordering::Greater || o == Ordering::Incomparable;
    }
    case Op::Ge:
      return keep_ge(literals.front());
    case Op::IsNull:
      // A null count of 0 is believed only when at least one bound is present; with neither, the
      // count may simply be unknown and the group is kept.
      return s.null_count != 0 || (!s.min && !s.max);
    case Op::IsNotNull:
      return true;
    case Op::In: {
      if (literals.empty()) return false;
      // The list is reduced to its range, which is coarse but sound: {1, 5, 30} keeps a group of
      // 10 to 20 although no literal lies inside, while {1, 5} drops it because 5 is below the
      // min.
      const auto bounds = list_bounds(literals);
      if (!bounds) return true;
      return keep_ge(bounds->first) && keep_le(bounds->second);
    }
  }
  return true;
}

std::optional<std::pair<StatScalar, StatScalar>> PropertyPredicate::list_bounds(
    std::span<const StatScalar> literals) {
  if (literals.empty()) return std::nullopt;
  // The pointers refer into the caller's span and are copied out only at the end. A single literal
  // is returned as both bounds without any comparison, even if it is NaN; the range tests then
  // find it incomparable and keep the group.
  const StatScalar* smallest = &literals.front();
  const StatScalar* largest = &literals.front();
  for (const auto& literal : literals.subspan(1)) {
    const Ordering lo = compare_scalars(literal, *smallest);
    if (lo == Ordering::Incomparable) return std::nullopt;
    if (lo == Ordering::Less) smallest = &literal;
    const Ordering hi = compare_scalars(literal, *largest);
    if (hi == Ordering::Incomparable) return std::nullopt;
    if (hi == Ordering::Greater) largest = &literal;
  }
  return std::make_pair(*smallest, *largest);
}

bool matches_properties(const core::PropertyMap& properties,
                        std::span<const PropertyPredicate> predicates) {
  for (const auto& predicate : predicates) {
    const auto it = properties.find(predicate.property);
    // An absent property is passed as null rather than failing at once, so that IsNull can hold on
    // it.
    if (!predicate.eval(it == properties.end() ? nullptr : &it->second)) return false;
  }
  return true;
}

}  // namespace zelkra::storage::sst::predicates
