#include "zelkra/core/runtime/profile_registry.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace zelkra::core {
namespace profile {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// total_nanos is the 128-bit number nanos_hi * 2^64 + nanos_lo. A reader racing a carry may
// see the low word wrapped before the high word grows; the registry is never read for
// decisions, so that transient is accepted in exchange for lock-free recording.
struct Entry {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> nanos_lo{0};
  std::atomic<uint64_t> nanos_hi{0};

  void add(uint64_t nanos) {
    uint64_t c = calls.load(std::memory_order_relaxed);
    while (c != kMax && !calls.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
    }
    if (nanos == 0) return;
    const uint64_t old = nanos_lo.fetch_add(nanos, std::memory_order_relaxed);
    if (old + nanos >= old) return;  // no carry
    uint64_t hi = nanos_hi.load(std::memory_order_relaxed);
    while (true) {
      if (hi == kMax) {  // the 128-bit total saturates
        nanos_lo.store(kMax, std::memory_order_relaxed);
        return;
      }
      if (nanos_hi.compare_exchange_weak(hi, hi + 1, std::memory_order_relaxed)) return;
    }
  }
};

class Registry {
 public:
  Entry& entry(std::string_view name) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = entries_.find(name); it != entries_.end()) return *it->second;
    }
    std::unique_lock lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(name, nullptr);
    if (inserted) it->second = std::make_unique<Entry>();
    return *it->second;
  }

  const Entry* find(std::string_view name) {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second.get();
  }

 private:
  std::shared_mutex mutex_;
  // Keyed by the text; entries are never removed, so their addresses are stable.
  std::unordered_map<std::string_view, std::unique_ptr<Entry>> entries_;
};

// Created on first use and never destroyed, so recording from other static destructors at
// process exit stays safe.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// A thread's memo of the entries it has recorded, keyed by the identity of the static name
// (its address and length): the hot path hashes a pointer and touches no shared lock.
struct NameIdentity {
  size_t operator()(std::string_view name) const noexcept {
    return std::hash<const void*>()(name.data()) ^ name.size();
  }
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return a.data() == b.data() && a.size() == b.size();
  }
};

Entry& entry_for(std::string_view name) {
  thread_local std::unordered_map<std::string_view, Entry*, NameIdentity, NameIdentity> memo;
  auto [it, inserted] = memo.try_emplace(name, nullptr);
  if (inserted) it->second = &registry().entry(name);
  return *it->second;
}

// 0: not yet read, 1: off, 2: on. Two threads racing on the first call both read the
// environment and store the same answer.
std::atomic<uint8_t> switch_state{0};

}  // namespace

bool switch_value_enables(const char* value) {
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

bool enabled() {
  uint8_t state = switch_state.load(std::memory_order_relaxed);
  if (state == 0) {
    state = switch_value_enables(std::getenv("ZELKRA_PROFILE_DUMP")) ? 2 : 1;
    switch_state.store(state, std::memory_order_relaxed);
  }
  return state == 2;
}

void record(std::string_view name, uint64_t nanos) { entry_for(name).add(nanos); }

std::optional<EntryTotals> lookup(std::string_view name) {
  const Entry* entry = registry().find(name);
  if (entry == nullptr) return std::nullopt;
  const uint64_t hi = entry->nanos_hi.load(std::memory_order_relaxed);
  const uint64_t lo = entry->nanos_lo.load(std::memory_order_relaxed);
  return EntryTotals{(static_cast<unsigned __int128>(hi) << 64) | lo,
                     entry->calls.load(std::memory_order_relaxed)};
}

}  // namespace profile

namespace {
int64_t monotonic_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

ProfileScope::ProfileScope(std::string_view name) : name_(name), start_nanos_(monotonic_nanos()) {}

ProfileScope::~ProfileScope() {
  const int64_t elapsed = monotonic_nanos() - start_nanos_;
  profile::record(name_, elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0);
}

std::optional<ProfileScope> ProfileScope::start_if_enabled(std::string_view name) {
  if (!profile::enabled()) return std::nullopt;
  return std::optional<ProfileScope>(std::in_place, name);
}

}  // namespace zelkra::core
