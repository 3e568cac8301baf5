// Symmetric int8 quantisation of a float vector into the payload of Value::VecI8.
#pragma once

#include <span>

#include "zelkra/core/value/value.h"

namespace zelkra::core {

// scale = (largest finite magnitude) / 127 in 32-bit arithmetic; each finite element becomes
// x / scale rounded half away from zero and clamped to -127..127; NaN and infinite elements
// become 0. No elements, or no non-zero finite element, give scale 0 and all-zero codes.
// The code -128 is never produced.
VecI8 quantize_i8(std::span<const float> values);

}  // namespace zelkra::core
