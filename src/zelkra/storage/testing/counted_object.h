// CountedObject: one object in a memory store behind a CountingObjectStore that also sums the
// bytes its GETs return, for tests that count what range reads fetch.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/counting_object_store.h"

namespace zelkra::storage {

struct CountedObject {
  std::shared_ptr<CountingObjectStore> store;
  std::shared_ptr<std::atomic<uint64_t>> bytes_fetched = std::make_shared<std::atomic<uint64_t>>(0);
  ObjectPath path;
  uint64_t size = 0;

  CountedObject(const std::string& object, std::string key)
      : store(std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>())),
        path(ObjectPath::from_text(std::move(key))),
        size(object.size()) {
    store->put(path, object);
    auto counter = bytes_fetched;
    store->damage = [counter](GetResult& r) { counter->fetch_add(r.bytes.size()); };
  }
};

}  // namespace zelkra::storage
