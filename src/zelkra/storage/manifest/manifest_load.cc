/*
 * Resolves which manifest version is current, then reads its pointer and body and checks them
 * against each other. A candidate comes from the listing, or failing that from pointer 0 or the
 * hint, and HEAD requests then move it upwards. The order matters: the digest is compared before
 * parsing, and the version after it.
 */
#include "zelkra/storage/manifest/manifest_load.h"

#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/manifest/manifest_documents.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/object_store/store_call.h"

namespace zelkra::storage::manifest {

namespace {

using core::StorageError;

std::optional<uint64_t> highest_listed_pointer(const StoreHandle& store) {
  const ObjectPath prefix = store.paths.join({"manifest", "pointer"});
  const std::vector<ObjectMeta> listed = store_call([&] { return store.store->list(prefix); });
  std::optional<uint64_t> highest;
  for (const ObjectMeta& meta : listed) {
    const std::vector<std::string_view> parts = meta.location.parts();
    if (parts.empty()) continue;
    const std::optional<uint64_t> version = pointer_version_of(parts.back());
    // Compares the parsed numbers, since names with a different count of leading zeros would not
    // sort by version.
    if (version && (!highest || *version > *highest)) highest = version;
  }
  return highest;
}

bool pointer_exists(const StoreHandle& store, uint64_t version) {
  try {
    store.store->head(store.paths.manifest_pointer_path(version));
    return true;
  } catch (const ObjectStoreError& e) {
    // Only NotFound means "no pointer". Taking a timeout for it would end the probe early and
    // return an old version as current.
    if (e.is_not_found()) return false;
    throw StorageError::object_store(e);
  }
}

// Steps 3 and 4 of resolution: failures here only remove a candidate.
std::optional<uint64_t> fallback_candidate(const StoreHandle& store) {
  try {
    store.store->head(store.paths.manifest_pointer_path(0));
    return 0;
  } catch (const ObjectStoreError&) {
  }
  try {
    const ObjectPath hint = store.paths.manifest_hint_path();
    const catalog::ManifestPointer pointer = decode_pointer(store.store->get(hint).bytes);
    store.store->head(store.paths.manifest_pointer_path(pointer.version));
    return pointer.version;
  } catch (const ObjectStoreError&) {
  } catch (const StorageError&) {  // an unreadable hint
  }
  // No candidate is not yet a failure: load_current then reads the hint itself as the pointer.
  return std::nullopt;
}

uint64_t probe_forward(const StoreHandle& store, uint64_t candidate) {
  for (uint64_t probes = 0; probes < kMaxPointerProbes; ++probes) {
    // At UINT64_MAX the increment would wrap to 0, so the probe stays on that version.
    const uint64_t next = candidate == UINT64_MAX ? candidate : candidate + 1;
    if (!pointer_exists(store, next)) return candidate;
    candidate = next;
  }
  throw StorageError::pointer_resolve_stale();
}

}  // namespace

std::optional<uint64_t> pointer_version_of(std::string_view name) {
  if (name.size() < 6 || name.front() != 'p' || !name.ends_with(".json")) return std::nullopt;
  // The 6 is one character for 'p' plus five for ".json": "p+1f.json" has 9, which leaves the 3 of
  // "+1f". The size check above keeps the subtraction from wrapping.
  return parse_hex_u64(name.substr(1, name.size() - 6));
}

LoadedManifest load_current(const StoreHandle& store) {
  std::optional<uint64_t> candidate = highest_listed_pointer(store);
  if (!candidate) candidate = fallback_candidate(store);
  if (candidate) candidate = probe_forward(store, *candidate);

  const ObjectPath pointer_key =
      candidate ? store.paths.manifest_pointer_path(*candidate) : store.paths.manifest_hint_path();
  // Filled from whichever object served as the pointer, so the etag returned may be the hint's.
  ObjectMeta pointer_meta;
  const std::string pointer_bytes = get_object_bytes(*store.store, pointer_key, &pointer_meta);
  catalog::ManifestPointer pointer = decode_pointer(pointer_bytes);

  // Publishing stores the body key's encoded text; encoding it once more would turn every
  // escape of the root ("%7E", "%20") into another key. Text that is no encoded key is
  // encoded part by part.
  const ObjectPath body_key = ObjectPath::parse_encoded(pointer.manifest_path)
                                  .value_or(ObjectPath::from_text(pointer.manifest_path));
  const std::string body = get_object_bytes(*store.store, body_key);
  // Checked before the body is parsed: a damaged body often still parses, as other data.
  if (pointer.body_xxh3) {
    const uint64_t actual = core::xxh3_64(body);
    if (actual != *pointer.body_xxh3) {
      throw StorageError::corrupted(
          body_key.text(),
          fmt::format("manifest body checksum mismatch: declared {:#x}, actual {:#x}",
                      *pointer.body_xxh3, actual));
    }
  }
  catalog::Manifest manifest = decode_manifest(body);
  // Also covers pointers without a digest, for which the checksum test is skipped.
  if (manifest.version != pointer.version) {
    throw StorageError::corrupted(
        body_key.text(), fmt::format("manifest version {} does not match pointer version {}",
                                     manifest.version, pointer.version));
  }
  return LoadedManifest::make(std::move(pointer), std::move(manifest), std::move(pointer_meta.etag),
                              std::move(pointer_meta.version));
}

}  // namespace zelkra::storage::manifest
