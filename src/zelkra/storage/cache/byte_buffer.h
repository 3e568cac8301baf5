// The byte currency of the storage layer: shared, immutable, sliceable arrow::Buffer handles.
// This header only forward-declares Arrow; include <arrow/buffer.h> where buffers are made.
#pragma once

#include <memory>

namespace arrow {
class Buffer;
}  // namespace arrow

namespace zelkra::storage {

using Bytes = std::shared_ptr<arrow::Buffer>;

}  // namespace zelkra::storage
