#include "zelkra/storage/read/edges/overflow_property.h"

#include <cstdint>
#include <utility>

#include "zelkra/core/json/tagged_json.h"

namespace zelkra::storage {
namespace {

// The plain integers read here: an optional minus, then 0 alone or up to 18 digits without a
// leading zero, which an int64 holds whatever they are.
constexpr size_t kMostDigits = 18;

// Calls on_entry(key, value) for each entry of `text` when it is an object of plain integers
// whose keys are ASCII without escapes or control characters (so that a key's bytes are the
// key), in text order; false, at the first byte that breaks that form, for any other text.
template <class OnEntry>
bool scan_simple_object(std::string_view text, OnEntry&& on_entry) {
  const size_t n = text.size();
  if (n < 2 || text[0] != '{') return false;
  size_t i = 1;
  if (text[i] == '}') return i + 1 == n;
  while (true) {
    if (i >= n || text[i] != '"') return false;
    const size_t key = ++i;
    while (i < n && text[i] != '"') {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++i;
    }
    if (i >= n) return false;
    const std::string_view k = text.substr(key, i - key);
    ++i;
    if (i >= n || text[i] != ':') return false;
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
    if (count == 0 || count > kMostDigits) return false;
    if (text[digits] == '0' && (count > 1 || negative)) return false;
    const auto value = static_cast<int64_t>(magnitude);
    on_entry(k, negative ? -value : value);
    if (i >= n) return false;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    return text[i] == '}' && i + 1 == n;
  }
}

// The answer for `text` when scan_simple_object reads it; none for any other text. As the
// general reader, a key met twice answers its last value.
std::optional<std::optional<core::Value>> simple_property(std::string_view text,
                                                          std::string_view name) {
  std::optional<core::Value> found;
  const bool simple = scan_simple_object(text, [&](std::string_view key, int64_t value) {
    if (key == name) found = core::Value::i64(value);
  });
  if (!simple) return std::nullopt;
  return found;
}

}  // namespace

std::optional<core::Value> overflow_property(std::string_view text, std::string_view name) {
  if (std::optional<std::optional<core::Value>> simple = simple_property(text, name)) {
    return std::move(*simple);
  }
  return core::value_json::property_from_json(text, name);
}

bool simple_overflow_properties(std::string_view text, std::span<const std::string> names,
                                std::vector<std::optional<core::Value>>& found) {
  found.assign(names.size(), std::nullopt);
  const bool simple = scan_simple_object(text, [&](std::string_view key, int64_t value) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key) found[i] = core::Value::i64(value);
    }
  });
  if (!simple) found.assign(names.size(), std::nullopt);
  return simple;
}

}  // namespace zelkra::storage
