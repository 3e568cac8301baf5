/*
 * Turns environment values into checked limits for text and vector index builds, and reports bad
 * settings as precondition errors. read_index_build_memory returns none for an unset budget but
 * throws for a malformed one, so its callers fall back to the default only when nothing was set.
 * Each builder then applies its own minimum, and the text one also checks its spool directory
 * through stat_error. That check describes the path at the time of the call, while the spool file
 * is created later by new_spool_file.
 */
#include "zelkra/storage/index/index_build_settings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// The operating system's text for a failed metadata read of `dir` (links followed), or none
// when the read succeeds; `is_dir` tells whether the metadata describes a directory.
std::optional<std::string> stat_error(const std::filesystem::path& dir, bool& is_dir) {
  struct stat st {};
  // errno is read at once, before another call can change it. On failure is_dir is left as the
  // caller set it.
  if (::stat(dir.c_str(), &st) != 0) return core::IoError::from_errno(errno).what();
  is_dir = S_ISDIR(st.st_mode);
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> read_index_build_memory(const core::EnvLookup& env, BudgetWording wording) {
  const auto raw = env(kIndexBuildMemoryEnv);
  if (!raw) return std::nullopt;
  if (!core::is_valid_utf8(*raw)) {
    throw StorageError::precondition(fmt::format("{} is not valid UTF-8", kIndexBuildMemoryEnv));
  }
  // The wording changes the rule as well as the message: ExactPositiveByteCount refuses zero here,
  // while ExactByteCount returns it and leaves the caller's minimum to reject it.
  const bool positive = wording == BudgetWording::ExactPositiveByteCount;
  const char* reason = nullptr;
  // A null reason cannot be formatted as text, so parse_u64 has to set it whenever it returns no
  // value.
  const auto value = core::parse_u64(*raw, reason);
  if (!value) {
    throw StorageError::precondition(fmt::format("{} must be an exact {}byte count: {}",
                                                 kIndexBuildMemoryEnv, positive ? "positive " : "",
                                                 reason));
  }
  if (positive && *value == 0) {
    throw StorageError::precondition(
        fmt::format("{} must be greater than zero", kIndexBuildMemoryEnv));
  }
  return value;
}

std::optional<std::filesystem::path> index_build_spool_dir(const core::EnvLookup& env) {
  // The first non-empty value wins. A variable set to an empty string counts as unset and the next
  // name is tried; whether the directory exists is not checked here.
  for (const char* name : {kIndexBuildSpoolDirEnv, kCompactionSpoolDirEnv, kSpoolDirEnv}) {
    if (auto dir = env(name); dir && !dir->empty()) return std::filesystem::path(*dir);
  }
  return std::nullopt;
}

void TextV4ExternalLimits::validate() const {
  if (memory_budget_bytes < kTextV4MinMemoryBytes) {
    throw StorageError::precondition(
        fmt::format("text v4 external memory budget {} is below "
                    "minimum {}",
                    memory_budget_bytes, kTextV4MinMemoryBytes));
  }
  if (filter_distinct_value_cap == 0 || posting_block_docs == 0 || dictionary_block_terms == 0) {
    throw StorageError::precondition("text v4 external cardinality limits must be positive");
  }
  // Without a directory there is nothing to look up, and new_spool_file uses the system's
  // temporary directory instead.
  if (!spool_dir) return;
  bool is_dir = false;
  if (auto error = stat_error(*spool_dir, is_dir)) {
    throw StorageError::precondition(
        fmt::format("text v4 spool directory {} is inaccessible: {}", spool_dir->native(), *error));
  }
  if (!is_dir) {
    throw StorageError::precondition(
        fmt::format("text v4 spool path {} is not a directory", spool_dir->native()));
  }
}

SpoolTempFile TextV4ExternalLimits::new_spool_file() const {
  return spool_dir ? SpoolTempFile::create_in(*spool_dir)
                   : SpoolTempFile::create_in(system_temp_dir());
}

TextV4ExternalLimits IndexBuildSettings::from_env(uint64_t posting_block_docs,
                                                  uint64_t dictionary_block_terms,
                                                  int32_t zstd_level, const core::EnvLookup& env) {
  TextV4ExternalLimits limits;
  limits.memory_budget_bytes = read_index_build_memory(env, BudgetWording::ExactByteCount)
                                   .value_or(kIndexBuildDefaultMemoryBytes);
  limits.spool_dir = index_build_spool_dir(env);
  limits.filter_distinct_value_cap = 4096;
  limits.posting_block_docs = posting_block_docs;
  limits.dictionary_block_terms = dictionary_block_terms;
  limits.zstd_level = zstd_level;
  // Validation comes last because it reads the fields set above; a zero posting_block_docs or
  // dictionary_block_terms from the caller throws here.
  limits.validate();
  return limits;
}

// Returns a whole limits object in which only memory_bytes is set here. The default goes through
// the same minimum check as a value from the environment.
VectorV6ExternalLimits index_build_memory_bytes(const core::EnvLookup& env) {
  VectorV6ExternalLimits limits;
  limits.memory_bytes = read_index_build_memory(env, BudgetWording::ExactByteCount)
                            .value_or(kIndexBuildDefaultMemoryBytes);
  if (limits.memory_bytes < kVectorV6MinMemoryBytes) {
    throw StorageError::precondition(
        fmt::format("vector v6 external memory budget {} is below minimum {}", limits.memory_bytes,
                    kVectorV6MinMemoryBytes));
  }
  return limits;
}

// Makes the same two checks as TextV4ExternalLimits::validate with its own messages. A normal
// return means that the path led to a directory when it was read.
void ensure_text_compaction_spool_dir(const std::filesystem::path& dir) {
  bool is_dir = false;
  if (auto error = stat_error(dir, is_dir)) {
    throw StorageError::precondition(fmt::format(
        "text compaction spool directory {} is not accessible: {}", dir.native(), *error));
  }
  if (!is_dir) {
    throw StorageError::precondition(
        fmt::format("text compaction spool path {} is not a directory", dir.native()));
  }
}

}  // namespace zelkra::storage
