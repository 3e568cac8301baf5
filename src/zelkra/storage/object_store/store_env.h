// Store settings from the environment: request timeout and retries of the cloud stores.
//
//   ZELKRA_STORE_REQUEST_TIMEOUT  duration: "250ms", "30s", "30" (seconds), blanks allowed
//   ZELKRA_STORE_RETRY_TIMEOUT    duration, default 180 s when retries are configured
//   ZELKRA_STORE_MAX_RETRIES      unsigned decimal, default 10 when retries are configured
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zelkra::storage {

// A duration variable: unset, not valid UTF-8 or malformed gives nullopt. Trimmed; a text of
// at least two bytes ending in "ms" counts milliseconds, otherwise one trailing 's' is dropped
// and the rest counts seconds; the count is an unsigned 64-bit decimal with an optional '+'.
// Durations beyond the range of milliseconds saturate.
std::optional<std::chrono::milliseconds> env_duration(const char* name);

// Parses an unsigned 64-bit decimal: optional leading '+', then digits only; nullopt for an
// empty text, a lone sign, '-', any other character or overflow.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;

struct StoreBackoff {
  std::chrono::milliseconds initial{100};
  std::chrono::milliseconds max{15'000};
  double base = 2.0;
};

struct StoreRetryConfig {
  uint64_t max_retries = 10;
  std::chrono::milliseconds retry_timeout{180'000};
  StoreBackoff backoff;

  // nullopt (the client's own retry defaults) unless ZELKRA_STORE_RETRY_TIMEOUT gives a
  // duration or ZELKRA_STORE_MAX_RETRIES parses.
  static std::optional<StoreRetryConfig> from_env();
};

}  // namespace zelkra::storage
