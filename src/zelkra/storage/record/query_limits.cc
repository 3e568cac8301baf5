#include "zelkra/storage/record/query_limits.h"

#include "zelkra/core/storage_error.h"

namespace zelkra::storage {

void QueryLimits::check_cancel_and_deadline() const {
  if (cancel && cancel->load(std::memory_order_acquire)) throw core::StorageError::cancelled();
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    throw core::StorageError::timeout();
  }
}

}  // namespace zelkra::storage
