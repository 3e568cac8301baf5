// A hash map of node ids for the columnar pipeline's per-match memos (far nodes' verdicts and
// values, kept optional matches): looked up once or twice per match, so the lookup is the cost.
// std::unordered_map walks a bucket array, then a chain of nodes whose hashes it recomputes; on
// a hop through a few million matches those lookups took a third of the query's time.
//
// Here one open-addressed array of 8-byte slots (a 32-bit hash tag and an entry index + 1, linear
// probing, at most half full) points into entries kept in fixed chunks: a lookup reads one slot
// run and, when the tag matches, one entry. Entries never move, so references to them stay valid
// as the table grows (the pipeline holds them across inserts), until clear().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/exec/node_id_hash.h"

namespace zelkra::query::exec {

template <typename V>
class NodeIdTable {
 public:
  using Entry = std::pair<const core::NodeId, V>;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Entry* find(const core::NodeId& id) {
    if (size_ == 0) return nullptr;
    const uint64_t h = NodeIdHash{}(id);
    const uint64_t tag = tag_of(h);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return nullptr;
      if ((slot >> 32) == tag) {
        Entry& e = entry(static_cast<uint32_t>(slot) - 1);
        if (e.first == id) return &e;
      }
    }
  }
  const Entry* find(const core::NodeId& id) const {
    return const_cast<NodeIdTable*>(this)->find(id);
  }
  size_t count(const core::NodeId& id) const { return find(id) != nullptr ? 1 : 0; }

  // Starts loading the slot where a lookup of `id` begins: a loop over many ids met at random
  // that calls it some ids ahead overlaps the slots' cache misses.
  void prefetch(const core::NodeId& id) const {
    if (slots_.empty()) return;
    const uint64_t h = NodeIdHash{}(id);
    __builtin_prefetch(&slots_[h & mask_]);
  }

  // Starts loading the entry that a lookup of `id` compares first, when its slot (loaded by
  // prefetch some ids before) names one: a lookup that finds its id pays that second miss.
  void prefetch_entry(const core::NodeId& id) const {
    if (size_ == 0) return;
    const uint64_t h = NodeIdHash{}(id);
    const uint64_t slot = slots_[h & mask_];
    if (slot != 0 && (slot >> 32) == tag_of(h)) {
      const uint32_t index = static_cast<uint32_t>(slot) - 1;
      __builtin_prefetch(chunks_[index / kChunk] + index % kChunk);
    }
  }

  V& at(const core::NodeId& id) {
    Entry* e = find(id);
    if (e == nullptr) throw std::out_of_range("NodeIdTable::at");
    return e->second;
  }
  const V& at(const core::NodeId& id) const { return const_cast<NodeIdTable*>(this)->at(id); }

  // The entry of `id`, made from `args` when absent; whether it was made.
  template <typename... Args>
  std::pair<Entry*, bool> try_emplace(const core::NodeId& id, Args&&... args) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const uint64_t h = NodeIdHash{}(id);
    const uint64_t tag = tag_of(h);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const uint64_t slot = slots_[i];
      if (slot == 0) break;
      if ((slot >> 32) == tag) {
        Entry& e = entry(static_cast<uint32_t>(slot) - 1);
        if (e.first == id) return {&e, false};
      }
    }
    const size_t index = size_;
    if (index % kChunk == 0 && index / kChunk == chunks_.size()) {
      chunks_.push_back(std::allocator<Entry>().allocate(kChunk));
    }
    Entry* e = chunks_[index / kChunk] + index % kChunk;
    new (e) Entry(std::piecewise_construct, std::forward_as_tuple(id),
                  std::forward_as_tuple(std::forward<Args>(args)...));
    ++size_;
    slots_[i] = tag << 32 | (index + 1);
    return {e, true};
  }
  template <typename... Args>
  std::pair<Entry*, bool> emplace(const core::NodeId& id, Args&&... args) {
    return try_emplace(id, std::forward<Args>(args)...);
  }
  template <typename T>
  std::pair<Entry*, bool> insert_or_assign(const core::NodeId& id, T&& value) {
    auto [e, made] = try_emplace(id, std::forward<T>(value));
    if (!made) e->second = std::forward<T>(value);
    return {e, made};
  }
  V& operator[](const core::NodeId& id) { return try_emplace(id).first->second; }

  // Drops every entry; the slot array keeps its size, the chunks are released.
  void clear() {
    destroy();
    std::fill(slots_.begin(), slots_.end(), 0);
  }

  NodeIdTable() = default;
  NodeIdTable(const NodeIdTable&) = delete;
  NodeIdTable& operator=(const NodeIdTable&) = delete;
  NodeIdTable(NodeIdTable&& other) noexcept { swap(other); }
  NodeIdTable& operator=(NodeIdTable&& other) noexcept {
    if (this != &other) {
      destroy();
      slots_.clear();
      mask_ = 0;
      swap(other);
    }
    return *this;
  }
  ~NodeIdTable() { destroy(); }

 private:
  static constexpr size_t kChunk = 4096;

  // A used slot holds the hash's high half over the entry index + 1, so it is never 0.
  static uint64_t tag_of(uint64_t h) { return h >> 32; }

  Entry& entry(uint32_t index) { return chunks_[index / kChunk][index % kChunk]; }

  void grow() {
    const size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
    std::vector<uint64_t> old(capacity, 0);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (size_t index = 0; index < size_; ++index) {
      const uint64_t h = NodeIdHash{}(entry(static_cast<uint32_t>(index)).first);
      size_t i = h & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = tag_of(h) << 32 | (index + 1);
    }
  }

  void destroy() {
    for (size_t index = 0; index < size_; ++index) entry(static_cast<uint32_t>(index)).~Entry();
    for (Entry* chunk : chunks_) std::allocator<Entry>().deallocate(chunk, kChunk);
    chunks_.clear();
    size_ = 0;
  }

  void swap(NodeIdTable& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(chunks_, other.chunks_);
    std::swap(size_, other.size_);
    std::swap(mask_, other.mask_);
  }

  std::vector<uint64_t> slots_;  // tag << 32 | (entry index + 1); 0 is empty
  std::vector<Entry*> chunks_;   // kChunk entries each, filled in order
  size_t size_ = 0;
  size_t mask_ = 0;
};

}  // namespace zelkra::query::exec
