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
// signature differs. Then drops each Search-LSM state whose index is gone or whose recorded
// signature is no longer the index's, together with the build entries of that index and kind
// and the table descriptors of its segments and barrier. Returns the names of the dropped
// build entries, then of the dropped states. Entries of other kinds stay; all kept records keep
// their order.
std::vector<std::string> reconcile_catalog(catalog::Manifest& manifest);

}  // namespace zelkra::storage::search_lsm
