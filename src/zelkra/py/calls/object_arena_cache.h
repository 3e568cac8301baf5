// A cache of the arenas that Python's small-object allocator gives back.
//
// The allocator takes its memory from the system in arenas (1 MiB in CPython 3.11) and unmaps
// an arena as soon as the last object in it is freed. A result of many objects (a hub's edges, a
// scan's records) fills fresh arenas whose pages fault in one at a time while the objects are
// built, and the caller dropping the result unmaps them again: the next such result pays every
// fault anew, which was about a quarter of a warm out_edges call on a node of 1,000 to 29,000
// edges. The cache keeps up to kCachedObjectArenas freed arenas mapped, their pages still
// resident, and hands them out before asking the system for a new one.
// ZELKRA_PY_ARENA_CACHE=0 leaves Python's arena allocator as it was.
#pragma once

#include <cstddef>

namespace zelkra::py {

// The most freed arenas kept mapped (16 MiB with CPython 3.11's arenas).
inline constexpr size_t kCachedObjectArenas = 16;

// Puts the cache in front of the interpreter's arena allocator, once per process, unless
// ZELKRA_PY_ARENA_CACHE is "0". Called by the module initialiser with the interpreter lock held.
void install_object_arena_cache();

}  // namespace zelkra::py
