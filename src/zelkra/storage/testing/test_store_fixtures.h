// The stores the storage tests run against: in-memory and local-file, each fresh per call.
// For tests only.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {

struct TestStoreKind {
  std::string name;
  std::function<std::shared_ptr<ObjectStore>()> make;

  friend void PrintTo(const TestStoreKind& kind, std::ostream* os) { *os << kind.name; }
};

inline TestStoreKind InMemoryStoreKind() {
  return {"memory", [] { return std::make_shared<InMemoryObjectStore>(); }};
}

inline TestStoreKind LocalFileStoreKind() {
  return {"local", [] {
            // The returned pointer also owns the directory, removed after the store.
            struct Owner {
              TestTempDir dir;
              std::shared_ptr<LocalFileObjectStore> store;
            };
            auto owner = std::make_shared<Owner>();
            owner->store = LocalFileObjectStore::open(owner->dir.path());
            return std::shared_ptr<ObjectStore>(owner, owner->store.get());
          }};
}

inline std::string StoreKindName(const testing::TestParamInfo<TestStoreKind>& info) {
  return info.param.name;
}

// Whether `store` answers a head of `key` (any store error reads as absent).
inline bool object_exists(ObjectStore& store, const ObjectPath& key) {
  try {
    store.head(key);
    return true;
  } catch (const ObjectStoreError&) {
    return false;
  }
}

inline StoreHandle MakeHandle(std::shared_ptr<ObjectStore> store, std::string ns = "ns",
                              std::string root = "") {
  return StoreHandle{std::move(store), NamespacePaths{std::move(root), std::move(ns)}};
}

}  // namespace zelkra::storage
