// Removal of a manifest body that a writer stored but never published. A body left behind by a
// failed publish blocks its version: the next publish of that version meets it and reports a
// lost race. Only the writer's own body (same version and writer id) without a pointer is
// removed; another writer's body, bytes that are no manifest, and a body whose pointer exists
// (adopted by a claim, and so part of the history) stay.
#pragma once

#include <cstdint>

#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::manifest {

enum class UnpublishedBody : uint8_t {
  Removed,    // ours and unpublished: deleted
  Absent,     // no body under that version
  NotOurs,    // another writer's body, or no manifest: left alone
  Published,  // ours, but a pointer names it (a claim adopted it): left alone
};

// Throws StorageError for a store failure, in which case the body may still be there.
UnpublishedBody remove_unpublished_body(const StoreHandle& store, const WriterIdentity& writer,
                                        uint64_t version);

}  // namespace zelkra::storage::manifest
