#include "zelkra/storage/manifest/manifest_publish.h"

#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/manifest/current_hint_writer.h"
#include "zelkra/storage/manifest/manifest_documents.h"
#include "zelkra/storage/manifest/manifest_load.h"
#include "zelkra/storage/object_store/create_or_confirm.h"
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

// Whether the body stored under our key is ours: the same bytes, or the same manifest apart
// from created_at (a repeated publish). Bytes that are no manifest are not ours.
bool body_is_ours(std::string_view stored, std::string_view bytes, const catalog::Manifest& next) {
  if (stored == bytes) return true;
  catalog::Manifest parsed;
  try {
    parsed = decode_manifest(stored);
  } catch (const StorageError& e) {
    if (e.kind() != StorageError::Kind::Json) throw;
    return false;
  }
  return parsed.equal_ignoring_created_at(next);
}

}  // namespace

PutResult put_create_only(const StoreHandle& store, const ObjectPath& key, std::string_view bytes) {
  return store_call([&] { return store.store->put(key, bytes, PutOptions{PutMode::create()}); });
}

IsOurObject pointer_naming(const catalog::ManifestPointer& ours) {
  return [ours](std::string_view stored) {
    catalog::ManifestPointer found;
    try {
      found = decode_pointer(stored);
    } catch (const StorageError& e) {
      if (e.kind() != StorageError::Kind::Json) throw;
      return false;
    }
    return found.version == ours.version && found.manifest_path == ours.manifest_path &&
           (!found.body_xxh3 || found.body_xxh3 == ours.body_xxh3);
  };
}

EncodedPublish encode_publish(const StoreHandle& store, const catalog::Manifest& next,
                              catalog::WalSegmentsText* wal_text) {
  EncodedPublish out;
  out.body = wal_text ? encode_manifest(next, *wal_text) : encode_manifest(next);
  out.pointer = catalog::ManifestPointer{next.version, next.epoch,
                                         store.paths.manifest_path(next.version).text(),
                                         core::xxh3_64(out.body)};
  out.pointer_bytes = encode_pointer(out.pointer);
  return out;
}

catalog::ManifestPointer write_body(const StoreHandle& store, const WriterIdentity& writer,
                                    const LoadedManifest& base, const catalog::Manifest& next,
                                    const EncodedPublish* encoded) {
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
  std::string own_bytes;
  if (!encoded) own_bytes = encode_manifest(next);
  const std::string_view bytes = encoded ? std::string_view(encoded->body) : own_bytes;
  // The pointer records the digest of the body as stored, which is an earlier publish's when
  // that one differs from ours only in created_at.
  uint64_t digest =
      encoded && encoded->pointer.body_xxh3 ? *encoded->pointer.body_xxh3 : core::xxh3_64(bytes);
  const CreateOutcome outcome = create_or_confirm(
      store, key, bytes,
      [&](std::string_view stored) {
        if (!body_is_ours(stored, bytes, next)) return false;
        digest = core::xxh3_64(stored);
        return true;
      },
      encoded ? encoded->prepared_body : nullptr);
  if (!outcome.created) throw_lost_race(store, writer, base.pointer.version, next.version);
  return catalog::ManifestPointer{next.version, next.epoch, key.text(), digest};
}

LoadedManifest cas_pointer(catalog::Manifest next, const catalog::ManifestPointer& pointer,
                           const StoreHandle& store, const WriterIdentity& writer,
                           const LoadedManifest& base, CurrentHintWriter* hints,
                           const EncodedPublish* encoded) {
  const ObjectPath key = store.paths.manifest_pointer_path(pointer.version);
  const bool use_encoded = encoded && encoded->pointer == pointer;
  std::string own_bytes;
  if (!use_encoded) own_bytes = encode_pointer(pointer);
  // The encoded bytes themselves, not a copy: their prepared body serves this very buffer.
  const std::string& bytes = use_encoded ? encoded->pointer_bytes : own_bytes;
  // A failure other than a lost race leaves the outcome undetermined: the caller reloads.
  CreateOutcome outcome = create_or_confirm(store, key, bytes, pointer_naming(pointer),
                                            use_encoded ? encoded->prepared_pointer : nullptr);
  if (!outcome.created) throw_lost_race(store, writer, base.pointer.version, std::nullopt);
  // Committed. The hint is advisory: loaders list the pointers and probe forward, so a stale
  // hint costs them a few HEAD requests, never a wrong version. Reporting its failure would
  // turn a durable commit into an error that callers must treat as "maybe not committed".
  if (hints) {
    hints->write(store, bytes);
  } else {
    try {
      write_current_hint(store, bytes);
    } catch (const StorageError&) {
    }
  }
  return LoadedManifest::make(pointer, std::move(next), std::move(outcome.put.etag),
                              std::move(outcome.put.version));
}

LoadedManifest publish(catalog::Manifest next, const StoreHandle& store,
                       const WriterIdentity& writer, const LoadedManifest& base,
                       CurrentHintWriter* hints) {
  const catalog::ManifestPointer pointer = write_body(store, writer, base, next);
  return cas_pointer(std::move(next), pointer, store, writer, base, hints);
}

}  // namespace zelkra::storage::manifest
