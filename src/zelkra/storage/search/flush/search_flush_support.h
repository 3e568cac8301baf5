// Small services of the search flush.
//
// The flush classifier digest proves that a node table changes nothing in an index. XXH3-64
// (seed 0) over a stream that starts with 34 bytes
//
//   "Zelkra/SearchFlushClassifier/v1" (31 bytes, no length) | u16 1 | u8 kind (0 vector, 1 text)
//
// and continues with one entry per flushed node version (classify_search_mutation):
//
//   16-byte NodeId | u64 LSN | before: u8 1, u64 fingerprint or u8 0 | after: the same
//
// Integers little-endian; a digest of 0 is recorded as 1. The digest is stored in manifests:
// never change these bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/object_store/namespace_paths.h"

namespace zelkra::storage::search_flush {

inline constexpr uint16_t kClassifierVersion = 1;

std::unique_ptr<core::Xxh3Stream> search_flush_classifier_prefix(catalog::SearchIndexKind kind);

void classify_search_mutation(core::Xxh3Stream& classifier, const core::NodeId& node_id,
                              uint64_t lsn, std::optional<uint64_t> before_fingerprint,
                              std::optional<uint64_t> after_fingerprint);

// The digest so far, 0 given as 1.
uint64_t classifier_digest(const core::Xxh3Stream& classifier);

// The store key of the object `descriptor` names: the namespace prefix, "/", its path, split
// at every "/" with empty pieces dropped.
ObjectPath sst_object_path(const NamespacePaths& paths, const catalog::SstDescriptor& descriptor);

core::StorageError err_search_event_sequence_exhausted();
core::StorageError err_search_lookup_chunk_overflow();

}  // namespace zelkra::storage::search_flush
