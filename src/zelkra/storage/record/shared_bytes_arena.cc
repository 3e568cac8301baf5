/*
 * Carves blocks from aligned chunks by advancing an offset, and frees chunks by counting. The
 * arena holds one count on the chunk it fills and each block in it holds another. All of them are
 * given back through drop, so whichever goes last frees the chunk, on whatever thread.
 */
#include "zelkra/storage/record/shared_bytes_arena.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <string>

namespace zelkra::storage {

struct SharedBytesArena::Chunk {
  std::atomic<uint32_t> live;
  uint32_t carved;  // blocks handed out; written by the filling thread only
};

namespace {

constexpr size_t kBlockAlign = alignof(std::atomic<uint32_t>);
constexpr std::align_val_t kChunkAlign{SharedBytesArena::kChunkBytes};

}  // namespace

SharedBytesArena::~SharedBytesArena() {
  if (chunk_ != nullptr) drop(chunk_);
}

SharedBytes SharedBytesArena::copy_of(std::string_view bytes) {
  if (bytes.size() > kMaxArenaBytes) return SharedBytes::copy_of(bytes);
  // Rounded up to keep the next header aligned: 51 bytes need 8 + 51 + 3 = 62, masked down to 60.
  const size_t need =
      (sizeof(SharedBytes::Block) + bytes.size() + kBlockAlign - 1) & ~(kBlockAlign - 1);
  if (chunk_ == nullptr || used_ + need > kChunkBytes) next_chunk();
  char* at = reinterpret_cast<char*>(chunk_) + used_;
  used_ += need;
  // Relaxed is enough, as the arena's own hold keeps the count above zero here.
  chunk_->live.fetch_add(1, std::memory_order_relaxed);
  ++chunk_->carved;
  SharedBytes out;
  out.block_ = ::new (at)
      SharedBytes::Block{{1}, SharedBytes::kArenaBit | static_cast<uint32_t>(bytes.size())};
  if (!bytes.empty()) {
    std::char_traits<char>::copy(at + sizeof(SharedBytes::Block), bytes.data(), bytes.size());
  }
  return out;
}

void SharedBytesArena::next_chunk() {
  void* raw = ::operator new(kChunkBytes, kChunkAlign);
  // Dropped only after the allocation succeeded, so a throw leaves the arena on its old chunk.
  if (chunk_ != nullptr) drop(chunk_);
  chunk_ = ::new (raw) Chunk{{1}, 0};
  used_ = sizeof(Chunk);
}

SharedBytesArena::Chunk* SharedBytesArena::chunk_of(const void* block) noexcept {
  const auto address = reinterpret_cast<uintptr_t>(block);
  return reinterpret_cast<Chunk*>(address & ~(uintptr_t{kChunkBytes} - 1));
}

// Called by SharedBytes when the last reference to an arena block goes.
void SharedBytes::release_arena_block(const void* block) noexcept {
  SharedBytesArena::drop(SharedBytesArena::chunk_of(block));
}

// With 100 blocks carved, 49 live is sparse (98 < 100) and 50 is not.
bool SharedBytesArena::in_sparse_chunk(const SharedBytes& bytes) noexcept {
  if (!bytes.in_arena()) return false;
  const Chunk* chunk = chunk_of(bytes.block_);
  // The filler's hold counts as one more live block; it only makes a chunk look fuller.
  return uint64_t{2} * chunk->live.load(std::memory_order_acquire) < chunk->carved;
}

void SharedBytesArena::drop(Chunk* chunk) noexcept {
  // Acquire-release makes every other thread's use of the chunk happen before it is freed.
  if (chunk->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  chunk->~Chunk();
  ::operator delete(chunk, kChunkAlign);
}

}  // namespace zelkra::storage
