/*
 * Reads three compaction sizes through one shared parser, which turns an unset or malformed
 * variable into an empty optional. Each reader then replaces an empty or unusable value with its
 * default.
 */
#include "zelkra/storage/compaction/compaction_settings.h"

#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/runtime/env_settings.h"

namespace zelkra::storage::compaction {
namespace {

std::optional<uint64_t> read_u64(const core::EnvLookup& env, const char* name) {
  const std::optional<std::string> text = env(name);
  if (!text) return std::nullopt;
  // The parser's reason for a refusal is dropped, since callers only need to know that no value
  // came out.
  const char* reason = nullptr;
  return core::parse_u64(*text, reason);
}

}  // namespace

uint64_t compaction_base_bytes(const core::EnvLookup& env) {
  const auto value = read_u64(env, "ZELKRA_COMPACTION_BASE_BYTES");
  return value && *value != 0 ? *value : kDefaultCompactionBaseBytes;
}

uint64_t compaction_level_ratio(const core::EnvLookup& env) {
  const auto value = read_u64(env, "ZELKRA_COMPACTION_LEVEL_RATIO");
  return value && *value >= 2 ? *value : kDefaultCompactionLevelRatio;
}

uint64_t merge_chunk_rows(const core::EnvLookup& env) {
  const auto value = read_u64(env, "ZELKRA_COMPACTION_MERGE_CHUNK_ROWS");
  return value && *value != 0 ? *value : kDefaultMergeChunkRows;
}

}  // namespace zelkra::storage::compaction
