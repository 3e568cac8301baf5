// Keeping the manifest's search-index build entries true to the definitions: before a schema
// change publishes, every entry whose index is gone, or whose definition (catalog signature)
// changed, is dropped, so no reader trusts an index generation built for another definition.
#pragma once

#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"

namespace zelkra::storage::search_lsm {

// Recomputes the signature of each VectorGraph and TextIndex build entry of `manifest` (its
// schema already the new one) and drops the entries whose index no longer exists or whose
// signature differs; returns the names of the dropped entries. Entries of other kinds stay.
std::vector<std::string> reconcile_catalog(catalog::Manifest& manifest);

}  // namespace zelkra::storage::search_lsm
