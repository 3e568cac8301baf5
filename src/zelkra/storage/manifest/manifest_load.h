// Finding and reading the newest committed manifest. A version is committed when its pointer
// object exists. Store listings may lag behind writes, so the listing only gives a starting
// candidate: the load probes forward with HEAD requests until a pointer is missing. Without
// any listed pointer it tries the pointer of version 0, then the "current.json" hint.
//
// A pointer that records its body's digest is checked against the body's bytes before the
// body is parsed: a mismatch is StorageError::Corrupted naming the body. Pointers without a
// digest (written before pointers carried one) are read unchecked.
//
// An empty namespace (no pointer, no hint) fails with StorageError::ObjectStore of kind
// NotFound from reading the hint; recovery treats exactly that as "bootstrap".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::manifest {

// Forward probes allowed before the load gives up as PointerResolveStale.
inline constexpr uint64_t kMaxPointerProbes = 8192;

// Read-only: never writes or deletes.
LoadedManifest load_current(const StoreHandle& store);

// The version of a pointer object's file name "p<hex>.json" (lenient hex, see hex_name.h);
// nullopt for any other name.
std::optional<uint64_t> pointer_version_of(std::string_view file_name);

}  // namespace zelkra::storage::manifest
