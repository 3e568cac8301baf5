// SstBuildGate: the process-wide semaphore with one permit that every blocking table build of
// a flush takes, so that at most one corpus-sized build (its memory and its spool files) runs
// in the process at any time, whichever client started it. The wait for the permit is bounded
// by ZELKRA_FLUSH_BUILD_GATE_TIMEOUT_SECS (read at every flush); the build itself is not.
//
// The permit is held only while a build runs: never across uploads or the manifest publish.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <semaphore>
#include <string>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_lookup.h"

namespace zelkra::storage::flush {

inline constexpr const char* kBuildGateTimeoutEnv = "ZELKRA_FLUSH_BUILD_GATE_TIMEOUT_SECS";
inline constexpr uint64_t kDefaultBuildGateTimeoutSecs = 600;

// ZELKRA_FLUSH_BUILD_GATE_TIMEOUT_SECS as read now: an unsigned decimal with one optional
// leading "+" and nothing else; unset, malformed, overflowing or 0 give 600.
uint64_t flush_build_gate_timeout(const core::EnvLookup& env = core::process_env());

// StorageError::Precondition "flush build gate saturated for {}s: ...".
core::StorageError build_gate_saturated(uint64_t timeout_secs);

class SstBuildGate {
 public:
  // The process-wide gate, created with its one permit when the library loads.
  static SstBuildGate& global();

  SstBuildGate() = default;
  SstBuildGate(const SstBuildGate&) = delete;
  SstBuildGate& operator=(const SstBuildGate&) = delete;

  // The held permit; released when it goes out of scope.
  class Permit {
   public:
    explicit Permit(SstBuildGate* gate) : gate_(gate) {}
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (gate_) gate_->permits_.release();
    }

   private:
    SstBuildGate* gate_;
  };

  // Waits at most `timeout_secs` for the permit; a wait that would overflow the clock is cut
  // to 30 years. Throws the saturated Precondition on time-out.
  Permit acquire(uint64_t timeout_secs);

 private:
  std::binary_semaphore permits_{1};
};

// Runs `build` on this thread while holding the gate's permit, which is released as soon as
// the build returns, whatever its outcome. A StorageError of the build passes unchanged; any
// other failure is StorageError::Invariant "flush SST build task failed: {}".
template <class Build>
auto run_behind_build_gate(Build&& build, const core::EnvLookup& env = core::process_env(),
                           SstBuildGate& gate = SstBuildGate::global()) {
  SstBuildGate::Permit permit = gate.acquire(flush_build_gate_timeout(env));
  try {
    return std::forward<Build>(build)();
  } catch (const core::StorageError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::StorageError::invariant(std::string("flush SST build task failed: ") + e.what());
  }
}

}  // namespace zelkra::storage::flush
