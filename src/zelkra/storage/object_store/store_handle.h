// StoreHandle: the opened store of one namespace. Copies share the store.
#pragma once

#include <memory>

#include "zelkra/storage/object_store/namespace_paths.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

struct StoreHandle {
  std::shared_ptr<ObjectStore> store;
  NamespacePaths paths;
};

}  // namespace zelkra::storage
