// How the storage engine meets object-store failures: every store call runs through
// store_call, which turns an ObjectStoreError into StorageError::ObjectStore with the store's
// error kept inside, so callers can still tell NotFound and AlreadyExists from the rest.
#pragma once

#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

template <class F>
decltype(auto) store_call(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (const ObjectStoreError& e) {
    throw core::StorageError::object_store(e);
  }
}

// The store error inside a StorageError::ObjectStore; null for every other error.
inline const ObjectStoreError* store_error_of(const core::StorageError& e) {
  if (e.kind() != core::StorageError::Kind::ObjectStore) return nullptr;
  return e.cause_as<ObjectStoreError>();
}

inline bool is_store_kind(const core::StorageError& e, ObjectStoreError::Kind kind) {
  const ObjectStoreError* inner = store_error_of(e);
  return inner != nullptr && inner->kind() == kind;
}
inline bool is_not_found(const core::StorageError& e) {
  return is_store_kind(e, ObjectStoreError::Kind::NotFound);
}
inline bool is_already_exists(const core::StorageError& e) {
  return is_store_kind(e, ObjectStoreError::Kind::AlreadyExists);
}

// The whole object's bytes; NotFound and every other failure as StorageError::ObjectStore.
// `meta` receives the object's metadata when given.
std::string get_object_bytes(ObjectStore& store, const ObjectPath& key, ObjectMeta* meta = nullptr);

}  // namespace zelkra::storage
