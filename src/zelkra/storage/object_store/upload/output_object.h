// An object a build hands over for upload (a table, a side-car, an index): its key and its body,
// either in-memory chunks or a spooled file.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "zelkra/storage/object_store/object_path.h"
#include "zelkra/storage/object_store/upload/spooled_object.h"

namespace zelkra::storage {

// In-memory chunks: the object is their concatenation in order.
using InMemoryChunks = std::vector<std::string>;
// An output body as a builder hands it over.
using OutputBody = std::variant<InMemoryChunks, SpooledObject>;

// One object to upload: its key and its body.
struct FlushObject {
  ObjectPath path;
  OutputBody body;
};

}  // namespace zelkra::storage
