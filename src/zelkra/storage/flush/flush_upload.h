// Uploads of flush outputs. Every object a flush produces reaches the store through one of two
// routines, which compaction shares:
//
//   upload_spooled_objects  a body in any of its forms: in-memory chunks go to
//                           upload_multipart; a SpooledObject uploads itself (its spool files
//                           taken as they are by a store that can, else one PUT below one
//                           part, else multipart within the S3 limits; checked by a HEAD)
//   upload_multipart        in-memory chunks: below 5 MiB one create-only PUT of their
//                           concatenation; else a multipart upload of parts of exactly 5 MiB
//                           (the last holds the rest), at most 8 parts in flight. A failed part
//                           or completion aborts the upload; the first failure (in order of
//                           completion) is reported.
//
// Every failure is StorageError (ObjectStore with the store's error inside for store errors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/object_store/upload/output_object.h"

namespace zelkra::storage::flush {

inline constexpr uint64_t kMultipartPartBytes = 5242880;  // threshold and part size: 5 MiB
inline constexpr size_t kPartUploadsInFlight = 8;

void upload_spooled_objects(const StoreHandle& store, const ObjectPath& path, OutputBody body);

void upload_multipart(const StoreHandle& store, const ObjectPath& path,
                      std::span<const std::string_view> chunks);

}  // namespace zelkra::storage::flush
