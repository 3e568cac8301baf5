/*
 * Exercises the gate's timeout parsing, its time-out error, the release of the permit after
 * success and failure, and the blocking of a second build. The tests that take a permit each use a
 * local gate, so they neither disturb the process-wide one nor depend on it.
 */
#include "zelkra/storage/flush/sst_build_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::flush {
namespace {

using core::StorageError;

TEST(SstBuildGate, TimeoutSettingFallsBackTo600OnAnythingButAPositiveDecimal) {
  // The last entry is 2^64, one more than a uint64_t can hold, so it covers overflow.
  const std::pair<const char*, uint64_t> cases[] = {
      {"+30", 30}, {"30", 30},   {"0", 600},
      {"-5", 600}, {" 30", 600}, {"30s", 600},
      {"", 600},   {"+", 600},   {"18446744073709551616", 600},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(flush_build_gate_timeout(core::env_from_map({{kBuildGateTimeoutEnv, value}})),
              expected)
        << "'" << value << "'";
  }
  EXPECT_EQ(flush_build_gate_timeout(core::env_from_map({})), 600u);
}

TEST(SstBuildGate, HeldPermitTimesOutWithTheSaturatedMessage) {
  SstBuildGate gate;
  // The permit must stay in a named variable: a discarded temporary would release it at once and
  // the build below would run.
  const SstBuildGate::Permit held = gate.acquire(1);
  const auto env = core::env_from_map({{kBuildGateTimeoutEnv, "1"}});
  bool ran = false;
  EXPECT_THROW_MESSAGE(run_behind_build_gate([&] { ran = true; }, env, gate), StorageError,
                       "precondition failed: flush build gate saturated for 1s: another "
                       "corpus-sized build is still running (possibly wedged on local spool "
                       "I/O); this flush attempt is abandoned and will be retried");
  EXPECT_FALSE(ran);
}

// All three calls share one gate with a one-second timeout. If a throwing build kept the permit,
// the next call would fail with the saturated message instead of its own result.
TEST(SstBuildGate, PermitIsReleasedWhateverTheBuildDoes) {
  SstBuildGate gate;
  const auto env = core::env_from_map({{kBuildGateTimeoutEnv, "1"}});
  EXPECT_THROW_MESSAGE(
      run_behind_build_gate([]() -> int { throw StorageError::invariant("build broke"); }, env,
                            gate),
      StorageError, "invariant violation: build broke");
  EXPECT_THROW_MESSAGE(
      run_behind_build_gate([]() -> int { throw std::runtime_error("out of spool"); }, env, gate),
      StorageError, "invariant violation: flush SST build task failed: out of spool");
  EXPECT_EQ(run_behind_build_gate([] { return 7; }, env, gate), 7);
}

TEST(SstBuildGate, ASecondBuildWaitsForTheFirst) {
  SstBuildGate gate;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto first = std::async(std::launch::async, [&] {
    run_behind_build_gate(
        [&] {
          started.set_value();
          released.wait();
        },
        core::env_from_map({}), gate);
  });
  // Waiting until the first build is running guarantees that it holds the permit before the second
  // one asks for it.
  started.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return run_behind_build_gate([] { return 2; }, core::env_from_map({}), gate);
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The release must precede `first.get()`, because the first build returns only after it and the
  // test would otherwise hang.
  release.set_value();
  first.get();
  EXPECT_EQ(second.get(), 2);
}

}  // namespace
}  // namespace zelkra::storage::flush
