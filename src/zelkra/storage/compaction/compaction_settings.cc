#include "zelkra/storage/compaction/compaction_settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelkra::storage::compaction {
namespace {

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> read_u64(const core::EnvLookup& env, const char* name) {
  const std::optional<std::string> text = env(name);
  if (!text) return std::nullopt;
  return parse_u64(*text);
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
