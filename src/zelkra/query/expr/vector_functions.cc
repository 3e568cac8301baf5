/*
 * Computes vector scores for the query functions and for reranking. Both scoring entry points turn
 * their arguments into 32-bit floats through vector_argument, compare the dimensions and only then
 * call score, whose loops rely on equal lengths. Null arguments and undefined cosines end as an
 * empty result or a Null, while wrong kinds, non-numeric elements and unequal dimensions throw
 * EvalError with the caller's span.
 */
#include "zelkra/query/expr/vector_functions.h"

#include <cmath>
#include <string>

#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::EvalError;

// Narrowing happens here, before any arithmetic, so the later double-precision sums cannot bring
// back lost digits: the integer 16777217 becomes 16777216. Null and every other kind give none,
// which callers turn into an error.
std::optional<float> numeric_component(const RuntimeValue& v) {
  if (const int64_t* i = v.get_if<int64_t>()) return static_cast<float>(*i);
  if (const double* d = v.get_if<double>()) return static_cast<float>(*d);
  return std::nullopt;
}

// Indexes `b` by the length of `a`, so `b` must be at least as long; callers check this first.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  // Adding -0.0 leaves every number as it is, including -0.0, whereas a start of 0.0 would turn a
  // sum of negative zeros positive. Two empty vectors therefore give -0.0.
  double sum = -0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

double squared_norm(const std::vector<float>& a) { return dot(a, a); }

double euclidean(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = -0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Both sides are widened before subtracting, so the difference is not rounded to 32 bits. For
    // {1, 2} and {4, 6} the squares are 9 and 16, and the result is 5.
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  return std::sqrt(sum);
}

std::optional<double> cosine(const std::vector<float>& a, const std::vector<float>& b) {
  const double na = squared_norm(a);
  const double nb = squared_norm(b);
  // A zero vector has no direction, and dividing by its norm would give NaN. Empty vectors end
  // here too, since -0.0 == 0. Otherwise {3, 4} and {4, 3} give 24 / (5 * 5) = 0.96.
  if (na == 0 || nb == 0) return std::nullopt;
  return dot(a, b) / (std::sqrt(na) * std::sqrt(nb));
}

std::optional<double> score(VectorMetric metric, const std::vector<float>& a,
                            const std::vector<float>& b) {
  switch (metric) {
    case VectorMetric::Cosine:
      return cosine(a, b);
    case VectorMetric::Dot:
      return dot(a, b);
    case VectorMetric::Euclidean:
      return euclidean(a, b);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<float>> vector_argument(const RuntimeValue& value,
                                                  std::string_view function, parser::Span span) {
  if (value.is_null()) return std::nullopt;
  if (const RuntimeValue::List* list = value.get_if<RuntimeValue::List>()) {
    std::vector<float> out;
    out.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      const std::optional<float> f = numeric_component((*list)[i]);
      if (!f) {
        // The index in the message counts from 0, and the first bad element ends the conversion.
        throw EvalError(std::string(function) + ": vector elements must be numeric; got " +
                            std::string((*list)[i].type_name()) + " at index " + std::to_string(i),
                        span);
      }
      out.push_back(*f);
    }
    return out;
  }
  if (const std::vector<float>* v = value.get_if<std::vector<float>>()) return *v;
  if (const core::VecI8* q = value.get_if<core::VecI8>()) {
    std::vector<float> out;
    out.reserve(q->codes.size());
    for (int8_t code : q->codes) out.push_back(static_cast<float>(code) * q->scale);
    return out;
  }
  throw EvalError(
      std::string(function) + " requires vectors; got " + std::string(value.type_name()), span);
}

std::optional<double> vector_similarity(VectorMetric metric, const RuntimeValue& a,
                                        const RuntimeValue& b, parser::Span span) {
  // Both arguments are read before either is tested for Null, so a `b` of the wrong kind throws
  // even when `a` is Null.
  const std::optional<std::vector<float>> va = vector_argument(a, "vector", span);
  const std::optional<std::vector<float>> vb = vector_argument(b, "vector", span);
  if (!va || !vb) return std::nullopt;
  if (va->size() != vb->size()) {
    throw EvalError("vector dimension mismatch (" + std::to_string(va->size()) + " vs " +
                        std::to_string(vb->size()) + ")",
                    span);
  }
  return score(metric, *va, *vb);
}

RuntimeValue vector_function(const RuntimeValue& value, parser::Span span) {
  if (value.is_null()) return RuntimeValue::null();
  if (const RuntimeValue::List* list = value.get_if<RuntimeValue::List>()) {
    std::vector<float> out;
    out.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      const std::optional<float> f = numeric_component((*list)[i]);
      if (!f) {
        throw EvalError("vector() requires numeric elements; got " +
                            std::string((*list)[i].type_name()) + " at index " + std::to_string(i),
                        span);
      }
      out.push_back(*f);
    }
    return RuntimeValue::vector(std::move(out));
  }
  // Only a Vector passes through; a Vector8 is refused here although vector_argument accepts it.
  if (value.kind() == RuntimeValue::Kind::Vector) return value;
  throw EvalError("vector() requires a list of numbers; got " + std::string(value.type_name()),
                  span);
}

RuntimeValue vector_metric_function(std::string_view name, VectorMetric metric,
                                    const std::vector<RuntimeValue>& args, parser::Span span) {
  if (args.size() != 2) {
    throw EvalError("`" + std::string(name) + "` expects exactly 2 vectors", span);
  }
  const std::optional<std::vector<float>> a = vector_argument(args[0], name, span);
  // A Null first argument returns at once, so the second is not examined and cannot throw, unlike
  // in vector_similarity.
  if (!a) return RuntimeValue::null();
  const std::optional<std::vector<float>> b = vector_argument(args[1], name, span);
  if (!b) return RuntimeValue::null();
  if (a->size() != b->size()) {
    throw EvalError(std::string(name) + ": vectors must have the same dimension (" +
                        std::to_string(a->size()) + " vs " + std::to_string(b->size()) + ")",
                    span);
  }
  const std::optional<double> s = score(metric, *a, *b);
  // An undefined cosine becomes Null, not an error.
  return s ? RuntimeValue::floating(*s) : RuntimeValue::null();
}

}  // namespace zelkra::query::exec
