/*
 * Writes the successor's body, then swings the pointer to it, and sorts each StorageError by what
 * it proves about the stored state. The exception says what went wrong, while PublishFailure says
 * what the caller may clean up; its fields start out cautious and change only where an error path
 * has grounds for it. A pointer failure that is not a plain loss is settled by reloading the
 * current manifest, which can still turn it into a success.
 */
#include "zelkra/storage/flush/flush_publish.h"

#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/manifest/manifest_load.h"
#include "zelkra/storage/manifest/manifest_publish.h"
#include "zelkra/storage/manifest/unpublished_body.h"

namespace zelkra::storage::flush {

namespace {

using core::StorageError;

bool lost_to_other_writer(const StorageError& e) {
  return e.kind() == StorageError::Kind::ManifestCommitCas ||
         e.kind() == StorageError::Kind::Fenced;
}

// Removes our body of `version` if it is stored; the uploads may go only once it is gone, and
// never when a claim adopted it (its pointer exists: the tables are live).
void remove_own_body(const StoreHandle& store, const WriterIdentity& writer, uint64_t version,
                     PublishFailure& failure) {
  try {
    failure.uploads_removable = manifest::remove_unpublished_body(store, writer, version) !=
                                manifest::UnpublishedBody::Published;
  } catch (const StorageError&) {
    // The removal itself failed, so the body may still be stored: the uploads stay marked as not
    // removable and the version is handed back.
    failure.leftover_body = version;
  }
}

// Whether `loaded` is the manifest this flush published.
bool is_our_publication(const catalog::Manifest& loaded, const catalog::Manifest& next,
                        const WriterIdentity& writer) {
  if (loaded.version != next.version || loaded.writer_id != writer.writer_id) return false;
  // Version and writer alone do not settle it: each table of `next` must be listed by id too.
  // Further tables in `loaded` do no harm.
  for (const catalog::SstDescriptor& sst : next.ssts) {
    const bool listed = std::any_of(loaded.ssts.begin(), loaded.ssts.end(),
                                    [&](const auto& l) { return l.id == sst.id; });
    if (!listed) return false;
  }
  return true;
}

LoadedManifest settle_pointer_failure(const StorageError& error, const catalog::Manifest& next,
                                      const StoreHandle& store, const WriterIdentity& writer,
                                      PublishFailure& failure) {
  LoadedManifest current;
  try {
    current = manifest::load_current(store);
  } catch (const StorageError& e2) {
    failure.poison = true;
    throw StorageError::precondition(fmt::format(
        "flush outcome indeterminate: the manifest pointer CAS failed ({}) and the pointer could "
        "not be re-read ({}); the session is poisoned and the flushed tables MAY become current "
        "when the namespace is opened again",
        error.what(), e2.what()));
  }
  const catalog::Manifest& loaded = current.manifest;
  // Comes before the check for our own publication, so a newer epoch poisons the session even if
  // our tables are listed.
  if (writer.epoch < loaded.epoch) {
    failure.poison = true;
    throw StorageError::fenced(writer.epoch, loaded.epoch);
  }
  // The pointer write reported an error but had taken effect, so the flush succeeded.
  if (is_our_publication(loaded, next, writer)) return current;
  // The pointer never reached our version: with base 7 and `next` 8, reloading 7 means body 8 is
  // unpublished and can be withdrawn.
  if (loaded.version < next.version) {
    remove_own_body(store, writer, next.version, failure);
    throw error;
  }
  // Same or higher version, but not recognised as ours, say 9 against 8: `failure` stays
  // untouched, so the uploads are kept, and the error carries 7 and 9.
  throw StorageError::manifest_commit_cas(next.version - 1, loaded.version);
}

}  // namespace

LoadedManifest publish_flush_manifest(catalog::Manifest next, const StoreHandle& store,
                                      const WriterIdentity& writer, const LoadedManifest& base,
                                      manifest::CurrentHintWriter* hints, PublishFailure& failure) {
  catalog::ManifestPointer pointer;
  try {
    pointer = manifest::write_body(store, writer, base, next);
  } catch (const StorageError& e) {
    // For these kinds no body of ours is stored, so there is nothing to withdraw before the
    // uploads go.
    const bool nothing_of_ours = lost_to_other_writer(e) ||
                                 e.kind() == StorageError::Kind::Invariant ||
                                 e.kind() == StorageError::Kind::Json;
    if (nothing_of_ours) {
      failure.uploads_removable = true;
    } else {
      remove_own_body(store, writer, next.version, failure);
    }
    throw;
  }
  try {
    return manifest::cas_pointer(next, pointer, store, writer, base, hints);
  } catch (const StorageError& e) {
    if (lost_to_other_writer(e)) {
      failure.uploads_removable = true;
      throw;
    }
    return settle_pointer_failure(e, next, store, writer, failure);
  }
}

}  // namespace zelkra::storage::flush
