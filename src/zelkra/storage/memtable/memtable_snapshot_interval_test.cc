/*
 * Runs a table of texts through parse_snapshot_interval and compares the results, without touching
 * the environment.
 */
#include "zelkra/storage/memtable/memtable_snapshot_interval.h"

#include <gtest/gtest.h>

namespace zelkra::storage {
namespace {

TEST(MemtableSnapshotInterval, ParsesAPlainUnsignedNumberElseZero) {
  // A refusal shows only as 0, so near misses stand beside accepted forms: "++5" beside "+5", and
  // UINT64_MAX beside the number one above it.
  const std::pair<std::optional<std::string_view>, uint64_t> cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"5 ", 0},
      {" 5", 0},
      {"-1", 0},
      {"+", 0},
      {"++5", 0},
      {"5x", 0},
      {"\xff", 0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_snapshot_interval(text), expected) << (text ? *text : "<unset>");
  }
}

}  // namespace
}  // namespace zelkra::storage
