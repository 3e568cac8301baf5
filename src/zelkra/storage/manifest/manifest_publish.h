// Publishing manifest version N + 1 on top of the loaded version N: write the body
// create-only under its version, then create the pointer of that version create-only. The
// pointer create is the commit point and the only synchronisation between processes: of all
// writers racing for N + 1 exactly one creates it. Afterwards "current.json" is overwritten
// with the pointer's bytes as a hint for loaders.
//
//   manifest/v{N:016x}.json            body     create-only
//   manifest/pointer/p{N:016x}.json    pointer  create-only   {manifest_path, version, epoch}
//   manifest/current.json              hint     overwrite     same bytes as the newest pointer
//
// Outcome by failure: Fenced/Invariant/Json before any write, or Fenced/ManifestCommitCas
// after meeting another writer's object: version N + 1 is not ours. A body or pointer found
// already stored, or a create whose reply was lost, is read back (create_or_confirm.h): our
// own object means the create succeeded. Any other failure of the pointer create leaves the
// outcome undetermined (the caller reloads to learn it). Nothing is retried here.
#pragma once

#include <string_view>

#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/object_store/create_or_confirm.h"
#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::manifest {

class CurrentHintWriter;

// write_body, then cas_pointer with the pointer it returns.
LoadedManifest publish(catalog::Manifest next, const StoreHandle& store,
                       const WriterIdentity& writer, const LoadedManifest& base,
                       CurrentHintWriter* hints = nullptr);

// Checks the fencing epoch, the version step and the epoch order, then writes the body
// create-only. An existing body of that version counts as ours when it holds the same bytes or
// the same manifest apart from created_at (a repeated publish); otherwise the current manifest
// is reloaded and the result is Fenced (a newer epoch holds it) or ManifestCommitCas. The
// returned pointer carries the XXH3-64 of the body as stored.
catalog::ManifestPointer write_body(const StoreHandle& store, const WriterIdentity& writer,
                                    const LoadedManifest& base, const catalog::Manifest& next);

// Creates the pointer (the commit point), writes the hint and returns the new current
// manifest. A stored pointer that names the same body (and digest) is ours; any other is a
// lost race, which reloads and reports Fenced or ManifestCommitCas. Once the pointer
// exists the version is committed, so a failure to write the hint is not reported: the hint
// is only a shortcut for loaders, which probe forward from it anyway. With `hints` the hint is
// handed to it (written after this returns); without, it is written here.
LoadedManifest cas_pointer(catalog::Manifest next, const catalog::ManifestPointer& pointer,
                           const StoreHandle& store, const WriterIdentity& writer,
                           const LoadedManifest& base, CurrentHintWriter* hints = nullptr);

// One create-only PUT; the store's error is kept inside StorageError::ObjectStore so that
// AlreadyExists stays visible.
PutResult put_create_only(const StoreHandle& store, const ObjectPath& key, std::string_view bytes);

// `is_ours` for a pointer create: the stored pointer names the same version and body, with
// the same body digest or none (a pointer written before pointers carried one).
IsOurObject pointer_naming(const catalog::ManifestPointer& ours);

// Overwrites "manifest/current.json".
void write_current_hint(const StoreHandle& store, std::string_view bytes);

}  // namespace zelkra::storage::manifest
