/*
 * Table-driven tests for the two environment readers, each row giving a set of variables and
 * either the expected result or the exact error text. The variables come from a map passed in as
 * the lookup, so the real process environment does not affect the rows. The first test covers the
 * per-collector share, the second the vector v5 settings, including the errors raised by the
 * builder's own check.
 */
#include "zelkra/storage/search/compaction/delta_run/index_build_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;

TEST(IndexBuildBudget, SharesOfThePassBudget) {
  struct Case {
    std::optional<std::string> memory;  // none: unset
    uint64_t collectors;
    std::optional<uint64_t> share;
    std::string error;
  };
  // The default budget brackets the minimum share: 268435456 / 4096 is exactly 65536 and passes,
  // while 4097 collectors would get 65520 and fail. A leading plus sign is accepted, and
  // 18446744073709551616 is 2^64, one more than a uint64_t can hold.
  const Case cases[] = {
      {std::nullopt, 0, std::nullopt, ""},
      {std::nullopt, 1, 268'435'456, ""},
      {std::nullopt, 4, 67'108'864, ""},
      {std::nullopt, 4096, 65'536, ""},
      {std::nullopt, 4097, std::nullopt,
       "precondition failed: ZELKRA_INDEX_BUILD_MEMORY_BYTES=268435456 cannot fund 4097 "
       "concurrent search-index collectors: each requires at least 65536 bytes"},
      {" 1048576 ", 2, 524'288, ""},
      {"+131072", 2, 65'536, ""},
      {"131071", 2, std::nullopt,
       "precondition failed: ZELKRA_INDEX_BUILD_MEMORY_BYTES=131071 cannot fund 2 concurrent "
       "search-index collectors: each requires at least 65536 bytes"},
      {"0", 1, std::nullopt,
       "precondition failed: ZELKRA_INDEX_BUILD_MEMORY_BYTES must be greater than zero"},
      {"", 1, std::nullopt,
       "precondition failed: ZELKRA_INDEX_BUILD_MEMORY_BYTES must be an exact positive byte "
       "count: cannot parse integer from empty string"},
      {"-5", 1, std::nullopt,
       "precondition failed: ZELKRA_INDEX_BUILD_MEMORY_BYTES must be an exact positive byte "
       "count: invalid digit found in string"},
      {"18446744073709551616", 1, std::nullopt,
       "precondition failed: ZELKRA_INDEX_BUILD_MEMORY_BYTES must be an exact positive byte "
       "count: number too large to fit in target type"},
      {"\xff", 1, std::nullopt,
       "precondition failed: ZELKRA_INDEX_BUILD_MEMORY_BYTES is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // An unset variable is left out of the map, which selects the default, while an empty string
    // is stored and reaches the parser, where it fails.
    if (c.memory) vars["ZELKRA_INDEX_BUILD_MEMORY_BYTES"] = *c.memory;
    const auto env = core::env_from_map(vars);
    // An empty error text marks a row that must return. The row with 0 collectors is one of these:
    // its missing share is the expected return value, not a failure.
    if (c.error.empty()) {
      EXPECT_EQ(index_build_memory_budget(c.collectors, env), c.share)
          << c.memory.value_or("unset") << " / " << c.collectors;
    } else {
      EXPECT_THROW_MESSAGE(index_build_memory_budget(c.collectors, env), StorageError, c.error);
    }
  }
}

TEST(IndexBuildBudget, VectorV5SettingsFromTheEnvironment) {
  // The settings reader runs the builder's checks, which create the spool directory, so the paths
  // have to lie somewhere writable.
  const TestTempDir dir;
  const std::string spool = (dir.path() / "spool").string();
  const std::string other = (dir.path() / "other").string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string spool_dir;  // empty: the system temporary directory
    uint64_t memory;
    std::string error;
  };
  // Rows that set two spool variables give them different paths, so a wrong precedence shows up as
  // the wrong directory. In rows that expect an error the memory field is only a filler, because
  // the loop never compares it.
  const Case cases[] = {
      {"defaults", {}, "", 268'435'456, ""},
      {"index build spool first",
       {{"ZELKRA_INDEX_BUILD_SPOOL_DIR", spool}, {"ZELKRA_SPOOL_DIR", other}},
       spool,
       268'435'456,
       ""},
      {"compaction spool before the general one",
       {{"ZELKRA_COMPACTION_SPOOL_DIR", spool}, {"ZELKRA_SPOOL_DIR", other}},
       spool,
       268'435'456,
       ""},
      {"general spool", {{"ZELKRA_SPOOL_DIR", other}}, other, 268'435'456, ""},
      {"memory with a plus", {{"ZELKRA_INDEX_BUILD_MEMORY_BYTES", "+1048576"}}, "", 1'048'576, ""},
      {"memory is not trimmed",
       {{"ZELKRA_INDEX_BUILD_MEMORY_BYTES", " 1048576 "}},
       "",
       0,
       "invariant violation: ZELKRA_INDEX_BUILD_MEMORY_BYTES must be an integer: invalid digit "
       "found in string"},
      {"memory zero reaches the builder check",
       {{"ZELKRA_INDEX_BUILD_MEMORY_BYTES", "0"}},
       "",
       0,
       "invariant violation: vector v5 external memory budget 0 is below the minimum 65536"},
      {"memory not UTF-8 is ignored",
       {{"ZELKRA_INDEX_BUILD_MEMORY_BYTES", "\xff"}},
       "",
       268'435'456,
       ""},
  };
  for (const Case& c : cases) {
    const auto env = core::env_from_map(c.vars);
    // A row that throws yields no settings to compare, so it ends here.
    if (!c.error.empty()) {
      EXPECT_THROW_MESSAGE(vector_v5_build_settings_from_env(env), StorageError, c.error) << c.name;
      continue;
    }
    const vector_v5::VectorV5BuildSettings s = vector_v5_build_settings_from_env(env);
    // The system temporary directory depends on the machine, so the expected path is looked up at
    // run time instead of being written in the table.
    EXPECT_EQ(s.spool_dir,
              c.spool_dir.empty() ? system_temp_dir() : std::filesystem::path(c.spool_dir))
        << c.name;
    EXPECT_EQ(s.memory_budget, c.memory) << c.name;
    EXPECT_EQ(s.quantile_sample_rows, 16'384u) << c.name;
  }
  // A spool variable set to an empty value is taken as the empty path, which the builder
  // cannot create.
  EXPECT_THROW(
      vector_v5_build_settings_from_env(core::env_from_map({{"ZELKRA_INDEX_BUILD_SPOOL_DIR", ""}})),
      StorageError);
}

}  // namespace
}  // namespace zelkra::storage::compaction
