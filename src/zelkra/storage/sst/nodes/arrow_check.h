// Arrow and Parquet report failures as Status or Result values; storage code raises
// StorageError. These turn one into the other at the call site, the Arrow text after a prefix
// that names the step ("parquet write: Invalid: ...").
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>

#include <string>
#include <string_view>
#include <utility>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::sst::nodes {

// Throws StorageError::Invariant(prefix + the status text) when the status is not OK.
inline void check_arrow(const arrow::Status& status, std::string_view prefix) {
  if (!status.ok()) throw core::StorageError::invariant(std::string(prefix) + status.ToString());
}

template <class T>
T check_arrow(arrow::Result<T> result, std::string_view prefix) {
  check_arrow(result.status(), prefix);
  return std::move(result).ValueUnsafe();
}

// Whether `status` is the Parquet reader's refusal of a page whose bytes do not match the
// checksum its header records.
inline bool is_page_checksum_failure(const arrow::Status& status) {
  return !status.ok() &&
         status.message().find("CRC checksum verification failed") != std::string::npos;
}

// A page checksum failure in a read of the node table at `path` throws StorageError::Corrupted
// naming the object ("node SST page checksum mismatch: {reader's text}").
inline void check_page_checksum(const arrow::Status& status, std::string_view path) {
  if (is_page_checksum_failure(status)) {
    throw core::StorageError::corrupted(std::string(path),
                                        "node SST page checksum mismatch: " + status.message());
  }
}

// A read of the node table at `path`: a page checksum failure as above, any other failure
// StorageError::Invariant(prefix + the status text).
inline void check_page_read(const arrow::Status& status, std::string_view prefix,
                            std::string_view path) {
  check_page_checksum(status, path);
  check_arrow(status, prefix);
}

template <class T>
T check_page_read(arrow::Result<T> result, std::string_view prefix, std::string_view path) {
  check_page_read(result.status(), prefix, path);
  return std::move(result).ValueUnsafe();
}

}  // namespace zelkra::storage::sst::nodes
