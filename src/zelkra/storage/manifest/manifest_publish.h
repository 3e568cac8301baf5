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

#include <memory>
#include <string>
#include <string_view>

#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/object_store/create_or_confirm.h"
#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::manifest {

class CurrentHintWriter;

// A publish's bytes made before its writes: the body of the next manifest and the pointer that
// names it, each with the store's prepared body when the caller had them prepared
// (ObjectStore::prepare_bodies). write_body and cas_pointer given these store them as they are.
struct EncodedPublish {
  std::string body;
  catalog::ManifestPointer pointer;  // names `body` by its XXH3-64
  std::string pointer_bytes;
  std::shared_ptr<PreparedBody> prepared_body;
  std::shared_ptr<PreparedBody> prepared_pointer;
};

// Encodes the body of `next` (Invariant for what JSON cannot hold) and its pointer; the WAL
// segment list through `wal_text` when given (the text kept from the previous body).
EncodedPublish encode_publish(const StoreHandle& store, const catalog::Manifest& next,
                              catalog::WalSegmentsText* wal_text = nullptr);

// write_body, then cas_pointer with the pointer it returns.
LoadedManifest publish(catalog::Manifest next, const StoreHandle& store,
                       const WriterIdentity& writer, const LoadedManifest& base,
                       CurrentHintWriter* hints = nullptr);

// Checks the fencing epoch, the version step and the epoch order, then writes the body
// create-only. An existing body of that version counts as ours when it holds the same bytes or
// the same manifest apart from created_at (a repeated publish); otherwise the current manifest
// is reloaded and the result is Fenced (a newer epoch holds it) or ManifestCommitCas. The
// returned pointer carries the XXH3-64 of the body as stored. `encoded`, when given, holds the
// bytes of `next` (encode_publish).
catalog::ManifestPointer write_body(const StoreHandle& store, const WriterIdentity& writer,
                                    const LoadedManifest& base, const catalog::Manifest& next,
                                    const EncodedPublish* encoded = nullptr);

// Creates the pointer (the commit point), writes the hint and returns the new current
// manifest. A stored pointer that names the same body (and digest) is ours; any other is a
// lost race, which reloads and reports Fenced or ManifestCommitCas. Once the pointer
// exists the version is committed, so a failure to write the hint is not reported: the hint
// is only a shortcut for loaders, which probe forward from it anyway. With `hints` the hint is
// handed to it (written after this returns); without, it is written here. `encoded`'s pointer
// bytes are used when its pointer is `pointer` (write_body may have met an earlier body of ours).
LoadedManifest cas_pointer(catalog::Manifest next, const catalog::ManifestPointer& pointer,
                           const StoreHandle& store, const WriterIdentity& writer,
                           const LoadedManifest& base, CurrentHintWriter* hints = nullptr,
                           const EncodedPublish* encoded = nullptr);

// One create-only PUT; the store's error is kept inside StorageError::ObjectStore so that
// AlreadyExists stays visible.
PutResult put_create_only(const StoreHandle& store, const ObjectPath& key, std::string_view bytes);

// `is_ours` for a pointer create: the stored pointer names the same version and body, with
// the same body digest or none (a pointer written before pointers carried one).
IsOurObject pointer_naming(const catalog::ManifestPointer& ours);

}  // namespace zelkra::storage::manifest
