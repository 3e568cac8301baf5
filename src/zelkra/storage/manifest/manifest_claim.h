// Creating a namespace (version 0) and taking over the writer role of an existing one.
//
// A claim publishes a copy of the current manifest with the epoch raised by one; from then on
// every publish of an older writer fails with StorageError::Fenced. Lost races against a
// writer of the same epoch are retried. When one version keeps losing, the claim looks at the
// body that blocks it (a body whose pointer was never created):
// - every new table and WAL segment it names exists and verifies: the body is adopted (its
//   pointer is created) and the claim goes on above it;
// - one of its WAL segments is missing: the claim creates an empty placeholder segment under
//   that key. Its writer can now never put that segment (the put is create-only), so it can
//   never commit the body: the body is provably an orphan and is deleted. The same holds for
//   a body whose segment key already holds such a placeholder;
// - anything else (unparseable, wrong version, a table missing, a segment that does not match
//   its descriptor): the body is left alone and the claim fails with
//   StorageError::OrphanManifestBody, because a live writer might still commit it.
#pragma once

#include <optional>
#include <utility>

#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::manifest {

// Consecutive losses at one version before the blocking body is examined, and examinations
// allowed per claim.
inline constexpr int kLossesBeforeOrphanProbe = 8;
inline constexpr int kMaxOrphanProbes = 4;

// Writes body, pointer and hint of version 0. An existing body of version 0 is accepted; an
// existing pointer is StorageError::Precondition ("namespace '{}' already bootstrapped:
// pointer {} exists").
LoadedManifest bootstrap(const core::Uuid& writer_id, const StoreHandle& store);

// Publishes the current manifest with epoch + 1 and a new writer id; returns it with the
// identity the new writer uses from now on (a second new id, the raised epoch).
// `current`, when given, is the manifest the caller has just loaded: the first attempt starts
// from it instead of loading it again.
std::pair<LoadedManifest, WriterIdentity> claim_writer(
    const StoreHandle& store, std::optional<LoadedManifest> current = std::nullopt);

}  // namespace zelkra::storage::manifest
