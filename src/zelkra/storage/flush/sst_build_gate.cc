/*
 * Bounds how long a flush waits for the single build permit. The timeout is parsed from the
 * environment, `acquire` waits on the semaphore for that long, and it either returns a `Permit`
 * that gives the slot back on destruction or throws the saturated error.
 */
#include "zelkra/storage/flush/sst_build_gate.h"

#include <fmt/format.h>

#include "zelkra/storage/cache/cache_budgets.h"

namespace zelkra::storage::flush {

namespace {

// Initialised when the library loads, never lazily, and never replaced.
SstBuildGate process_gate;

// About 30 years: far beyond any build, and far inside the steady clock's range.
constexpr uint64_t kLongestWaitSecs = 30ull * 365 * 24 * 3600;

}  // namespace

uint64_t flush_build_gate_timeout(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env(kBuildGateTimeoutEnv);
  if (!raw) return kDefaultBuildGateTimeoutSecs;
  const cache::ParsedU64 parsed = cache::parse_u64_decimal(*raw);
  if (!parsed.value || *parsed.value == 0) return kDefaultBuildGateTimeoutSecs;
  return *parsed.value;
}

core::StorageError build_gate_saturated(uint64_t timeout_secs) {
  return core::StorageError::precondition(fmt::format(
      "flush build gate saturated for {}s: another corpus-sized build is still running "
      "(possibly wedged on local spool I/O); this flush attempt is abandoned and will be retried",
      timeout_secs));
}

SstBuildGate& SstBuildGate::global() { return process_gate; }

SstBuildGate::Permit SstBuildGate::acquire(uint64_t timeout_secs) {
  // The cap is applied before the conversion to signed seconds, so UINT64_MAX cannot turn into a
  // negative wait. The error below still reports the timeout as requested.
  const auto wait = std::chrono::seconds(std::min(timeout_secs, kLongestWaitSecs));
  if (!permits_.try_acquire_for(wait)) throw build_gate_saturated(timeout_secs);
  return Permit(this);
}

}  // namespace zelkra::storage::flush
