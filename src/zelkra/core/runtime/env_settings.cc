/*
 * Turns environment variables into numbers and switches. The strict readers pass through
 * strict_env and throw a precondition error on malformed text, while the lenient ones start from
 * raw_env and settle on a fallback. Numbers share parse_u64, which reports failure through its
 * return value and leaves it to the caller to throw or fall back.
 */
#include "zelkra/core/runtime/env_settings.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::core {
namespace {

// The view borrows the text from env_value, so the readers parse or copy it before they return.
std::optional<std::string_view> raw_env(const char* name) {
  const char* value = core::env_value(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The trimmed value of a set variable, or none when unset; a value that is not UTF-8 fails.
std::optional<std::string_view> strict_env(const char* name) {
  const auto raw = raw_env(name);
  if (!raw) return std::nullopt;
  if (!is_valid_utf8(*raw)) {
    throw StorageError::precondition(fmt::format("{} is not valid UTF-8", name));
  }
  return trim_unicode_whitespace(*raw);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; the bytes of multi-byte UTF-8 characters pass
    // through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Sets `reason` only on failure, so callers read it only when the result is empty.
std::optional<uint64_t> parse_u64(std::string_view text, const char*& reason) {
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::string_view digits = text;
  // Drops one plus at most: "++5" becomes "+5" and fails on its first character.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    reason = "invalid digit found in string";
    return std::nullopt;
  }
  // Digits are checked and accumulated left to right, so the first of the two faults met wins.
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      reason = "invalid digit found in string";
      return std::nullopt;
    }
    // Each builtin returns true when the result leaves 64 bits. For 18446744073709551616 the last
    // step holds 1844674407370955161; times ten still fits, and adding 6 overflows.
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      reason = "number too large to fit in target type";
      return std::nullopt;
    }
  }
  return value;
}

uint64_t env_usize_at_least(const char* name, uint64_t default_value) {
  constexpr uint64_t kMin = 2;
  constexpr uint64_t kMax = 32;
  const auto text = strict_env(name);
  // The default is returned as given, without being held to the bounds below.
  if (!text) return default_value;
  const char* reason = nullptr;
  const auto value = parse_u64(*text, reason);
  if (!value) {
    throw StorageError::precondition(fmt::format("{} must be an exact integer: {}", name, reason));
  }
  if (*value < kMin)
    throw StorageError::precondition(fmt::format("{} must be at least {}", name, kMin));
  // Too large is lowered while too small is refused: 40 gives 32, but 1 throws.
  return *value > kMax ? kMax : *value;
}

uint64_t env_positive_u64(const char* name, uint64_t default_value) {
  const auto text = strict_env(name);
  if (!text) return default_value;
  const char* reason = nullptr;
  const auto value = parse_u64(*text, reason);
  if (!value) {
    throw StorageError::precondition(
        fmt::format("{} must be an exact positive integer: {}", name, reason));
  }
  if (*value == 0)
    throw StorageError::precondition(fmt::format("{} must be greater than zero", name));
  return *value;
}

uint64_t env_usize_or(const char* name, uint64_t default_value) {
  const auto raw = raw_env(name);
  if (!raw || !is_valid_utf8(*raw)) return default_value;
  const char* reason = nullptr;
  // The reason is discarded, since every parse failure gives the same default.
  return parse_u64(trim_unicode_whitespace(*raw), reason).value_or(default_value);
}

bool env_bool_flag(const char* name) {
  const auto text = strict_env(name);
  if (!text) return false;
  const std::string word = ascii_lower(*text);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  // A variable set to an empty or blank value also ends here, unlike an unset one.
  throw StorageError::precondition(
      fmt::format("{} must be one of 1/0, true/false, yes/no, or on/off", name));
}

bool env_feature_switch(const char* name) {
  const auto raw = raw_env(name);
  if (!raw || !is_valid_utf8(*raw)) return false;
  const std::string word = ascii_lower(trim_unicode_whitespace(*raw));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool env_cache_switch(const char* name) {
  const auto raw = raw_env(name);
  // Compares the untrimmed bytes, so "0 " leaves the switch on.
  return !(raw && *raw == "0");
}

}  // namespace zelkra::core
