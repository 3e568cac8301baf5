// Naming and failure rules of the edge-point side-car of a forward edge table.
#pragma once

#include <string>
#include <string_view>

#include "zelkra/catalog/sst_descriptor.h"
#include "zelkra/core/storage_error.h"

namespace zelkra::storage {

// A table has a side-car when it is EdgesFwd and its path ends with ".ep.csr".
bool admits_edge_point_sidecar(const catalog::SstDescriptor& sst);
// The side-car's path beside the table: ".ep.csr" replaced by ".epidx".
std::string edge_point_sidecar_path(std::string_view table_path);
// Whether `error` only means that a side-car cannot be used (the read then takes the table
// itself): Corrupted, Invariant, or a store error of kind NotFound or Precondition. Every other
// error fails the read.
bool is_sidecar_failure(const core::StorageError& error);

}  // namespace zelkra::storage
