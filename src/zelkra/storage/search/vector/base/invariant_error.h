// The error helpers every file of the vector v5 folder shares.
#pragma once

#include <string>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::vector_v5 {

// StorageError::Invariant with the system's text.
[[noreturn]] inline void invariant(std::string message) {
  throw core::StorageError::invariant(std::move(message));
}

}  // namespace zelkra::storage::vector_v5
