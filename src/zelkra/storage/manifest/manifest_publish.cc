#include "zelkra/storage/manifest/manifest_publish.h"

#include <fmt/format.h>

#include "zelkra/core/storage_error.h"
#include "zelkra/storage/manifest/manifest_documents.h"
#include "zelkra/storage/manifest/manifest_load.h"
#include "zelkra/storage/object_store/store_call.h"

namespace zelkra::storage::manifest {

namespace {

using core::StorageError;

// After meeting another writer's object: the reloaded manifest says whether we were fenced
// by a newer epoch or simply lost the race.
[[noreturn]] void throw_lost_race(const StoreHandle& store, const WriterIdentity& writer,
                                  uint64_t expected, std::optional<uint64_t> found) {
  const LoadedManifest current = load_current(store);
  if (current.manifest.epoch > writer.epoch) {
    throw StorageError::fenced(writer.epoch, current.manifest.epoch);
  }
  throw StorageError::manifest_commit_cas(expected, found.value_or(current.pointer.version));
}

// Whether the body already stored under our key is ours (see write_body).
bool existing_body_is_ours(const StoreHandle& store, const ObjectPath& key,
                           const std::string& bytes, const catalog::Manifest& next) {
  std::string stored;
  try {
    stored = get_object_bytes(*store.store, key);
  } catch (const StorageError& e) {
    if (is_not_found(e)) return false;  // vanished since: someone else's, and gone
    throw;
  }
  if (stored == bytes) return true;
  catalog::Manifest parsed;
  try {
    parsed = decode_manifest(stored);
  } catch (const StorageError& e) {
    if (e.kind() != StorageError::Kind::Json) throw;
    return false;  // not a manifest at all: not ours
  }
  return parsed.equal_ignoring_created_at(next);
}

}  // namespace

PutResult put_create_only(const StoreHandle& store, const ObjectPath& key, std::string_view bytes) {
  return store_call([&] { return store.store->put(key, bytes, PutOptions{PutMode::create()}); });
}

void write_current_hint(const StoreHandle& store, std::string_view bytes) {
  const ObjectPath key = store.paths.manifest_hint_path();
  store_call([&] { store.store->put(key, bytes, PutOptions{PutMode::overwrite()}); });
}

catalog::ManifestPointer write_body(const StoreHandle& store, const WriterIdentity& writer,
                                    const LoadedManifest& base, const catalog::Manifest& next) {
  const catalog::Manifest& current = base.manifest;
  if (current.epoch > writer.epoch) throw StorageError::fenced(writer.epoch, current.epoch);
  if (next.version != current.version + 1) {
    throw StorageError::invariant(fmt::format("new manifest version {} must be {} (base + 1)",
                                              next.version, current.version + 1));
  }
  if (next.epoch < current.epoch) {
    throw StorageError::invariant(
        fmt::format("new epoch {} cannot regress below base epoch {}", next.epoch, current.epoch));
  }
  const ObjectPath key = store.paths.manifest_path(next.version);
  const std::string bytes = encode_manifest(next);
  try {
    put_create_only(store, key, bytes);
  } catch (const StorageError& e) {
    if (!is_already_exists(e)) throw;
    if (!existing_body_is_ours(store, key, bytes, next)) {
      throw_lost_race(store, writer, base.pointer.version, next.version);
    }
  }
  return catalog::ManifestPointer{next.version, next.epoch, key.text()};
}

LoadedManifest cas_pointer(catalog::Manifest next, const catalog::ManifestPointer& pointer,
                           const StoreHandle& store, const WriterIdentity& writer,
                           const LoadedManifest& base) {
  const ObjectPath key = store.paths.manifest_pointer_path(pointer.version);
  const std::string bytes = encode_pointer(pointer);
  PutResult created;
  try {
    created = put_create_only(store, key, bytes);
  } catch (const StorageError& e) {
    if (!is_already_exists(e)) throw;  // undetermined: the store may have applied it
    throw_lost_race(store, writer, base.pointer.version, std::nullopt);
  }
  // Committed. The hint is advisory: loaders list the pointers and probe forward, so a stale
  // hint costs them a few HEAD requests, never a wrong version. Reporting its failure would
  // turn a durable commit into an error that callers must treat as "maybe not committed".
  try {
    write_current_hint(store, bytes);
  } catch (const StorageError&) {
  }
  return LoadedManifest::make(pointer, std::move(next), std::move(created.etag),
                              std::move(created.version));
}

LoadedManifest publish(catalog::Manifest next, const StoreHandle& store,
                       const WriterIdentity& writer, const LoadedManifest& base) {
  const catalog::ManifestPointer pointer = write_body(store, writer, base, next);
  return cas_pointer(std::move(next), pointer, store, writer, base);
}

}  // namespace zelkra::storage::manifest
