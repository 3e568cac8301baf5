// The error forms the paged edge reads share: a shared decoder's Corrupted error re-addressed
// to the object's path, and offset arithmetic whose overflow is an invariant failure.
#pragma once

#include <cstdint>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage::sst::edges {

// Runs `fn`, re-addressing a Corrupted error of a shared decoder to `path`.
template <class F>
auto in_path(const std::string& path, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const core::StorageError& e) {
    throw with_path_context(e, path);
  }
}

inline uint64_t add_or(uint64_t a, uint64_t b, const char* message) {
  const auto sum = core::checked_add(a, b);
  if (!sum) throw core::StorageError::invariant(message);
  return *sum;
}

inline uint64_t mul_or(uint64_t a, uint64_t b, const char* message) {
  const auto product = core::checked_mul(a, b);
  if (!product) throw core::StorageError::invariant(message);
  return *product;
}

}  // namespace zelkra::storage::sst::edges
