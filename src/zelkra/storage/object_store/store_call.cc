/*
 * Fetches a whole object through store_call; metadata is written only after get() returns, so a
 * failed get leaves it untouched.
 */
#include "zelkra/storage/object_store/store_call.h"

#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

std::string get_object_bytes(ObjectStore& store, const ObjectPath& key, ObjectMeta* meta) {
  return store_call([&] {
    GetResult result = store.get(key);
    if (meta) *meta = std::move(result.meta);
    return std::move(result.bytes);
  });
}

}  // namespace zelkra::storage
