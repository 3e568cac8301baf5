/*
 * Turns environment variables into memory limits and a spool location for index builds. One reader
 * splits a pass-wide byte budget among concurrent collectors, the other fills a settings object
 * for a vector v5 base build. Both take the lookup as a parameter, keep no state between calls and
 * report a number they cannot parse by throwing StorageError, the first as a precondition and the
 * second as an invariant.
 */
#include "zelkra/storage/search/compaction/delta_run/index_build_budget.h"

#include <fmt/format.h>

#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/index/index_build_settings.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/vector/base/external_builder.h"

namespace zelkra::storage::compaction {

using core::StorageError;

std::optional<uint64_t> index_build_memory_budget(uint64_t collectors, const core::EnvLookup& env) {
  // Returning here keeps the division below away from zero, and it happens before the variable is
  // read, so a malformed value raises no error when nothing needs funding.
  if (collectors == 0) return std::nullopt;
  uint64_t total = kCompactionIndexBuildDefaultBytes;
  if (const auto raw = env(kIndexBuildMemoryEnv)) {
    if (!core::is_valid_utf8(*raw)) {
      throw StorageError::precondition(fmt::format("{} is not valid UTF-8", kIndexBuildMemoryEnv));
    }
    const char* reason = nullptr;
    const auto value = core::parse_u64(core::trim_unicode_whitespace(*raw), reason);
    if (!value) {
      throw StorageError::precondition(
          fmt::format("{} must be an exact positive byte count: {}", kIndexBuildMemoryEnv, reason));
    }
    if (*value == 0) {
      throw StorageError::precondition(
          fmt::format("{} must be greater than zero", kIndexBuildMemoryEnv));
    }
    total = *value;
  }
  // The division rounds down and the remainder goes unused: 131071 bytes for 2 collectors give
  // 65535 each, one byte short of the minimum.
  const uint64_t share = total / collectors;
  if (share < kMinCollectorShareBytes) {
    throw StorageError::precondition(fmt::format(
        "{}={} cannot fund {} concurrent search-index collectors: each requires at least {} bytes",
        kIndexBuildMemoryEnv, total, collectors, kMinCollectorShareBytes));
  }
  return share;
}

vector_v5::VectorV5BuildSettings vector_v5_build_settings_from_env(const core::EnvLookup& env) {
  vector_v5::VectorV5BuildSettings settings;
  settings.spool_dir = system_temp_dir();
  for (const char* name : {kIndexBuildSpoolDirEnv, kCompactionSpoolDirEnv, kSpoolDirEnv}) {
    if (const auto dir = env(name)) {
      settings.spool_dir = *dir;
      break;
    }
  }
  settings.memory_budget = kCompactionIndexBuildDefaultBytes;
  settings.quantile_sample_rows = 16'384;
  // A value that is not valid UTF-8 leaves the default in place here, whereas the budget reader
  // above throws for it.
  if (const auto raw = env(kIndexBuildMemoryEnv); raw && core::is_valid_utf8(*raw)) {
    const char* reason = nullptr;
    const auto value = core::parse_u64(*raw, reason);
    if (!value) {
      throw StorageError::invariant(
          fmt::format("{} must be an integer: {}", kIndexBuildMemoryEnv, reason));
    }
    settings.memory_budget = *value;
  }
  // The builder's checks; the probe builder and its empty spool are dropped at once.
  vector_v5::VectorV5ExternalBuilder::create(settings);
  return settings;
}

}  // namespace zelkra::storage::compaction
