// SharedBytesArena: packs small SharedBytes blocks side by side into chunks, with no
// allocator header and no size rounding per block (a 51-byte edge record takes 60 bytes
// instead of an 80-byte heap chunk).
//
// A chunk returns to the heap when the last of its blocks is released, so a block that
// outlives its neighbours keeps the whole chunk, much as a live heap block keeps a freed
// neighbour from being handed back: an arena suits blocks that mostly live and die together,
// as the records that recovery decodes into the memtable (freed together by the flush that
// empties it).
//
//   chunk   u32 live (atomic) | u32 carved | blocks, each SharedBytes' block (u32 refs |
//           u32 kArenaBit + size | bytes) at a 4-byte boundary; kChunkBytes long and aligned
//           to kChunkBytes, so a block finds its chunk by masking its address. Chunks are
//           small enough that the C heap serves them from the filling thread's heap rather
//           than mapping each one.
//
// `live` counts the chunk's unreleased blocks, plus one while the arena fills it; `carved` the
// blocks ever handed out. One thread fills an arena; its blocks may be released on any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "zelkra/storage/record/shared_bytes.h"

namespace zelkra::storage {

class SharedBytesArena {
 public:
  static constexpr size_t kChunkBytes = size_t{32} << 10;
  // Longer records get a block of their own (SharedBytes::copy_of).
  static constexpr size_t kMaxArenaBytes = 2048;

  SharedBytesArena() = default;
  SharedBytesArena(const SharedBytesArena&) = delete;
  SharedBytesArena& operator=(const SharedBytesArena&) = delete;
  ~SharedBytesArena();

  // A block holding a copy of `bytes`.
  SharedBytes copy_of(std::string_view bytes);

  // Whether `bytes` is an arena block whose chunk has fewer than half its blocks live: copying
  // such a block elsewhere brings its chunk nearer to being freed. Exact only when no arena is
  // filling the chunk and no other thread releases its blocks meanwhile.
  static bool in_sparse_chunk(const SharedBytes& bytes) noexcept;

 private:
  friend class SharedBytes;
  struct Chunk;

  static Chunk* chunk_of(const void* block) noexcept;
  static void drop(Chunk* chunk) noexcept;
  void next_chunk();

  Chunk* chunk_ = nullptr;  // being filled; the arena holds one of its `live`
  size_t used_ = 0;         // bytes of chunk_ handed out, its header included
};

}  // namespace zelkra::storage
