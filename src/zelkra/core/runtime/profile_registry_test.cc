/*
 * Checks the profile registry and its timed scopes from the outside, reading back through lookup()
 * what record() and ProfileScope stored. The switch tests change ZELKRA_PROFILE_DUMP in child
 * processes and report through the exit code, since enabled() keeps its first answer. The other
 * tests record in the test process itself, where entries outlive a test, so each uses names of its
 * own.
 */
#include "zelkra/core/runtime/profile_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelkra::core {
namespace {

// The text rule is tested on its own here: switch_value_enables() takes the value as an argument,
// so no child process is needed.
TEST(ProfileSwitch, OnlyTheExactTextOneSwitchesOn) {
  EXPECT_TRUE(profile::switch_value_enables("1"));
  for (const char* off : {"true", " 1", "1 ", "01", "", "0", "yes"}) {
    EXPECT_FALSE(profile::switch_value_enables(off)) << '"' << off << '"';
  }
  EXPECT_FALSE(profile::switch_value_enables(nullptr));
}

// The switch is process-wide and read once, so each case runs in a fresh child process.
class ProfileSwitchProcess : public testing::Test {
 protected:
  // In the threadsafe style the child runs the test binary afresh instead of continuing from a
  // plain fork, so it cannot inherit an answer that enabled() already cached in the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProfileSwitchProcess, ReadOnceAndKeptForTheProcess) {
  EXPECT_EXIT(
      {
        ::setenv("ZELKRA_PROFILE_DUMP", "1", 1);
        const bool first = profile::enabled();
        ::setenv("ZELKRA_PROFILE_DUMP", "0", 1);
        std::exit(first && profile::enabled() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::unsetenv("ZELKRA_PROFILE_DUMP");
        const bool first = profile::enabled();
        ::setenv("ZELKRA_PROFILE_DUMP", "1", 1);
        std::exit(!first && !profile::enabled() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ProfileSwitchProcess, TimedScopesRecordOnlyWhenOn) {
  // The variable must be set before start_if_enabled(), which makes the child's first read of the
  // switch. The child exits with 1 if an entry exists.
  EXPECT_EXIT(
      {
        ::setenv("ZELKRA_PROFILE_DUMP", "true", 1);
        { auto scope = ProfileScope::start_if_enabled("test::scope_when_off"); }
        std::exit(profile::lookup("test::scope_when_off") ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
  // The inner braces end the scope before lookup(): the call is recorded by the destructor, so an
  // earlier lookup would find nothing.
  EXPECT_EXIT(
      {
        ::setenv("ZELKRA_PROFILE_DUMP", "1", 1);
        { auto scope = ProfileScope::start_if_enabled("test::scope_when_on"); }
        const auto totals = profile::lookup("test::scope_when_on");
        std::exit(totals && totals->calls == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ProfileRegistry, AccumulatesTimeAndCalls) {
  // Holds only while nothing else in the process has recorded this name.
  EXPECT_FALSE(profile::lookup("test::accumulate").has_value());
  profile::record("test::accumulate", 5);
  profile::record("test::accumulate", 5);
  auto totals = profile::lookup("test::accumulate");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->calls, 2u);
  EXPECT_TRUE(totals->total_nanos == 10);
  // An event counter adds a call and no time.
  profile::record("test::accumulate", 0);
  totals = profile::lookup("test::accumulate");
  EXPECT_EQ(totals->calls, 3u);
  EXPECT_TRUE(totals->total_nanos == 10);
}

TEST(ProfileRegistry, EntriesAreKeyedByText) {
  // An array of its own gives the same text at another address, so keying by pointer would split
  // the calls. It is static because the registry may keep the view.
  static const char kCopy[] = "test::same_text";
  profile::record("test::same_text", 1);
  profile::record(kCopy, 2);
  const auto totals = profile::lookup("test::same_text");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->calls, 2u);
  EXPECT_TRUE(totals->total_nanos == 3);
}

// The sum is 2 * (2^64 - 1) + 3 = 2^65 + 1. A 64-bit total would wrap to 1 or stop at 2^64 - 1.
TEST(ProfileRegistry, TotalTimeCarriesBeyondSixtyFourBits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  profile::record("test::wide_total", kMax);
  profile::record("test::wide_total", kMax);
  profile::record("test::wide_total", 3);
  const auto totals = profile::lookup("test::wide_total");
  ASSERT_TRUE(totals);
  EXPECT_TRUE(totals->total_nanos == (static_cast<unsigned __int128>(kMax) * 2 + 3));
}

// Eight threads also compete to create both entries. Each name gets 8 * 20000 = 160000 calls, and
// the timed one 320000 nanoseconds.
TEST(ProfileRegistry, ConcurrentCountersLoseNoEvents) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEvents; ++i) {
        profile::record("test::concurrent_hits", 0);
        profile::record("test::concurrent_time", 2);
      }
    });
  }
  // Every thread must finish before the totals are read, or the counts could still be growing.
  for (auto& t : threads) t.join();
  EXPECT_EQ(profile::lookup("test::concurrent_hits")->calls, uint64_t{kThreads} * kEvents);
  const auto time = profile::lookup("test::concurrent_time");
  EXPECT_EQ(time->calls, uint64_t{kThreads} * kEvents);
  EXPECT_TRUE(time->total_nanos == 2 * kThreads * kEvents);
}

TEST(ProfileScope, AnAbandonedOperationStillRecordsOneCall) {
  try {
    // Built directly, without start_if_enabled(), so it records whatever the switch says.
    // Unwinding destroys it before the handler is entered.
    ProfileScope scope("test::abandoned");
    throw std::runtime_error("operation failed midway");
  } catch (const std::runtime_error&) {
  }
  const auto totals = profile::lookup("test::abandoned");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->calls, 1u);
}

}  // namespace
}  // namespace zelkra::core
