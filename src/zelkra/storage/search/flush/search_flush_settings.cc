/*
 * Turns two environment variables into checked numbers and divides a flush's build memory. Both
 * readers take the same path: fetch and trim the text, use the default only if the variable is
 * unset, parse, then apply the range rule. The two functions that divide memory take the amount as
 * an argument and read no environment.
 */
#include "zelkra/storage/search/flush/search_flush_settings.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage::search_flush {
namespace {

using core::StorageError;

// The trimmed value, none when unset; refuses bytes that are not UTF-8.
std::optional<std::string> setting_text(const core::EnvLookup& env, const char* name) {
  std::optional<std::string> raw = env(name);
  if (!raw) return std::nullopt;
  // Checked before trimming, which looks for Unicode white space and so needs well-formed text.
  if (!core::is_valid_utf8(*raw)) {
    throw StorageError::precondition(fmt::format("{} is not valid UTF-8", name));
  }
  // A variable that is set but blank gives an empty string, not none, so the callers refuse it at
  // parsing instead of using the default.
  return std::string(core::trim_unicode_whitespace(*raw));
}

}  // namespace

uint64_t max_segments_from_env(const core::EnvLookup& env) {
  const std::optional<std::string> text = setting_text(env, kMaxSegmentsVar);
  if (!text) return kDefaultMaxSegments;
  // Set by parse_u64 when it returns no value, and read only in that case.
  const char* reason = nullptr;
  const std::optional<uint64_t> value = core::parse_u64(*text, reason);
  if (!value) {
    throw StorageError::precondition(
        fmt::format("{} must be an exact integer: {}", kMaxSegmentsVar, reason));
  }
  if (*value < 2) {
    throw StorageError::precondition(fmt::format("{} must be at least {}", kMaxSegmentsVar, 2));
  }
  return *value > kMaxSegmentsCeiling ? kMaxSegmentsCeiling : *value;
}

uint64_t build_memory_from_env(const core::EnvLookup& env) {
  const std::optional<std::string> text = setting_text(env, kBuildMemoryVar);
  if (!text) return kDefaultBuildMemory;
  const char* reason = nullptr;
  const std::optional<uint64_t> value = core::parse_u64(*text, reason);
  if (!value) {
    throw StorageError::precondition(
        fmt::format("{} must be an exact byte count: {}", kBuildMemoryVar, reason));
  }
  if (*value == 0)
    throw StorageError::precondition(fmt::format("{} must be positive", kBuildMemoryVar));
  return *value;
}

uint64_t per_builder_memory(uint64_t memory, uint64_t builders) {
  // Zero builders count as one to avoid dividing by zero. With 2'097'152 bytes and 2 builders,
  // half is 1'048'576 and each share 524'288, which just passes.
  const uint64_t each = (memory / 2) / (builders == 0 ? 1 : builders);
  if (each < kMinBuilderMemory) {
    throw StorageError::precondition(fmt::format(
        "{}={} cannot fund {} concurrent search builders; each requires at least {} bytes",
        kBuildMemoryVar, memory, builders, kMinBuilderMemory));
  }
  return each;
}

// Integer division gives 0 for 1 to 3 bytes, amounts that build_memory_from_env accepts, so the
// budget is raised to 1.
uint64_t before_image_chunk_budget(uint64_t memory) { return memory / 4 == 0 ? 1 : memory / 4; }

}  // namespace zelkra::storage::search_flush
