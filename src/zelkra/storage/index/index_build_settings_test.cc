/*
 * Checks the settings readers and the spool file helpers by their exact answers, with the settings
 * read from environments built from maps instead of the process's own variables. The budget tests
 * turn each outcome into text, so one table row can hold a number or a refusal. The directory
 * tests work on real entries under a temporary directory and also look at what is left there
 * afterwards. The last tests leave the settings and exercise creating, seeking and copying spool
 * files directly.
 */
#include "zelkra/storage/index/index_build_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
namespace fs = std::filesystem;

// The text a Precondition error puts before its own message. answer() returns what() whole, so an
// expected refusal of a setting has to begin with it.
const std::string kPre = "precondition failed: ";

// A reader's answer as text: the value it returns, or "error: " and the exact message.
template <class Read>
std::string answer(Read read) {
  // Only StorageError becomes text here; another exception leaves the helper and fails the test.
  // read() has to return a number that std::to_string takes, so the callers pick out one field.
  try {
    return std::to_string(read());
  } catch (const StorageError& e) {
    // A wrong kind is recorded without stopping, so the message is still returned and compared.
    EXPECT_EQ(e.kind(), StorageError::Kind::Precondition) << e.what();
    return std::string("error: ") + e.what();
  }
}

// Unset means the name is absent from the map, while "" is stored as an empty value. The budget
// table needs both: the first gives 67108864, the second a parse error.
core::EnvLookup memory_env(const std::optional<std::string>& value) {
  std::map<std::string, std::string> vars;
  if (value) vars[kIndexBuildMemoryEnv] = *value;
  return core::env_from_map(vars);
}

// Counts direct entries, hidden ones included; the iterator skips "." and "..", so an empty
// directory gives 0.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Every reader of the budget parses one value the same way; they differ only in the minimum
// each applies afterwards. Blanks and an empty value are refused by all of them.
TEST(IndexBuildSettings, BudgetTableGivesOneAnswerPerValue) {
  const std::string exact = kPre + "ZELKRA_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: ";
  const std::string digit = exact + "invalid digit found in string";
  const std::string text_min = kPre + "text v4 external memory budget ";
  const std::string vector_min = kPre + "vector v6 external memory budget ";
  struct Case {
    std::optional<std::string> value;
    std::string text;    // IndexBuildSettings::from_env
    std::string vector;  // index_build_memory_bytes
  };
  // The rows sit on both sides of each limit. 18446744073709551615 is 2^64 - 1 and passes, one
  // more overflows; 524287 is enough for text but one short for vector; 262143 is refused by both,
  // each naming its own minimum. A lone "+" counts as a bad digit, not as an empty string, and 0
  // parses here but then fails on the minimum.
  const Case cases[] = {
      {std::nullopt, "67108864", "67108864"},
      {"+1048576", "1048576", "1048576"},
      {"1048576", "1048576", "1048576"},
      {" 1048576", "error: " + digit, "error: " + digit},
      {"1048576 ", "error: " + digit, "error: " + digit},
      {"\t1048576\n", "error: " + digit, "error: " + digit},
      {"-1048576", "error: " + digit, "error: " + digit},
      {"1e6", "error: " + digit, "error: " + digit},
      {"+", "error: " + digit, "error: " + digit},
      {"", "error: " + exact + "cannot parse integer from empty string",
       "error: " + exact + "cannot parse integer from empty string"},
      {"18446744073709551616", "error: " + exact + "number too large to fit in target type",
       "error: " + exact + "number too large to fit in target type"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"\xff\xfe", "error: " + kPre + "ZELKRA_INDEX_BUILD_MEMORY_BYTES is not valid UTF-8",
       "error: " + kPre + "ZELKRA_INDEX_BUILD_MEMORY_BYTES is not valid UTF-8"},
      {"524288", "524288", "524288"},
      {"524287", "524287", "error: " + vector_min + "524287 is below minimum 524288"},
      {"262144", "262144", "error: " + vector_min + "262144 is below minimum 524288"},
      {"262143", "error: " + text_min + "262143 is below minimum 262144",
       "error: " + vector_min + "262143 is below minimum 524288"},
      {"0", "error: " + text_min + "0 is below minimum 262144",
       "error: " + vector_min + "0 is below minimum 524288"},
  };
  for (const auto& c : cases) {
    const auto env = memory_env(c.value);
    // The quotes make blanks and the empty value visible in a failure and keep them apart from
    // unset.
    const std::string label = c.value ? "\"" + *c.value + "\"" : "unset";
    // The cardinalities are positive and the map holds no spool variable, so only the budget can
    // be refused here.
    EXPECT_EQ(
        answer([&] { return IndexBuildSettings::from_env(256, 128, 3, env).memory_budget_bytes; }),
        c.text)
        << label;
    EXPECT_EQ(answer([&] { return index_build_memory_bytes(env).memory_bytes; }), c.vector)
        << label;
  }
}

// Calls the parser without a builder behind it, so no minimum applies and 7 is a valid answer.
// With this wording the parser itself refuses 0; under ExactByteCount 0 gets as far as the
// builder's minimum.
TEST(IndexBuildSettings, PositiveWordingRefusesZeroAndQuotesItsOwnText) {
  const std::string name = kIndexBuildMemoryEnv;
  const std::pair<std::string, std::string> cases[] = {
      {"7", "7"},
      {"0", "error: " + kPre + name + " must be greater than zero"},
      {" 7", "error: " + kPre + name +
                 " must be an exact positive byte count: invalid digit found in string"},
  };
  for (const auto& [value, expected] : cases) {
    // The optional is dereferenced unchecked because each row sets the variable: the call either
    // returns a value or throws.
    EXPECT_EQ(answer([&] {
                return *read_index_build_memory(memory_env(value),
                                                BudgetWording::ExactPositiveByteCount);
              }),
              expected)
        << value;
  }
  // Unset is an empty optional and not an error, which leaves the default to the caller.
  EXPECT_FALSE(
      read_index_build_memory(memory_env(std::nullopt), BudgetWording::ExactPositiveByteCount));
}

// The text limits carry the caller's cardinalities and level and the first spool variable that
// is set and not empty; the vector limits are fixed apart from the budget.
TEST(IndexBuildSettings, LimitsRecords) {
  // The negative level has to come through as it is, since no range is applied to it.
  const auto text = IndexBuildSettings::from_env(256, 128, -7, memory_env(std::nullopt));
  EXPECT_EQ(text.filter_distinct_value_cap, 4096u);
  EXPECT_EQ(text.posting_block_docs, 256u);
  EXPECT_EQ(text.dictionary_block_terms, 128u);
  EXPECT_EQ(text.zstd_level, -7);
  EXPECT_FALSE(text.spool_dir);
  // One cardinality is zero at a time, so each is shown to be checked by itself; the default
  // budget passes the check that precedes them.
  EXPECT_THROW_MESSAGE(IndexBuildSettings::from_env(0, 128, 3, memory_env(std::nullopt)),
                       StorageError, kPre + "text v4 external cardinality limits must be positive");
  EXPECT_THROW_MESSAGE(IndexBuildSettings::from_env(256, 0, 3, memory_env(std::nullopt)),
                       StorageError, kPre + "text v4 external cardinality limits must be positive");

  // 600000 lies above the vector minimum of 524288, so the budget is taken as given.
  const auto vector = index_build_memory_bytes(memory_env("+600000"));
  EXPECT_EQ(vector.page_rows, 256u);
  EXPECT_EQ(vector.zstd_level, 3u);
  EXPECT_EQ(vector.memory_bytes, 600000u);
  EXPECT_EQ(vector.filter_distinct_value_cap, 4096u);
}

// The three variables point at different directories, so the result tells which one was taken.
TEST(IndexBuildSettings, SpoolDirectoryChain) {
  TestTempDir tmp;
  const fs::path a = tmp.path() / "a";
  const fs::path b = tmp.path() / "b";
  const fs::path c = tmp.path() / "c";
  // The byte 0xff cannot occur in UTF-8. Unlike the budget, a directory need not be valid text,
  // and its bytes must come back unchanged.
  const fs::path odd = tmp.path() / "\xff-not-utf8";
  for (const auto& d : {a, b, c, odd}) fs::create_directory(d);
  const fs::path file = tmp.path() / "plain";
  std::ofstream(file) << "x";
  const fs::path missing = tmp.path() / "missing";

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string expected;  // the directory, "none", or "error: " and the exact text
  };
  const std::string inaccessible = "error: " + kPre + "text v4 spool directory " +
                                   missing.native() +
                                   " is inaccessible: No such file or directory (os error 2)";
  // In the "missing" row the general variable names an existing directory, yet the build is
  // refused: the chain passes over unset and empty variables, not over unusable directories.
  const Case cases[] = {
      {"all unset", {}, "none"},
      {"index build first",
       {{kIndexBuildSpoolDirEnv, a}, {kCompactionSpoolDirEnv, b}, {kSpoolDirEnv, c}},
       a},
      {"empty index build skipped", {{kIndexBuildSpoolDirEnv, ""}, {kCompactionSpoolDirEnv, b}}, b},
      {"empty compaction skipped",
       {{kIndexBuildSpoolDirEnv, ""}, {kCompactionSpoolDirEnv, ""}, {kSpoolDirEnv, c}},
       c},
      {"all empty",
       {{kIndexBuildSpoolDirEnv, ""}, {kCompactionSpoolDirEnv, ""}, {kSpoolDirEnv, ""}},
       "none"},
      {"general only", {{kSpoolDirEnv, c}}, c},
      {"not UTF-8 accepted", {{kIndexBuildSpoolDirEnv, odd}}, odd},
      {"missing", {{kIndexBuildSpoolDirEnv, missing}, {kSpoolDirEnv, c}}, inaccessible},
      {"regular file",
       {{kCompactionSpoolDirEnv, file}},
       "error: " + kPre + "text v4 spool path " + file.native() + " is not a directory"},
  };
  // Inside the loop c is the table row and hides the directory c above.
  for (const auto& c : cases) {
    const auto env = core::env_from_map(c.vars);
    std::string got;
    // from_env both picks and validates the directory, so a choice and a refusal come out of the
    // same call.
    try {
      const auto limits = IndexBuildSettings::from_env(256, 128, 3, env);
      got = limits.spool_dir ? limits.spool_dir->native() : "none";
    } catch (const StorageError& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_FALSE(fs::exists(missing)) << "a spool directory is never created";
}

TEST(IndexBuildSettings, TextCompactionSpoolDirectoryCheck) {
  TestTempDir tmp;
  const fs::path dir = tmp.path() / "dir";
  fs::create_directory(dir);
  const fs::path link = tmp.path() / "link";
  // The link has to pass the check because its target is a directory.
  fs::create_directory_symlink(dir, link);
  const fs::path file = tmp.path() / "plain";
  std::ofstream(file) << "x";
  const fs::path missing = tmp.path() / "missing";

  // The function returns nothing, so acceptance shows only as the absence of an exception.
  ensure_text_compaction_spool_dir(dir);
  ensure_text_compaction_spool_dir(link);
  EXPECT_THROW_MESSAGE(ensure_text_compaction_spool_dir(missing), StorageError,
                       kPre + "text compaction spool directory " + missing.native() +
                           " is not accessible: No such file or directory (os error 2)");
  EXPECT_THROW_MESSAGE(
      ensure_text_compaction_spool_dir(file), StorageError,
      kPre + "text compaction spool path " + file.native() + " is not a directory");
  EXPECT_FALSE(fs::exists(missing));
}

// Spool files never show in their directory: not while a build writes them, not after it ends
// with success or with a failure.
TEST(IndexBuildSettings, SpoolDirectoriesStayEmpty) {
  TestTempDir tmp;
  const auto env = core::env_from_map({{kIndexBuildSpoolDirEnv, tmp.path().native()}});
  const auto limits = IndexBuildSettings::from_env(256, 128, 3, env);
  // The first step succeeds, the second throws after a partial write, which leaves the clean-up to
  // stack unwinding.
  const std::function<void(SpoolTempFile&)> steps[] = {
      [](SpoolTempFile& f) { f.write_all(std::string(200'000, 'x')); },
      [](SpoolTempFile& f) {
        f.write_all("partial");
        throw StorageError::invariant("build failed midway");
      },
  };
  for (const auto& step : steps) {
    // The files live inside the try block, so they are closed before the count that follows it,
    // whether the block ends normally or by the throw.
    try {
      SpoolTempFile first = limits.new_spool_file();
      SpoolTempFile second = limits.new_spool_file();
      step(first);
      second.write_all("y");
      second.sync();
      // Reached only after the step that does not throw; both files are still open here and hold
      // data.
      EXPECT_EQ(entries(tmp.path()), 0u);
    } catch (const StorageError&) {
    }
    EXPECT_EQ(entries(tmp.path()), 0u);
  }
}

TEST(IndexBuildSettings, SpoolFilesInGivenOrGeneralDirectory) {
  TestTempDir tmp;
  const fs::path missing = tmp.path() / "missing";
  // A missing directory fails with its path and is not created.
  EXPECT_THROW_MESSAGE(SpoolTempFile::create_in(missing), StorageError,
                       "io error: No such file or directory (os error 2): " + missing.native());
  EXPECT_FALSE(fs::exists(missing));
  // Resolving the general directory refuses a missing one, whereas general_spool_dir below returns
  // "/x" although nothing here creates it.
  EXPECT_THROW(resolve_spool_dir(core::env_from_map({{kSpoolDirEnv, missing.native()}})),
               StorageError);

  // A relative directory is taken against the working directory.
  const fs::path before = fs::current_path();
  fs::create_directory(tmp.path() / "rel");
  // The working directory belongs to the whole process, so it is restored below. A failed EXPECT
  // does not return early, and the restoring line still runs.
  fs::current_path(tmp.path());
  EXPECT_NO_THROW(SpoolTempFile::create_in("rel"));
  fs::current_path(before);

  EXPECT_EQ(general_spool_dir(core::env_from_map({{kSpoolDirEnv, ""}})), system_temp_dir());
  EXPECT_EQ(general_spool_dir(core::env_from_map({{kSpoolDirEnv, "/x"}})), fs::path("/x"));
}

TEST(IndexBuildSettings, CopySpoolFromCurrentPosition) {
  SpoolTempFile source = SpoolTempFile::create_in(system_temp_dir());
  SpoolTempFile dest = SpoolTempFile::create_in(system_temp_dir());
  // With nothing behind the source's position the copy reports 0 and leaves the destination empty.
  EXPECT_EQ(copy_spool_to_writer(source, dest), 0u);
  EXPECT_EQ(dest.file_length(), 0u);

  std::string bytes;
  for (int i = 0; i < 20'000; ++i) bytes += static_cast<char>('a' + i % 26);
  source.write_all(bytes);
  source.seek(5);
  dest.write_all("head:");
  // The copy starts at source position 5 and continues the destination behind "head:", so 19,995
  // bytes move and the destination ends at 5 + 19,995 = 20,000.
  EXPECT_EQ(copy_spool_to_writer(source, dest), bytes.size() - 5);
  EXPECT_EQ(dest.read_at(0, dest.file_length()), "head:" + bytes.substr(5));
}

}  // namespace
}  // namespace zelkra::storage
