// LoadedManifest: the current manifest of a namespace as loaded or just published, with the
// pointer that made it current and the index of its tables. WriterIdentity: the local writer,
// whose epoch fences older writers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/manifest/sst_index.h"

namespace zelkra::storage {

struct LoadedManifest {
  catalog::ManifestPointer pointer;
  catalog::Manifest manifest;
  // The pointer object's entity tag and object version as the store reported them (of the
  // hint object when the load fell back to it).
  std::optional<std::string> etag;
  std::optional<std::string> object_version;
  // Built once when the manifest becomes current; shared by every reader of this version.
  std::shared_ptr<const SstIndex> sst_index;

  static LoadedManifest make(catalog::ManifestPointer pointer, catalog::Manifest manifest,
                             std::optional<std::string> etag,
                             std::optional<std::string> object_version) {
    std::shared_ptr<const SstIndex> index = SstIndex::build(manifest);
    return LoadedManifest{std::move(pointer), std::move(manifest), std::move(etag),
                          std::move(object_version), std::move(index)};
  }
};

struct WriterIdentity {
  core::Uuid writer_id;
  uint64_t epoch = 0;
};

}  // namespace zelkra::storage
