// Publication of a flush's successor manifest, and what a failed publication leaves behind.
//
// The body is written create-only, then the pointer (the commit point). A failure is settled
// so that nothing acknowledged is lost and nothing the namespace may reference is removed:
//
//   body refused before any write, or held by another writer   the uploads may be removed
//   body write failed otherwise        our body is removed if stored; the uploads only when it is
//                                      gone (a claimer adopts a body whose tables all exist, and
//                                      would refuse one whose tables were removed)
//   pointer lost to another writer     another body holds the version: the uploads may go
//   pointer failed otherwise           the manifest is reloaded: our version published is a
//                                      success; a lower version removes our body, then the
//                                      uploads; anything else keeps them (another writer may have
//                                      adopted our body), and an unreadable manifest or a newer
//                                      epoch poisons the session
#pragma once

#include <optional>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/manifest/current_hint_writer.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::flush {

// What a failed publication decided.
struct PublishFailure {
  bool uploads_removable = false;
  std::optional<uint64_t> leftover_body;  // our unpublished body that could not be removed
  bool poison = false;                    // the outcome could not be settled
};

// Publishes `next` (version base + 1) over `base`. On failure fills `failure` and throws the
// StorageError to report.
LoadedManifest publish_flush_manifest(catalog::Manifest next, const StoreHandle& store,
                                      const WriterIdentity& writer, const LoadedManifest& base,
                                      manifest::CurrentHintWriter* hints, PublishFailure& failure);

}  // namespace zelkra::storage::flush
