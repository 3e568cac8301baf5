// The JSON bytes of manifest bodies and pointers as the manifest store writes and reads them.
// Reading failures are StorageError::Json; writing refuses what JSON cannot hold (a
// non-finite float) with StorageError::Invariant.
#pragma once

#include <string>
#include <string_view>

#include "zelkra/catalog/manifest.h"

namespace zelkra::storage::manifest {

std::string encode_manifest(const catalog::Manifest& manifest);
// The same bytes, the WAL segment list through the text kept from the previous body.
std::string encode_manifest(const catalog::Manifest& manifest, catalog::WalSegmentsText& wal_text);
catalog::Manifest decode_manifest(std::string_view bytes);
std::string encode_pointer(const catalog::ManifestPointer& pointer);
catalog::ManifestPointer decode_pointer(std::string_view bytes);

}  // namespace zelkra::storage::manifest
