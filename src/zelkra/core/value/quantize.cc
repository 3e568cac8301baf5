#include "zelkra/core/value/quantize.h"

#include <algorithm>
#include <cmath>

namespace zelkra::core {

VecI8 quantize_i8(std::span<const float> values) {
  float max_abs = 0;
  for (const float x : values) {
    if (std::isfinite(x)) max_abs = std::max(max_abs, std::fabs(x));
  }
  VecI8 out;
  out.codes.assign(values.size(), 0);
  if (max_abs == 0) return out;
  const float scale = max_abs / 127.0f;
  out.scale = scale;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) continue;
    const float q = std::round(values[i] / scale);  // halves away from zero
    if (std::isnan(q)) continue;
    out.codes[i] = static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f));
  }
  return out;
}

}  // namespace zelkra::core
