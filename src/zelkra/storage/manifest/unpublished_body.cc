/*
 * Reads the body back, checks its version and writer, then looks for a pointer, and reaches the
 * delete only if no check has returned first. Not-found is an expected answer at each store call;
 * other store errors reach the caller.
 */
#include "zelkra/storage/manifest/unpublished_body.h"

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/manifest/manifest_documents.h"
#include "zelkra/storage/object_store/store_call.h"

namespace zelkra::storage::manifest {

using core::StorageError;

UnpublishedBody remove_unpublished_body(const StoreHandle& store, const WriterIdentity& writer,
                                        uint64_t version) {
  const ObjectPath key = store.paths.manifest_path(version);
  std::string bytes;
  try {
    bytes = get_object_bytes(*store.store, key);
  } catch (const StorageError& e) {
    if (is_not_found(e)) return UnpublishedBody::Absent;
    throw;
  }
  catalog::Manifest body;
  try {
    body = decode_manifest(bytes);
  } catch (const StorageError& e) {
    if (e.kind() == StorageError::Kind::Json) return UnpublishedBody::NotOurs;
    throw;
  }
  if (body.version != version || body.writer_id != writer.writer_id) {
    return UnpublishedBody::NotOurs;
  }
  try {
    // The call is made for its failure: success means the pointer exists, and only not-found falls
    // through to the delete.
    store_call([&] { store.store->head(store.paths.manifest_pointer_path(version)); });
    return UnpublishedBody::Published;
  } catch (const StorageError& e) {
    if (!is_not_found(e)) throw;
  }
  try {
    store_call([&] { store.store->remove(key); });
  } catch (const StorageError& e) {
    // A body that vanished since the read still counts as Removed.
    if (!is_not_found(e)) throw;
  }
  return UnpublishedBody::Removed;
}

}  // namespace zelkra::storage::manifest
