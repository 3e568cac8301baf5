/*
 * Maps float vectors to int8 codes with one shared scale, and turns stored vector values or number
 * lists back into floats by multiplying or casting.
 */
#include "zelkra/core/value/quantize.h"

#include <algorithm>
#include <cmath>

namespace zelkra::core {

VecI8 quantize_i8(std::span<const float> values) {
  float max_abs = 0;
  for (const float x : values) {
    // An infinite maximum would make the scale infinite and every finite code 0.
    if (std::isfinite(x)) max_abs = std::max(max_abs, std::fabs(x));
  }
  VecI8 out;
  out.codes.assign(values.size(), 0);
  // Returns before a division by zero.
  if (max_abs == 0) return out;
  const float scale = max_abs / 127.0f;
  out.scale = scale;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) continue;
    const float q = std::round(values[i] / scale);  // halves away from zero
    // A tiny max_abs can underflow to scale 0, and 0 / 0 is NaN, which has no defined conversion
    // to int8_t.
    if (std::isnan(q)) continue;
    out.codes[i] = static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f));
  }
  return out;
}

std::optional<std::vector<float>> vector_components(const Value& value) {
  if (const auto* floats = value.get_if<std::vector<float>>()) return *floats;
  if (const auto* q = value.get_if<VecI8>()) {
    std::vector<float> out;
    out.reserve(q->codes.size());
    for (const int8_t code : q->codes) out.push_back(static_cast<float>(code) * q->scale);
    return out;
  }
  const auto* list = value.get_if<Value::List>();
  if (list == nullptr) return std::nullopt;
  std::vector<float> out;
  out.reserve(list->size());
  for (const Value& item : *list) {
    if (const auto* i = item.get_if<int64_t>()) {
      out.push_back(static_cast<float>(*i));
    } else if (const auto* d = item.get_if<double>()) {
      out.push_back(static_cast<float>(*d));
    } else {
      // One non-numeric item discards the whole list.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace zelkra::core
