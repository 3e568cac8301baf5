/*
 * Allocates and frees the counted blocks: header and bytes come from one allocation, and the last
 * reference frees it by the path its arena bit selects.
 */
#include "zelkra/storage/record/shared_bytes.h"

#include <new>

#include "zelkra/core/errors/core_error.h"

namespace zelkra::storage {

SharedBytes SharedBytes::copy_of(std::string_view bytes) {
  // The arena bit takes the top bit of the size word, leaving 31 for the length.
  if (bytes.size() > kSizeMask) {
    throw core::CoreError::invariant("shared payload longer than 2 GiB - 1 bytes");
  }
  void* raw = ::operator new(sizeof(Block) + bytes.size());
  SharedBytes out;
  out.block_ = ::new (raw) Block{{1}, static_cast<uint32_t>(bytes.size())};
  if (!bytes.empty()) {
    std::char_traits<char>::copy(reinterpret_cast<char*>(out.block_ + 1), bytes.data(),
                                 bytes.size());
  }
  return out;
}

void SharedBytes::release() noexcept {
  if (block_ == nullptr || block_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Read before the destructor ends the header's lifetime.
  const bool arena = (block_->size & kArenaBit) != 0;
  block_->~Block();
  if (arena) {
    release_arena_block(block_);
  } else {
    ::operator delete(block_);
  }
  block_ = nullptr;
}

}  // namespace zelkra::storage
