/*
 * Reads retry and duration settings from environment variables. env_text fetches and trims a
 * variable, parse_unsigned_decimal turns digits into a number, and env_duration and from_env
 * combine the two. A value that cannot be used comes back as nullopt rather than as an error.
 */
#include "zelkra/storage/object_store/store_env.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage {
namespace {

std::optional<std::string_view> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !core::is_valid_utf8(raw)) return std::nullopt;
  return core::trim_unicode_whitespace(raw);
}

}  // namespace

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked at both steps: 18446744073709551616 passes the last multiplication and overflows on
    // adding the final 6.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<std::chrono::milliseconds> env_duration(const char* name) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  uint64_t unit_ms = 1000;
  // Tested before the lone s, which would otherwise leave 250m from 250ms and fail the parse.
  if (t.size() >= 2 && t.substr(t.size() - 2) == "ms") {
    t.remove_suffix(2);
    unit_ms = 1;
  } else if (!t.empty() && t.back() == 's') {
    t.remove_suffix(1);
  }
  const auto count = parse_unsigned_decimal(core::trim_unicode_whitespace(t));
  if (!count) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t ms;
  if (__builtin_mul_overflow(*count, unit_ms, &ms) || ms > kMax) ms = kMax;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::optional<StoreRetryConfig> StoreRetryConfig::from_env() {
  const auto timeout = env_duration("ZELKRA_STORE_RETRY_TIMEOUT");
  const auto text = env_text("ZELKRA_STORE_MAX_RETRIES");
  const auto retries = text ? parse_unsigned_decimal(*text) : std::nullopt;
  // One usable variable is enough; the other field keeps its default, so 5 retries alone still
  // come with the 180 s timeout.
  if (!timeout && !retries) return std::nullopt;
  StoreRetryConfig config;
  if (retries) config.max_retries = *retries;
  if (timeout) config.retry_timeout = *timeout;
  return config;
}

}  // namespace zelkra::storage
