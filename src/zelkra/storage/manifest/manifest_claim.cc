#include "zelkra/storage/manifest/manifest_claim.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/manifest/current_hint_writer.h"
#include "zelkra/storage/manifest/manifest_documents.h"
#include "zelkra/storage/manifest/manifest_load.h"
#include "zelkra/storage/manifest/manifest_publish.h"
#include "zelkra/storage/object_store/create_or_confirm.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/wal/wal_segment.h"

namespace zelkra::storage::manifest {

namespace {

using core::StorageError;

// Smallest valid node property pages object.
constexpr uint64_t kMinPropertyPagesBytes = 272;

// HEAD: the size, or nullopt when the object is missing; other failures are errors.
std::optional<uint64_t> head_size(const StoreHandle& store, const ObjectPath& key) {
  try {
    return store.store->head(key).size;
  } catch (const ObjectStoreError& e) {
    if (e.is_not_found()) return std::nullopt;
    throw StorageError::object_store(e);
  }
}

// Whether every table the body adds exists (with its property pages where it has them).
bool new_tables_verify(const StoreHandle& store, const catalog::Manifest& body,
                       const catalog::Manifest& current) {
  for (const catalog::SstDescriptor& sst : body.ssts) {
    const bool known = std::any_of(current.ssts.begin(), current.ssts.end(),
                                   [&](const auto& c) { return c.path == sst.path; });
    if (known) continue;
    if (!head_size(store, store.paths.join({sst.path}))) return false;
    if (!sst.node_locator || !sst.node_locator->property_pages) continue;
    const catalog::NodePropertyPagesDescriptor& pages = *sst.node_locator->property_pages;
    if (sst.kind != catalog::SstKind::Nodes || pages.id != sst.id ||
        pages.parent_sst_id != sst.id || pages.node_count != sst.row_count ||
        pages.size_bytes < kMinPropertyPagesBytes) {
      return false;
    }
    const std::optional<uint64_t> size = head_size(store, store.paths.join({pages.path}));
    if (!size || *size != pages.size_bytes) return false;
  }
  return true;
}

enum class SegmentState { Verified, Unverified, Fenced };

// The segment a body's WAL descriptor names. A missing segment is fenced with an empty
// placeholder; a placeholder found in place of a segment that held records is fenced too.
SegmentState check_new_segment(const StoreHandle& store,
                               const catalog::WalSegmentDescriptor& descriptor) {
  const ObjectPath key = store.paths.wal_path(descriptor.seq);
  if (descriptor.path != key.text()) return SegmentState::Unverified;
  std::string bytes;
  for (;;) {
    try {
      bytes = get_object_bytes(*store.store, key);
      break;
    } catch (const StorageError& e) {
      if (!is_not_found(e)) throw;
    }
    try {
      put_create_only(store, key, wal::encode_segment({}));
      return SegmentState::Fenced;
    } catch (const StorageError& e) {
      if (!is_already_exists(e)) throw;  // someone wrote it meanwhile: read it again
    }
  }
  WalSegment segment;
  try {
    segment = wal::decode_segment(descriptor.seq, std::make_shared<const std::string>(bytes));
  } catch (const StorageError& e) {
    if (e.kind() != StorageError::Kind::Corrupted) throw;
    return SegmentState::Unverified;
  }
  // Commits never write a segment without records: an empty one is a claimer's placeholder,
  // and the body's writer cannot have written the segment its descriptor describes.
  if (segment.records.empty() && descriptor.last_lsn > 0) return SegmentState::Fenced;
  const bool matches = descriptor.xxh3 && *descriptor.xxh3 == core::xxh3_64(bytes) &&
                       !segment.records.empty() && segment.last_lsn() == descriptor.last_lsn;
  return matches ? SegmentState::Verified : SegmentState::Unverified;
}

// `bytes` are the body as stored: the pointer records their digest.
void adopt(const StoreHandle& store, const catalog::Manifest& body, std::string_view bytes) {
  const catalog::ManifestPointer pointer{body.version, body.epoch,
                                         store.paths.manifest_path(body.version).text(),
                                         core::xxh3_64(bytes)};
  const std::string pointer_bytes = encode_pointer(pointer);
  const CreateOutcome outcome =
      create_or_confirm(store, store.paths.manifest_pointer_path(body.version), pointer_bytes,
                        pointer_naming(pointer));
  if (!outcome.created) return;  // someone adopted it first
  // Committed; the hint is advisory (see cas_pointer).
  try {
    write_current_hint(store, pointer_bytes);
  } catch (const StorageError&) {
  }
}

void remove_body(const StoreHandle& store, uint64_t version) {
  try {
    store.store->remove(store.paths.manifest_path(version));
  } catch (const ObjectStoreError& e) {
    if (!e.is_not_found()) throw StorageError::object_store(e);
  }
}

// Examines the body that blocks version n above `current`: adopts it, deletes it, or reports
// it. Returns normally when the next attempt may proceed.
void probe_orphan(const StoreHandle& store, const catalog::Manifest& current, uint64_t n) {
  if (head_size(store, store.paths.manifest_pointer_path(n))) return;  // the next load finds it
  std::string bytes;
  try {
    bytes = get_object_bytes(*store.store, store.paths.manifest_path(n));
  } catch (const StorageError& e) {
    if (is_not_found(e)) return;
    throw;
  }
  catalog::Manifest body;
  try {
    body = decode_manifest(bytes);
  } catch (const StorageError& e) {
    if (e.kind() != StorageError::Kind::Json) throw;
    throw StorageError::orphan_manifest_body(n);
  }
  if (body.version != n || body.epoch < current.epoch) throw StorageError::orphan_manifest_body(n);

  const bool tables_ok = new_tables_verify(store, body, current);
  bool segments_ok = true;
  for (const catalog::WalSegmentDescriptor& descriptor : body.wal_segments) {
    const bool known = std::any_of(current.wal_segments.begin(), current.wal_segments.end(),
                                   [&](const auto& c) { return c.seq == descriptor.seq; });
    if (known) continue;
    switch (check_new_segment(store, descriptor)) {
      case SegmentState::Fenced:
        remove_body(store, n);
        return;
      case SegmentState::Unverified:
        segments_ok = false;
        break;
      case SegmentState::Verified:
        break;
    }
  }
  if (!tables_ok || !segments_ok) throw StorageError::orphan_manifest_body(n);
  adopt(store, body, bytes);
}

}  // namespace

LoadedManifest bootstrap(const core::Uuid& writer_id, const StoreHandle& store) {
  catalog::Manifest zero{};
  zero.version = 0;
  zero.epoch = 0;
  zero.writer_id = writer_id;
  zero.created_at = core::UtcTimestamp::now();
  const ObjectPath body_key = store.paths.manifest_path(0);
  std::string body_bytes = encode_manifest(zero);
  std::optional<std::string> found;
  const CreateOutcome body =
      create_or_confirm(store, body_key, body_bytes, [&](std::string_view stored) {
        found = std::string(stored);
        return stored == body_bytes;
      });
  if (!body.created) {
    // An earlier bootstrap's body. Version 0 is that body as stored, so the pointer's digest
    // is of its bytes; one that is no manifest of version 0 is never published.
    body_bytes = found ? std::move(*found) : get_object_bytes(*store.store, body_key);
    zero = decode_manifest(body_bytes);
    if (zero.version != 0) {
      throw StorageError::corrupted(
          body_key.text(),
          fmt::format("manifest version {} does not match pointer version 0", zero.version));
    }
  }
  const catalog::ManifestPointer pointer{0, 0, body_key.text(), core::xxh3_64(body_bytes)};
  const std::string pointer_bytes = encode_pointer(pointer);
  const ObjectPath pointer_key = store.paths.manifest_pointer_path(0);
  // Not settled by reading back: two racing bootstraps write the same pointer bytes (the
  // loser of the body create names the winner's body), so a pointer found in place cannot
  // tell whose create made it, and exactly one of them must get the writer role.
  PutResult created;
  try {
    created = put_create_only(store, pointer_key, pointer_bytes);
  } catch (const StorageError& e) {
    if (!is_already_exists(e)) throw;
    throw StorageError::precondition(
        fmt::format("namespace '{}' already bootstrapped: pointer {} exists",
                    store.paths.namespace_, pointer_key.text()));
  }
  // Version 0 is committed; the hint is advisory (see cas_pointer).
  try {
    write_current_hint(store, pointer_bytes);
  } catch (const StorageError&) {
  }
  return LoadedManifest::make(pointer, std::move(zero), std::move(created.etag),
                              std::move(created.version));
}

std::pair<LoadedManifest, WriterIdentity> claim_writer(const StoreHandle& store,
                                                       std::optional<LoadedManifest> first) {
  std::optional<uint64_t> lost_version;
  int losses = 0;
  int probes = 0;
  for (;;) {
    const LoadedManifest current = first ? std::move(*first) : load_current(store);
    first.reset();
    catalog::Manifest claimed = current.manifest;
    claimed.version = current.manifest.version + 1;
    claimed.epoch = current.manifest.epoch + 1;
    claimed.writer_id = core::Uuid::new_v7();
    claimed.created_at = core::UtcTimestamp::now();
    const WriterIdentity identity{core::Uuid::new_v7(), claimed.epoch};
    // During its own publish the claimer still holds the current epoch.
    const WriterIdentity publishing{identity.writer_id, current.manifest.epoch};
    try {
      LoadedManifest published = publish(std::move(claimed), store, publishing, current);
      return {std::move(published), identity};
    } catch (const StorageError& e) {
      if (e.kind() != StorageError::Kind::ManifestCommitCas) throw;
    }
    const uint64_t v = current.manifest.version;
    if (lost_version != v) {
      lost_version = v;
      losses = 0;
      continue;
    }
    if (++losses < kLossesBeforeOrphanProbe) continue;
    const uint64_t blocked = v == UINT64_MAX ? v : v + 1;
    if (probes >= kMaxOrphanProbes) throw StorageError::orphan_manifest_body(blocked);
    ++probes;
    probe_orphan(store, current.manifest, blocked);
    losses = 0;
  }
}

}  // namespace zelkra::storage::manifest
