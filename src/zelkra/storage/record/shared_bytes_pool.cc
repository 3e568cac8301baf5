#include "zelkra/storage/record/shared_bytes_pool.h"

namespace zelkra::storage {

SharedBytes SharedBytesPool::get(std::string_view bytes) {
  if (bytes.size() > kMaxPooledBytes) return SharedBytes::copy_of(bytes);
  if (auto it = blocks_.find(bytes); it != blocks_.end()) return it->second;
  SharedBytes block = SharedBytes::copy_of(bytes);
  if (blocks_.size() < kMaxEntries) blocks_.emplace(block.view(), block);
  return block;
}

}  // namespace zelkra::storage
