#include "zelkra/py/calls/object_arena_cache.h"

#include <Python.h>
#include <pthread.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "zelkra/core/runtime/profile_registry.h"

namespace zelkra::py {
namespace {

// The allocator the cache stands in front of, and the freed arenas it keeps. Python calls the
// arena hooks with its lock held, but interpreters with a lock of their own share them, so the
// slots have a mutex of their own; it is held across fork so that the child finds it free.
struct ObjectArenaCache {
  PyObjectArenaAllocator next{};
  std::mutex mutex;
  std::array<void*, kCachedObjectArenas> arenas{};
  size_t count = 0;
  size_t arena_size = 0;  // the size of the arenas kept: Python asks for one size only
};

ObjectArenaCache& object_arena_cache() {
  // Never destroyed: Python may free an arena while it finalises, after static destructors ran.
  static ObjectArenaCache* cache = new ObjectArenaCache();
  return *cache;
}

void* cached_arena_alloc(void* /*ctx*/, size_t size) {
  ObjectArenaCache& cache = object_arena_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.count > 0 && size == cache.arena_size) {
      void* arena = cache.arenas[--cache.count];
      core::profile::record("PythonArenas.reused", 0);
      return arena;
    }
  }
  return cache.next.alloc(cache.next.ctx, size);
}

void cached_arena_free(void* /*ctx*/, void* arena, size_t size) {
  ObjectArenaCache& cache = object_arena_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.count == 0) cache.arena_size = size;
    if (cache.count < cache.arenas.size() && size == cache.arena_size) {
      cache.arenas[cache.count++] = arena;
      return;
    }
  }
  cache.next.free(cache.next.ctx, arena, size);
}

bool object_arena_cache_enabled() {
  const char* value = std::getenv("ZELKRA_PY_ARENA_CACHE");
  return value == nullptr || std::string_view(value) != "0";
}

}  // namespace

void install_object_arena_cache() {
  // A second initialisation of the module (another interpreter) must not chain the cache to
  // itself.
  static bool installed = false;
  if (installed || !object_arena_cache_enabled()) return;
  installed = true;
  ObjectArenaCache& cache = object_arena_cache();
  PyObject_GetArenaAllocator(&cache.next);
  ::pthread_atfork([] { object_arena_cache().mutex.lock(); },
                   [] { object_arena_cache().mutex.unlock(); },
                   [] { object_arena_cache().mutex.unlock(); });
  PyObjectArenaAllocator cached{nullptr, cached_arena_alloc, cached_arena_free};
  PyObject_SetArenaAllocator(&cached);
}

}  // namespace zelkra::py
