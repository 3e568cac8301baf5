/*
 * Sorts a storage error into fallback or failure by its kind, looking one level deeper only for
 * object-store errors.
 */
#include "zelkra/storage/object_store/shortcut_fallback.h"

#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {

using core::StorageError;

bool is_shortcut_fallback(const StorageError& error) {
  switch (error.kind()) {
    case StorageError::Kind::Corrupted:
    case StorageError::Kind::Invariant:
      return true;
    case StorageError::Kind::ObjectStore:
      // Without an ObjectStoreError inside, the store's reason is unknown and the read fails.
      if (const auto* cause = error.cause_as<ObjectStoreError>()) {
        return cause->kind() == ObjectStoreError::Kind::NotFound ||
               cause->kind() == ObjectStoreError::Kind::Precondition;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace zelkra::storage
