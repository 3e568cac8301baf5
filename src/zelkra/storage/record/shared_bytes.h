// SharedBytes: an immutable byte string behind a counted reference, header and bytes in one
// allocation. The record JSON of a staged write is made once and shared, never copied, by the
// staged operation, the overlay and the memtable; a memtable entry spends 8 bytes on it.
//
//   block   u32 refs (atomic) | u32 size | size bytes
//
// The top bit of `size` marks a block carved out of a SharedBytesArena chunk
// (shared_bytes_arena.h), whose last block to go frees the chunk; other blocks are allocated
// one by one. A null SharedBytes is the payload of a tombstone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace zelkra::storage {

class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  SharedBytes(std::nullptr_t) noexcept {}  // NOLINT: a tombstone reads as null
  SharedBytes(const SharedBytes& other) noexcept : block_(other.block_) { retain(); }
  SharedBytes(SharedBytes&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedBytes& operator=(SharedBytes other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedBytes() { release(); }

  // A new block holding a copy of `bytes`. Throws CoreError::invariant past 2 GiB - 1.
  static SharedBytes copy_of(std::string_view bytes);

  explicit operator bool() const noexcept { return block_ != nullptr; }
  friend bool operator==(const SharedBytes& a, std::nullptr_t) noexcept {
    return a.block_ == nullptr;
  }
  // The bytes; empty for null. Valid while any reference to the block lives.
  std::string_view view() const noexcept {
    return block_ ? std::string_view(data(), block_->size & kSizeMask) : std::string_view();
  }
  std::string_view operator*() const noexcept { return view(); }
  size_t size() const noexcept { return block_ ? block_->size & kSizeMask : 0; }
  // Whether both refer to the same block (not merely equal bytes).
  bool same_block(const SharedBytes& other) const noexcept { return block_ == other.block_; }
  // Whether the block lives in an arena chunk.
  bool in_arena() const noexcept { return block_ != nullptr && (block_->size & kArenaBit) != 0; }
  // Whether this is the block's only reference (a hint while other threads hold it too).
  bool sole_reference() const noexcept {
    return block_ != nullptr && block_->refs.load(std::memory_order_acquire) == 1;
  }

 private:
  friend class SharedBytesArena;

  struct Block {
    std::atomic<uint32_t> refs;
    uint32_t size;  // kArenaBit | length for an arena block
  };
  static constexpr uint32_t kArenaBit = uint32_t{1} << 31;
  static constexpr uint32_t kSizeMask = kArenaBit - 1;

  const char* data() const noexcept { return reinterpret_cast<const char*>(block_ + 1); }
  void retain() const noexcept {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;
  // Gives an arena block's share of its chunk back; defined with the arena
  // (shared_bytes_arena.cc), which frees the chunk with its last block.
  static void release_arena_block(const void* block) noexcept;

  Block* block_ = nullptr;
};

}  // namespace zelkra::storage
