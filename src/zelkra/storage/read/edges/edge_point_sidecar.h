// Naming of the edge-point side-car of a forward edge table. A side-car that cannot be used is
// passed over as is_shortcut_fallback (storage/object_store/shortcut_fallback.h) says.
#pragma once

#include <string>
#include <string_view>

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {

// A table has a side-car when it is EdgesFwd and its path ends with ".ep.csr".
bool admits_edge_point_sidecar(const catalog::SstDescriptor& sst);
// The side-car's path beside the table: ".ep.csr" replaced by ".epidx".
std::string edge_point_sidecar_path(std::string_view table_path);

}  // namespace zelkra::storage
