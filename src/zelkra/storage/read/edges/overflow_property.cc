#include "zelkra/storage/read/edges/overflow_property.h"

#include <cstdint>
#include <utility>

#include "zelkra/core/json/tagged_json.h"

namespace zelkra::storage {
namespace {

// The plain integers read here: an optional minus, then 0 alone or up to 18 digits without a
// leading zero, which an int64 holds whatever they are.
constexpr size_t kMostDigits = 18;

// The answer for `text` when it is an object of plain integers whose keys are ASCII without
// escapes or control characters (so that a key's bytes are the key); none for any other text.
// As the general reader, a key met twice answers its last value.
std::optional<std::optional<core::Value>> simple_property(std::string_view text,
                                                          std::string_view name) {
  const size_t n = text.size();
  if (n < 2 || text[0] != '{') return std::nullopt;
  std::optional<core::Value> found;
  size_t i = 1;
  if (text[i] == '}') {
    if (i + 1 != n) return std::nullopt;
    return found;
  }
  while (true) {
    if (i >= n || text[i] != '"') return std::nullopt;
    const size_t key = ++i;
    while (i < n && text[i] != '"') {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
      ++i;
    }
    if (i >= n) return std::nullopt;
    const std::string_view k = text.substr(key, i - key);
    ++i;
    if (i >= n || text[i] != ':') return std::nullopt;
    ++i;
    const bool negative = i < n && text[i] == '-';
    if (negative) ++i;
    const size_t digits = i;
    uint64_t magnitude = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    const size_t count = i - digits;
    if (count == 0 || count > kMostDigits) return std::nullopt;
    if (text[digits] == '0' && (count > 1 || negative)) return std::nullopt;
    if (k == name) {
      const auto value = static_cast<int64_t>(magnitude);
      found = core::Value::i64(negative ? -value : value);
    }
    if (i >= n) return std::nullopt;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] == '}' && i + 1 == n) return found;
    return std::nullopt;
  }
}

}  // namespace

std::optional<core::Value> overflow_property(std::string_view text, std::string_view name) {
  if (std::optional<std::optional<core::Value>> simple = simple_property(text, name)) {
    return std::move(*simple);
  }
  return core::value_json::property_from_json(text, name);
}

}  // namespace zelkra::storage
