// SharedBytesPool: hands out one shared block per distinct short byte string, so that many
// writes with the same small record (edges with no properties, or with a handful of repeated
// values) hold one copy between them instead of one each.
//
// Only strings up to kMaxPooledBytes are pooled, and the pool keeps at most kMaxEntries of
// them. When full it either stops adding (what it holds stays shared), or, when made with
// `refill`, empties itself at the next miss and starts over: a writer that staged many
// distinct records (a node import) would otherwise share nothing of what comes next (the few
// distinct records of the edges after it each got a block of their own: 5M edges held 5M
// blocks instead of 25). Blocks already handed out stay shared either way. The pool holds a
// reference to each block it keeps, so its memory is bounded by kMaxEntries *
// (kMaxPooledBytes + 8) plus the table. Not thread-safe: one pool per writer or per decoding
// thread.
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
  // A pool that empties itself when full instead of no longer adding (see above).
  struct Refill {};
  explicit SharedBytesPool(Refill) noexcept : refill_(true) {}

  // A block holding `bytes`: the pooled one when the pool has it, else a new one (kept when it
  // is short and the pool has room).
  SharedBytes get(std::string_view bytes);

  size_t size() const noexcept { return blocks_.size(); }

 private:
  SharedBytes copy_of(std::string_view bytes);

  // Keys view the bytes of their own block.
  std::unordered_map<std::string_view, SharedBytes> blocks_;
  SharedBytesArena* arena_ = nullptr;
  bool refill_ = false;
};

}  // namespace zelkra::storage
