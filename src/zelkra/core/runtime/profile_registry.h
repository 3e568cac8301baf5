// The process-wide profile registry: total time and call count per static name, filled by the
// read paths and the query executor. Timed scopes record only when ZELKRA_PROFILE_DUMP is
// exactly "1"; event counters (record(name, 0)) record always. Nothing in the system reads the
// registry back; lookup() exists for inspection and tests.
//
// Recording never takes a registry-wide lock on the hot path: each thread remembers the entries
// it has used, and an entry's counters are atomics, so concurrent cache-hit counters on many
// threads do not serialise. A name is looked up in the shared map (reader lock) only the first
// time a thread records it, and inserted (writer lock) only once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelkra::core {
namespace profile {

// True when profiling is on. The first call reads ZELKRA_PROFILE_DUMP; the answer is kept for
// the life of the process.
bool enabled();

// Whether a value of ZELKRA_PROFILE_DUMP (null when unset) switches profiling on: exactly the
// one character "1", nothing trimmed.
bool switch_value_enables(const char* value);

// Adds one call of `nanos` nanoseconds to the entry `name`, creating it on first use. `name`
// must have static storage: the registry keeps the view, never a copy. Does not consult
// enabled(). Both counters saturate (calls at 2^64 - 1, total at 2^128 - 1).
void record(std::string_view name, uint64_t nanos);

struct EntryTotals {
  unsigned __int128 total_nanos = 0;
  uint64_t calls = 0;
};

// The totals recorded under `name`, or none when nothing was ever recorded under it.
std::optional<EntryTotals> lookup(std::string_view name);

}  // namespace profile

// Records the time from its construction to its destruction under a static name, whether the
// guarded operation completes or is abandoned by an exception. Create one only when
// profile::enabled() (start_if_enabled does both), so that a disabled profile costs nothing
// but the switch test.
class ProfileScope {
 public:
  explicit ProfileScope(std::string_view name);
  ~ProfileScope();
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

  static std::optional<ProfileScope> start_if_enabled(std::string_view name);

 private:
  std::string_view name_;
  int64_t start_nanos_;  // monotonic clock reading
};

}  // namespace zelkra::core
