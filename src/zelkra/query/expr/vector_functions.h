// vector(), dot_product, cosine_similarity, euclidean_distance and the exact similarity that
// reranks vector-search candidates. Components are 32-bit floats; products, differences and
// sums are taken in double precision, element by element, the sums starting from -0.0.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::exec {

enum class VectorMetric : uint8_t { Cosine, Dot, Euclidean };

// The components of a List of numbers, a Vector or a Vector8 (codes times scale, in 32-bit
// floats); none for Null. Throws plan::EvalError for other kinds and non-numeric elements.
std::optional<std::vector<float>> vector_argument(const RuntimeValue& value,
                                                  std::string_view function, parser::Span span);

// The score of `metric` between two vectors; none when either is Null or a cosine is undefined.
std::optional<double> vector_similarity(VectorMetric metric, const RuntimeValue& a,
                                        const RuntimeValue& b, parser::Span span);

// vector(x): a List of numbers as a Vector, a Vector unchanged, Null as Null.
RuntimeValue vector_function(const RuntimeValue& value, parser::Span span);

// dot_product, cosine_similarity or euclidean_distance, by `name`.
RuntimeValue vector_metric_function(std::string_view name, VectorMetric metric,
                                    const std::vector<RuntimeValue>& args, parser::Span span);

}  // namespace zelkra::query::exec
