// Arrow and Parquet report failures as Status or Result values; storage code raises
// StorageError. These turn one into the other at the call site, the Arrow text after a prefix
// that names the step ("parquet write: Invalid: ...").
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>

#include <string>
#include <string_view>
#include <utility>

#include "zelkra/core/storage_error.h"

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

}  // namespace zelkra::storage::sst::nodes
