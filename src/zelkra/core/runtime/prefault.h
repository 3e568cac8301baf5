// Prefaulting: making the pages of a freshly reserved buffer resident before its first write.
// A large reserved buffer filled by one thread takes a page fault, and the zeroing of a fresh
// page, every 4 KiB as it fills; faulting the pages in ahead, in parts on several threads,
// takes that work off the filling thread.
#pragma once

#include <cstddef>

#include "zelkra/core/runtime/thread_pool.h"

namespace zelkra::core {

// Regions below this are left to fault as they are written.
inline constexpr size_t kPrefaultMinBytes = size_t{64} << 20;

// Faults in the whole pages inside [begin, begin + bytes) for writing (the contents are kept),
// in parts side by side on `pool`, and returns once every part is done. Does nothing for a
// region below kPrefaultMinBytes, where the kernel cannot prefault, or when
// ZELKRA_PREFAULT_STAGING is exactly "0". A call that faulted pages in records the profile
// event "Staging.prefaulted".
void prefault_for_writing(ThreadPool& pool, void* begin, size_t bytes);

// The bytes prefault_for_writing has faulted in since the process started.
size_t prefaulted_bytes();

}  // namespace zelkra::core
