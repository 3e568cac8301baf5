// SharedBytesPool: hands out one shared block per distinct short byte string, so that many
// writes with the same small record (edges with no properties, or with a handful of repeated
// values) hold one copy between them instead of one each.
//
// Only strings up to kMaxPooledBytes are pooled, and the pool keeps at most kMaxEntries of
// them (it stops adding when full; what it holds stays shared). The pool holds a reference to
// each block it keeps, so its memory is bounded by kMaxEntries * (kMaxPooledBytes + 8) plus the
// table. Not thread-safe: one pool per writer or per decoding thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "zelkra/storage/record/shared_bytes.h"

namespace zelkra::storage {

class SharedBytesArena;

class SharedBytesPool {
 public:
  static constexpr size_t kMaxPooledBytes = 96;
  static constexpr size_t kMaxEntries = 4096;

  SharedBytesPool() = default;
  // New blocks come from `arena`, which must outlive the pool's use (not its blocks).
  explicit SharedBytesPool(SharedBytesArena* arena) noexcept : arena_(arena) {}

  // A block holding `bytes`: the pooled one when the pool has it, else a new one (kept when it
  // is short and the pool has room).
  SharedBytes get(std::string_view bytes);

  size_t size() const noexcept { return blocks_.size(); }

 private:
  SharedBytes copy_of(std::string_view bytes);

  // Keys view the bytes of their own block.
  std::unordered_map<std::string_view, SharedBytes> blocks_;
  SharedBytesArena* arena_ = nullptr;
};

}  // namespace zelkra::storage
