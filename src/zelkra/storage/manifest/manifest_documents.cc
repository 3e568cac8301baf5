/*
 * Turns manifest bodies and pointers into JSON bytes and back by handing the work to the catalog's
 * readers and writers. Both decoders go through one wrapper that rethrows core::JsonError as
 * StorageError, so callers can tell unparseable bytes by the error kind Json. The encoders call
 * the catalog directly and let its errors through unchanged.
 */
#include "zelkra/storage/manifest/manifest_documents.h"

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"

namespace zelkra::storage::manifest {

namespace {

// The catalog readers report JSON errors; the manifest store reports them as StorageError.
template <class F>
auto as_storage_json(F&& read) {
  try {
    return read();
  } catch (const core::JsonError& e) {
    throw core::StorageError::json(e);
  }
}

}  // namespace

std::string encode_manifest(const catalog::Manifest& manifest) {
  return catalog::write_manifest(manifest);
}

std::string encode_manifest(const catalog::Manifest& manifest, catalog::WalSegmentsText& wal_text) {
  return catalog::write_manifest(manifest, wal_text);
}

catalog::Manifest decode_manifest(std::string_view bytes) {
  return as_storage_json([&] { return catalog::read_manifest(bytes); });
}

std::string encode_pointer(const catalog::ManifestPointer& pointer) {
  return catalog::write_pointer(pointer);
}

catalog::ManifestPointer decode_pointer(std::string_view bytes) {
  return as_storage_json([&] { return catalog::read_pointer(bytes); });
}

}  // namespace zelkra::storage::manifest
