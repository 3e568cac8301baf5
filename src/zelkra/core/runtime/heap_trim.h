// Returns the free pages of the C heap to the system after a large transient build (opening a
// namespace decodes the whole WAL into buffers that are freed once the memtable is built).
// Without it the allocator keeps those pages, and the process stays as large as at its peak.
#pragma once

namespace zelkra::core {

// No effect where the C library offers no such call.
void release_free_heap_pages() noexcept;

}  // namespace zelkra::core
