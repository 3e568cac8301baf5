// Process-wide identities of stores, for the byte-range cache: every live store object gets an
// instance number that is never reused for another store object (entries of one store must
// never serve another store at the same path), and the local-file stores the process opened
// are remembered, because their objects are pinned by path rather than by ETag.
#pragma once

#include <cstdint>
#include <memory>

#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

// The store's instance number: 1 for the first store that asks, then 2, 3, ...; the same for
// the whole life of the store. A store created later at the address of a dropped one gets a
// fresh number. The map behind it holds weak references only.
uint64_t store_instance_id(const std::shared_ptr<ObjectStore>& store);

namespace local_store_registry {
// Remembers `store` as a local-file store (open_store_uri calls it for every one it opens).
void register_store(const std::shared_ptr<ObjectStore>& store);
// Whether `store` was registered; false at once while nothing was ever registered.
bool contains(const std::shared_ptr<ObjectStore>& store);
}  // namespace local_store_registry

// ZELKRA_LOCAL_ETAG_PIN, read at every call: true when its trimmed value is "1" or "true" in
// any case; then local objects are pinned by their ETag like those of other stores.
bool local_etag_pin_enabled();

}  // namespace zelkra::storage
