/*
 * Checks the two environment readers against tables of settings and the memory arithmetic against
 * fixed numbers. Each table row becomes a small environment, is read once, and must give either
 * the listed value or the exact refusal text. Message wording is therefore part of what is tested,
 * and changing a message means changing its row.
 */
#include "zelkra/storage/search/flush/search_flush_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::search_flush {
namespace {

using core::StorageError;

// A value, or the refusal's text; nullopt as the setting stands for "unset".
struct SettingCase {
  // A row with a value expects success and leaves error unused. A row without one expects a
  // refusal, and error holds its text without the "precondition failed: " prefix, which
  // check_cases adds.
  std::optional<std::string> setting;
  std::optional<uint64_t> value;
  std::string error;
};

// Unset means the name is missing from the map. An empty string is a different case: it is present
// and gets refused.
core::EnvLookup env_with(const char* name, const std::optional<std::string>& value) {
  if (!value) return core::env_from_map({});
  return core::env_from_map({{name, *value}});
}

template <class Read>
void check_cases(const char* name, Read read, const std::vector<SettingCase>& cases) {
  for (const SettingCase& c : cases) {
    const core::EnvLookup env = env_with(name, c.setting);
    // The quotes keep settings such as " 12 " and the empty string readable in a failure message.
    const std::string label = c.setting ? "'" + *c.setting + "'" : "unset";
    if (c.value) {
      EXPECT_EQ(read(env), *c.value) << label;
    } else {
      EXPECT_THROW_MESSAGE(read(env), StorageError, "precondition failed: " + c.error) << label;
    }
  }
}

// The rows sit on both sides of each bound: 1 and 2 around the minimum, 32 and 33 around the
// ceiling. 18446744073709551616 is 2^64, one more than a uint64_t can hold, so it fails in parsing
// and is not lowered to 32. The byte 0xff can't occur in UTF-8.
TEST(SearchFlushSettings, SegmentLimitTable) {
  check_cases(kMaxSegmentsVar, max_segments_from_env,
              {
                  {std::nullopt, 8, ""},
                  {"2", 2, ""},
                  {"+7", 7, ""},
                  {" 12 ", 12, ""},
                  {"32", 32, ""},
                  {"33", 32, ""},
                  {"100", 32, ""},
                  {"1", std::nullopt, "ZELKRA_SEARCH_LSM_MAX_SEGMENTS must be at least 2"},
                  {"0", std::nullopt, "ZELKRA_SEARCH_LSM_MAX_SEGMENTS must be at least 2"},
                  {"", std::nullopt,
                   "ZELKRA_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: cannot parse "
                   "integer from empty string"},
                  {"8x", std::nullopt,
                   "ZELKRA_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found "
                   "in string"},
                  {"-3", std::nullopt,
                   "ZELKRA_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found "
                   "in string"},
                  {"18446744073709551616", std::nullopt,
                   "ZELKRA_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: number too large to "
                   "fit in target type"},
                  {"\xff", std::nullopt, "ZELKRA_SEARCH_LSM_MAX_SEGMENTS is not valid UTF-8"},
              });
}

// A setting of 1 is accepted here although it could fund no builder; that refusal belongs to
// per_builder_memory. The byte 0xc3 opens a two-byte UTF-8 sequence that never ends, so it is
// refused before parsing.
TEST(SearchFlushSettings, BuildMemoryTable) {
  check_cases(kBuildMemoryVar, build_memory_from_env,
              {
                  {std::nullopt, 67'108'864, ""},
                  {"+1048576", 1'048'576, ""},
                  {"1", 1, ""},
                  {"0", std::nullopt, "ZELKRA_INDEX_BUILD_MEMORY_BYTES must be positive"},
                  {"1MiB", std::nullopt,
                   "ZELKRA_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: invalid digit "
                   "found in string"},
                  {"", std::nullopt,
                   "ZELKRA_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: cannot parse "
                   "integer from empty string"},
                  {"99999999999999999999", std::nullopt,
                   "ZELKRA_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: number too "
                   "large to fit in target type"},
                  {"\xc3", std::nullopt, "ZELKRA_INDEX_BUILD_MEMORY_BYTES is not valid UTF-8"},
              });
}

TEST(SearchFlushSettings, BuilderShareAndChunkBudget) {
  EXPECT_EQ(per_builder_memory(67'108'864, 1), 33'554'432u);
  EXPECT_EQ(per_builder_memory(67'108'864, 4), 8'388'608u);
  EXPECT_EQ(per_builder_memory(2'097'152, 2), 524'288u);  // exactly the minimum
  // Half of 1'048'576 is 524'288, enough for one builder, but split between two it leaves 262'144
  // each, below the minimum.
  EXPECT_THROW_MESSAGE(per_builder_memory(1'048'576, 2), StorageError,
                       "precondition failed: ZELKRA_INDEX_BUILD_MEMORY_BYTES=1048576 cannot fund 2 "
                       "concurrent search "
                       "builders; each requires at least 524288 bytes");
  EXPECT_EQ(before_image_chunk_budget(67'108'864), 16'777'216u);
  // 3 / 4 is 0 in integer division, so this row exercises the lower bound of 1.
  EXPECT_EQ(before_image_chunk_budget(3), 1u);
}

}  // namespace
}  // namespace zelkra::storage::search_flush
