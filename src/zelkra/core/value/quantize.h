// Symmetric int8 quantisation of a float vector into the payload of Value::VecI8, and the float
// components a stored value stands for.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "zelkra/core/value/value.h"

namespace zelkra::core {

// scale = (largest finite magnitude) / 127 in 32-bit arithmetic; each finite element becomes
// x / scale rounded half away from zero and clamped to -127..127; NaN and infinite elements
// become 0. No elements, or no non-zero finite element, give scale 0 and all-zero codes.
// The code -128 is never produced.
VecI8 quantize_i8(std::span<const float> values);

// The float components of a vector value: a float vector's elements, an int8 vector's codes
// times its scale, or a list of numbers each rounded to float (the form a write stores such a
// list in once a vector index covers the property, so values written before the index read
// alike). Anything else, or a list holding another kind, has none.
std::optional<std::vector<float>> vector_components(const Value& value);

}  // namespace zelkra::core
