/*
 * Asks the kernel to make a buffer's whole pages writable ahead of use, split into page-aligned
 * parts that run on the pool. Each part adds to a counter local to the call, which is folded into
 * the process-wide total once all parts are done.
 */
#include "zelkra/core/runtime/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelkra/core/runtime/profile_registry.h"

namespace zelkra::core {

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Parts of at least this many bytes: a smaller part costs more to hand out than it saves.
constexpr size_t kPrefaultPartBytes = size_t{16} << 20;

std::atomic<size_t> g_prefaulted{0};

bool prefault_enabled() {
  // Read once, at the first call that gets this far; later changes to the variable have no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_PREFAULT_STAGING");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

}  // namespace

void prefault_for_writing(ThreadPool& pool, void* begin, size_t bytes) {
  if (bytes < kPrefaultMinBytes || !prefault_enabled()) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(begin);
  // Rounds inwards: with 4096-byte pages, a start of 4097 moves up to 8192 and the end moves down.
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t last = (start + bytes) / page * page;
  if (last <= first) return;
  const size_t whole = last - first;
  const size_t parts = std::clamp<size_t>(whole / kPrefaultPartBytes, 1, pool.worker_count() + 1);
  // Rounding up keeps every part's start page-aligned, as madvise requires, so the last parts may
  // be short or empty.
  const size_t per_part = (whole / parts + page - 1) / page * page;
  std::atomic<size_t> done{0};
  run_side_by_side(pool, parts, 0, [&](size_t part) {
    const size_t from = std::min(whole, part * per_part);
    const size_t to = part + 1 == parts ? whole : std::min(whole, from + per_part);
    if (to <= from) return;
    // A kernel without the advice refuses it; the pages then fault as they are written.
    if (::madvise(reinterpret_cast<void*>(first + from), to - from, MADV_POPULATE_WRITE) == 0) {
      done.fetch_add(to - from, std::memory_order_relaxed);
    }
  });
  g_prefaulted.fetch_add(done.load(), std::memory_order_relaxed);
  if (done.load() > 0) profile::record("Staging.prefaulted", 0);
}

size_t prefaulted_bytes() { return g_prefaulted.load(std::memory_order_relaxed); }

}  // namespace zelkra::core
