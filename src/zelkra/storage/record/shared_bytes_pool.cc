/*
 * Looks a short string up among the kept blocks and copies it, from the arena if given, on a miss.
 */
#include "zelkra/storage/record/shared_bytes_pool.h"

#include "zelkra/storage/record/shared_bytes_arena.h"

namespace zelkra::storage {

SharedBytes SharedBytesPool::get(std::string_view bytes) {
  if (bytes.size() > kMaxPooledBytes) return copy_of(bytes);
  if (auto it = blocks_.find(bytes); it != blocks_.end()) return it->second;
  SharedBytes block = copy_of(bytes);
  if (refill_ && blocks_.size() >= kMaxEntries) blocks_.clear();
  // The key views the block, not the caller's bytes, and the stored reference keeps it valid.
  if (blocks_.size() < kMaxEntries) blocks_.emplace(block.view(), block);
  return block;
}

SharedBytes SharedBytesPool::copy_of(std::string_view bytes) {
  return arena_ != nullptr ? arena_->copy_of(bytes) : SharedBytes::copy_of(bytes);
}

}  // namespace zelkra::storage
