// Settings of the external index builders, read afresh from the environment at every build:
// the memory budget (ZELKRA_INDEX_BUILD_MEMORY_BYTES) and the spool directory of index builds
// (the first of ZELKRA_INDEX_BUILD_SPOOL_DIR, ZELKRA_COMPACTION_SPOOL_DIR, ZELKRA_SPOOL_DIR that
// is set and not empty, else the system temporary directory).
//
// Every builder reads the two variables by the same rule, so that no value passes one builder
// and fails every build at the next: the budget is never trimmed (a blank around the digits is
// refused everywhere), and an empty spool variable counts as unset everywhere (the next one in
// the chain is taken, never an empty path). Readers differ only in their default, their
// minimum and the wording of their refusal. Every error here is StorageError::Precondition.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/spool_temp_file.h"

namespace zelkra::storage {

inline constexpr const char* kIndexBuildMemoryEnv = "ZELKRA_INDEX_BUILD_MEMORY_BYTES";
inline constexpr const char* kIndexBuildSpoolDirEnv = "ZELKRA_INDEX_BUILD_SPOOL_DIR";
inline constexpr const char* kCompactionSpoolDirEnv = "ZELKRA_COMPACTION_SPOOL_DIR";
// The budget of one segment builder when the variable is unset.
inline constexpr uint64_t kIndexBuildDefaultMemoryBytes = 64ull << 20;
inline constexpr uint64_t kTextV4MinMemoryBytes = 262'144;
inline constexpr uint64_t kVectorV6MinMemoryBytes = 524'288;

// How a reader words a malformed budget: "{} must be an exact byte count: {}", or "{} must be
// an exact positive byte count: {}" together with "{} must be greater than zero" for 0.
enum class BudgetWording { ExactByteCount, ExactPositiveByteCount };

// ZELKRA_INDEX_BUILD_MEMORY_BYTES as every builder reads it: none when unset; else valid UTF-8
// ("{} is not valid UTF-8"), an optional "+" and decimal digits below 2^64, nothing trimmed.
std::optional<uint64_t> read_index_build_memory(const core::EnvLookup& env, BudgetWording wording);

// The spool directory of index builds; none means the system temporary directory.
std::optional<std::filesystem::path> index_build_spool_dir(const core::EnvLookup& env);

// The limits of an external text v4 build.
struct TextV4ExternalLimits {
  std::optional<std::filesystem::path> spool_dir;  // none: the system temporary directory
  uint64_t memory_budget_bytes = kIndexBuildDefaultMemoryBytes;
  uint64_t filter_distinct_value_cap = 4096;  // distinct values per native-filter property
  uint64_t posting_block_docs = 256;
  uint64_t dictionary_block_terms = 128;
  int32_t zstd_level = 3;  // passed through unchecked

  // Budget minimum, positive cardinalities, then an existing spool directory (never created).
  void validate() const;
  // A new anonymous spool file in the build's spool directory.
  SpoolTempFile new_spool_file() const;
};

struct IndexBuildSettings {
  // Reads the budget (default 64 MiB) and the spool directory, then validates the limits.
  static TextV4ExternalLimits from_env(uint64_t posting_block_docs, uint64_t dictionary_block_terms,
                                       int32_t zstd_level,
                                       const core::EnvLookup& env = core::process_env());
};

// The limits of an external vector v6 build. Its spool files go to the general spool directory
// (resolve_spool_dir), not the index builds' one.
struct VectorV6ExternalLimits {
  uint64_t page_rows = 256;
  uint32_t zstd_level = 3;
  uint64_t memory_bytes = kIndexBuildDefaultMemoryBytes;
  uint64_t filter_distinct_value_cap = 4096;
};

// The vector v6 limits with the budget of ZELKRA_INDEX_BUILD_MEMORY_BYTES (at least 512 KiB).
VectorV6ExternalLimits index_build_memory_bytes(const core::EnvLookup& env = core::process_env());

// Checks a spool directory that text compaction resolved: readable metadata (links followed)
// describing a directory. The directory is never created.
void ensure_text_compaction_spool_dir(const std::filesystem::path& dir);

}  // namespace zelkra::storage
