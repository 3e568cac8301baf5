/*
 * Feeds the same text to all three settings readers and compares each result with its own expected
 * value, so one table covers both the shared parsing and the separate lower limits.
 */
#include "zelkra/storage/compaction/compaction_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelkra::storage::compaction {
namespace {

// No value gives an empty map, which keeps an unset variable distinct from one set to empty text.
core::EnvLookup env_with(const char* name, std::optional<std::string> value) {
  if (!value) return core::env_from_map({});
  return core::env_from_map({{name, *value}});
}

TEST(CompactionSettings, ReadsStrictUnsignedDecimalsElseTheDefault) {
  struct Case {
    std::optional<std::string> text;
    uint64_t base_bytes;
    uint64_t ratio;
    uint64_t chunk_rows;
  };
  // "1" tells the readers apart: it is valid for bytes and rows but below the ratio's minimum of
  // 2. The two longest numbers are the largest 64-bit value, which is kept, and that value plus
  // one, which overflows to the default.
  const Case cases[] = {
      {std::nullopt, 8388608, 10, 16384},
      {"", 8388608, 10, 16384},
      {"0", 8388608, 10, 16384},
      {"1", 1, 10, 1},
      {"2", 2, 2, 2},
      {"+3", 3, 3, 3},
      {"+4096", 4096, 4096, 4096},
      {"+", 8388608, 10, 16384},
      {"-5", 8388608, 10, 16384},
      {" 100", 8388608, 10, 16384},
      {"100 ", 8388608, 10, 16384},
      {"1e6", 8388608, 10, 16384},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", 8388608, 10, 16384},
      {std::string("1\xff"), 8388608, 10, 16384},
  };
  for (const Case& c : cases) {
    const std::string shown = c.text.value_or("<unset>");
    EXPECT_EQ(compaction_base_bytes(env_with("ZELKRA_COMPACTION_BASE_BYTES", c.text)), c.base_bytes)
        << shown;
    EXPECT_EQ(compaction_level_ratio(env_with("ZELKRA_COMPACTION_LEVEL_RATIO", c.text)), c.ratio)
        << shown;
    EXPECT_EQ(merge_chunk_rows(env_with("ZELKRA_COMPACTION_MERGE_CHUNK_ROWS", c.text)),
              c.chunk_rows)
        << shown;
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
