/*
 * Evaluates the operators of an expression on operands that are already computed, keeping no state
 * between calls. The dispatcher settles the Boolean connectives first, then turns a Null operand
 * into a Null result, and only then hands the pair to equality, ordering, arithmetic or pattern
 * matching. That order is what lets the arithmetic functions work without a Null case. Arithmetic
 * on kinds it can't combine throws, with the span of the expression, while comparisons,
 * connectives and unary operators answer Null.
 */
#include "zelkra/query/expr/operators.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using Kind = RuntimeValue::Kind;
using plan::EvalError;

// The one dividend that -1 can't divide: the quotient would be 2^63, one more than int64_t holds.
// C++ leaves both / and % undefined for that pair, so division and remainder test for it first.
constexpr int64_t kMinInteger = std::numeric_limits<int64_t>::min();

// Being noreturn, it can stand as the last statement of a function that returns a value, as in
// add_values.
[[noreturn]] void kind_mismatch(std::string_view symbol, const RuntimeValue& left,
                                const RuntimeValue& right, Span span) {
  std::string message = "cannot apply `";
  message += symbol;
  message += "` between ";
  message += left.type_name();
  message += " and ";
  message += right.type_name();
  throw EvalError(std::move(message), span);
}

// Raised for an Integer divisor of 0 only. A Float divisor of 0.0 goes through floating-point
// arithmetic instead.
[[noreturn]] void division_by_zero(Span span) { throw EvalError("integer division by zero", span); }

bool is_number(Kind kind) { return kind == Kind::Integer || kind == Kind::Float; }

// The value must be an Integer or a Float: for another kind the second get_if would give a null
// pointer to dereference, so callers test is_number first. Integers beyond 2^53 may round, e.g.
// 2^53 + 1 becomes 2^53.
double as_double(const RuntimeValue& v) {
  if (const int64_t* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  return *v.get_if<double>();
}

// Wrapping arithmetic: computed on the unsigned representation, where overflow is defined.
int64_t wrap(uint64_t bits) { return static_cast<int64_t>(bits); }
// The largest integer plus 1 gives the smallest one. Adding the signed values directly would be
// undefined behaviour on overflow.
int64_t wrapping_add(int64_t a, int64_t b) {
  return wrap(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapping_sub(int64_t a, int64_t b) {
  return wrap(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
// The low 64 bits of a product are the same for signed and unsigned factors, so negative values
// work too: -2 * 3 is computed as (2^64 - 2) * 3, which wraps to 2^64 - 6 and reads back as -6.
int64_t wrapping_mul(int64_t a, int64_t b) {
  return wrap(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

enum class Arith : uint8_t { Sub, Mul };

// The operation picks the computation, while the symbol serves only the error message, so a caller
// must pass a matching pair.
RuntimeValue numeric_arith(Arith op, std::string_view symbol, const RuntimeValue& left,
                           const RuntimeValue& right, Span span) {
  if (!is_number(left.kind()) || !is_number(right.kind())) kind_mismatch(symbol, left, right, span);
  // Only a pair of Integers stays exact. One Float operand moves both to double: 7 - 2 is the
  // Integer 5, 7 - 2.0 the Float 5.0.
  if (left.kind() == Kind::Integer && right.kind() == Kind::Integer) {
    const int64_t a = *left.get_if<int64_t>();
    const int64_t b = *right.get_if<int64_t>();
    return RuntimeValue::integer(op == Arith::Sub ? wrapping_sub(a, b) : wrapping_mul(a, b));
  }
  const double a = as_double(left);
  const double b = as_double(right);
  return RuntimeValue::floating(op == Arith::Sub ? a - b : a * b);
}

// Copies both inputs into a new list, so neither operand changes and the cost grows with their
// combined length.
RuntimeValue concat_lists(const RuntimeValue::List& a, const RuntimeValue::List& b) {
  RuntimeValue::List out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return RuntimeValue::list(std::move(out));
}

// No value means the two operands have no order between them, which apply_binary_op turns into
// Null.
std::optional<RuntimeValue> compare(BinaryOp op, const RuntimeValue& left,
                                    const RuntimeValue& right) {
  const std::optional<std::weak_ordering> order = RuntimeValue::cmp_order(left, right);
  if (!order) return std::nullopt;
  switch (op) {
    case BinaryOp::Lt:
      return RuntimeValue::boolean(*order < 0);
    case BinaryOp::Gt:
      return RuntimeValue::boolean(*order > 0);
    case BinaryOp::Le:
      return RuntimeValue::boolean(*order <= 0);
    // Stands for Ge. Another operator sent here would silently be evaluated as >=, so the caller
    // must pass only the four ordering operators.
    default:
      return RuntimeValue::boolean(*order >= 0);
  }
}

// -1 false, 1 true, 0 neither (Null or any other kind).
int truth(const RuntimeValue& v) {
  const bool* b = v.get_if<bool>();
  return b == nullptr ? 0 : (*b ? 1 : -1);
}

}  // namespace

// The order of the cases decides the result: numbers, two strings, two lists, one list with
// anything else, and last one string with a value that has a text form.
RuntimeValue add_values(const RuntimeValue& left, const RuntimeValue& right, Span span) {
  const Kind l = left.kind();
  const Kind r = right.kind();
  if (l == Kind::Integer && r == Kind::Integer) {
    return RuntimeValue::integer(wrapping_add(*left.get_if<int64_t>(), *right.get_if<int64_t>()));
  }
  // A pair of Integers has returned above, so at least one side is a Float here.
  if (is_number(l) && is_number(r))
    return RuntimeValue::floating(as_double(left) + as_double(right));
  if (l == Kind::String && r == Kind::String) {
    return RuntimeValue::string(*left.get_if<std::string>() + *right.get_if<std::string>());
  }
  // Must come before the single-list cases, which would nest the other list as one element: [1] +
  // [2] gives [1, 2], not [1, [2]].
  if (l == Kind::List && r == Kind::List) {
    return concat_lists(*left.get_if<RuntimeValue::List>(), *right.get_if<RuntimeValue::List>());
  }
  // The other operand becomes a single element at its own end. Testing lists before strings makes
  // 'a' + [1] the list ['a', 1] instead of a text.
  if (l == Kind::List) return concat_lists(*left.get_if<RuntimeValue::List>(), {right});
  if (r == Kind::List) return concat_lists({left}, *right.get_if<RuntimeValue::List>());
  if (l == Kind::String) {
    // A kind for which to_text gives nothing falls through to the mismatch error at the end.
    if (std::optional<std::string> text = right.to_text()) {
      return RuntimeValue::string(*left.get_if<std::string>() + *text);
    }
  } else if (r == Kind::String) {
    if (std::optional<std::string> text = left.to_text()) {
      return RuntimeValue::string(*text + *right.get_if<std::string>());
    }
  }
  kind_mismatch("+", left, right, span);
}

RuntimeValue sub_values(const RuntimeValue& left, const RuntimeValue& right, Span span) {
  return numeric_arith(Arith::Sub, "-", left, right, span);
}

RuntimeValue mul_values(const RuntimeValue& left, const RuntimeValue& right, Span span) {
  return numeric_arith(Arith::Mul, "*", left, right, span);
}

RuntimeValue div_values(const RuntimeValue& left, const RuntimeValue& right, Span span) {
  const int64_t* divisor = right.get_if<int64_t>();
  // Tested before the kinds, so an Integer 0 on the right reports division by zero whatever the
  // left operand is.
  if (divisor != nullptr && *divisor == 0) division_by_zero(span);
  if (!is_number(left.kind()) || !is_number(right.kind())) kind_mismatch("/", left, right, span);
  if (left.kind() == Kind::Integer && divisor != nullptr) {
    const int64_t dividend = *left.get_if<int64_t>();
    if (dividend == kMinInteger && *divisor == -1) {
      throw EvalError("integer overflow: -9223372036854775808 / -1", span);
    }
    // Integer division truncates toward zero: -7 / 2 gives -3.
    return RuntimeValue::integer(dividend / *divisor);
  }
  // At least one side is a Float here.
  return RuntimeValue::floating(as_double(left) / as_double(right));
}

RuntimeValue rem_values(const RuntimeValue& left, const RuntimeValue& right, Span span) {
  if (!is_number(left.kind()) || !is_number(right.kind())) kind_mismatch("%", left, right, span);
  if (left.kind() == Kind::Integer && right.kind() == Kind::Integer) {
    const int64_t a = *left.get_if<int64_t>();
    const int64_t b = *right.get_if<int64_t>();
    if (b == 0) division_by_zero(span);
    if (a == kMinInteger && b == -1) {
      throw EvalError("integer overflow: -9223372036854775808 % -1", span);
    }
    // C++ gives the remainder the sign of the dividend, so -7 % 3 starts as -1 and the next line
    // lifts it to 2. With -7 % -3 the start is also -1 and the result again 2.
    int64_t r = a % b;
    if (r < 0) r += b < 0 ? -b : b;  // Euclidean: never negative; |b| > -r so no overflow
    return RuntimeValue::integer(r);
  }
  // fmod keeps the sign of the dividend, so -7.5 % 2 gives -1.5, unlike the Integer case above.
  return RuntimeValue::floating(std::fmod(as_double(left), as_double(right)));
}

RuntimeValue pow_values(const RuntimeValue& left, const RuntimeValue& right, Span span) {
  if (!is_number(left.kind()) || !is_number(right.kind())) kind_mismatch("^", left, right, span);
  // The result is a Float even for two Integers: 2 ^ 3 gives 8.0.
  return RuntimeValue::floating(std::pow(as_double(left), as_double(right)));
}

RuntimeValue regex_match(const RuntimeValue& left, const RuntimeValue& right, Span span) {
  const std::string* text = left.get_if<std::string>();
  const std::string* pattern = right.get_if<std::string>();
  if (text == nullptr || pattern == nullptr) return RuntimeValue::null();
  RE2::Options options;
  // A bad pattern is reported to the user through the EvalError below, so RE2 need not log it as
  // well.
  options.set_log_errors(false);
  // The user's pattern is compiled alone and matched against the whole text: FullMatch anchors
  // outside the pattern, so `a)|(b` is a syntax error rather than an unanchored alternative.
  const RE2 re(*pattern, options);
  // RE2 reports a bad pattern through ok() instead of throwing, so this test must come before the
  // match.
  if (!re.ok()) {
    throw EvalError("invalid regular expression `" + *pattern + "`: " + re.error(), span);
  }
  return RuntimeValue::boolean(RE2::FullMatch(*text, re));
}

RuntimeValue apply_binary_op(BinaryOp op, const RuntimeValue& left, const RuntimeValue& right,
                             Span span) {
  switch (op) {
    // A false side decides the result even when the other is Null: false AND Null is false, true
    // AND Null is Null. A non-Boolean operand counts as Null.
    case BinaryOp::And: {
      const int a = truth(left), b = truth(right);
      if (a < 0 || b < 0) return RuntimeValue::boolean(false);
      return a > 0 && b > 0 ? RuntimeValue::boolean(true) : RuntimeValue::null();
    }
    // The mirror image of AND: one true side is enough, and false needs both sides false.
    case BinaryOp::Or: {
      const int a = truth(left), b = truth(right);
      if (a > 0 || b > 0) return RuntimeValue::boolean(true);
      return a < 0 && b < 0 ? RuntimeValue::boolean(false) : RuntimeValue::null();
    }
    // No single side can decide XOR, so one unknown operand makes the result Null.
    case BinaryOp::Xor: {
      const int a = truth(left), b = truth(right);
      return a != 0 && b != 0 ? RuntimeValue::boolean(a != b) : RuntimeValue::null();
    }
    default:
      break;
  }
  // Has to follow the connectives, where a Null operand can still give true or false. It also
  // makes Null = Null yield Null, not true.
  if (left.is_null() || right.is_null()) return RuntimeValue::null();
  switch (op) {
    case BinaryOp::Eq:
      return RuntimeValue::boolean(RuntimeValue::equals(left, right));
    case BinaryOp::Ne:
      return RuntimeValue::boolean(!RuntimeValue::equals(left, right));
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::Le:
    case BinaryOp::Ge:
      return compare(op, left, right).value_or(RuntimeValue::null());
    case BinaryOp::Add:
      return add_values(left, right, span);
    case BinaryOp::Sub:
      return sub_values(left, right, span);
    case BinaryOp::Mul:
      return mul_values(left, right, span);
    case BinaryOp::Div:
      return div_values(left, right, span);
    case BinaryOp::Mod:
      return rem_values(left, right, span);
    case BinaryOp::Pow:
      return pow_values(left, right, span);
    case BinaryOp::RegexMatch:
      return regex_match(left, right, span);
    default:
      return RuntimeValue::null();  // AND, OR, XOR handled above
  }
}

// An operator other than Not is treated as unary minus.
RuntimeValue apply_unary_op(UnaryOp op, const RuntimeValue& operand) {
  if (op == UnaryOp::Not) {
    const bool* b = operand.get_if<bool>();
    return b ? RuntimeValue::boolean(!*b) : RuntimeValue::null();
  }
  if (const int64_t* i = operand.get_if<int64_t>())
    return RuntimeValue::integer(wrapping_sub(0, *i));
  // Negating directly keeps the sign of zero: 0.0 becomes -0.0, which 0 - 0.0 would not give.
  if (const double* d = operand.get_if<double>()) return RuntimeValue::floating(-*d);
  return RuntimeValue::null();
}

}  // namespace zelkra::query::exec
