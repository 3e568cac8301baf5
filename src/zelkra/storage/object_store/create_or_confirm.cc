#include "zelkra/storage/object_store/create_or_confirm.h"

#include <optional>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/store_call.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

// Failures after which the store may have applied the create: a conflict met by a retry, or a
// reply that never arrived. Refusals (permission, credentials, an unsupported request) are
// answers about a request the store did not apply.
bool may_have_applied(const ObjectStoreError& e) {
  return e.kind() == ObjectStoreError::Kind::AlreadyExists ||
         e.kind() == ObjectStoreError::Kind::Generic;
}

}  // namespace

CreateOutcome create_or_confirm(const StoreHandle& store, const ObjectPath& key,
                                std::string_view bytes, const IsOurObject& is_ours,
                                std::shared_ptr<PreparedBody> prepared) {
  std::optional<ObjectStoreError> failure;
  try {
    return CreateOutcome{
        true, store.store->put(key, bytes, PutOptions{PutMode::create(), std::move(prepared)})};
  } catch (const ObjectStoreError& e) {
    if (!may_have_applied(e)) throw StorageError::object_store(e);
    failure = e;
  }
  ObjectMeta meta;
  std::string stored;
  try {
    stored = get_object_bytes(*store.store, key, &meta);
  } catch (const StorageError& e) {
    if (!is_not_found(e)) throw;  // undetermined: neither ours nor another's is known
    // Gone again after "already exists": someone else's, since ours is never removed while
    // its create is being settled. No object after a lost reply: the create did not happen.
    if (failure->is_already_exists()) return CreateOutcome{false, {}};
    throw StorageError::object_store(*failure);
  }
  if (is_ours(stored)) {
    return CreateOutcome{true, PutResult{std::move(meta.etag), std::move(meta.version)}};
  }
  return CreateOutcome{false, {}};
}

IsOurObject same_bytes_as(std::string_view bytes) {
  return [ours = std::string(bytes)](std::string_view stored) { return stored == ours; };
}

}  // namespace zelkra::storage
