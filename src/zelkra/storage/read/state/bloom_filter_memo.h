// The bloom filters one set of table-read caches has opened, found by the side-car's path
// relative to the namespace root: a point read screens every candidate table with its filter,
// and building each side-car's full object key and looking it up in the client's bloom cache
// cost more than the probe itself. A set serves one manifest version under one root, so the
// relative path names one immutable side-car. Bounded by entries and by the filters' bytes; a
// filter past the bound is kept by the bloom cache alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"

namespace zelkra::storage {

class BloomFilterMemo {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr uint64_t kMaxBytes = 32ull << 20;

  std::shared_ptr<const sst::nodes::BloomFilter> find(std::string_view relative_path) const {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(relative_path);
    return it == entries_.end() ? nullptr : it->second;
  }

  void insert(std::string_view relative_path,
              std::shared_ptr<const sst::nodes::BloomFilter> filter) {
    const uint64_t weight = 32ull * filter->block_count() + 36;
    const std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries || bytes_ + weight > kMaxBytes) return;
    if (entries_.emplace(std::string(relative_path), std::move(filter)).second) bytes_ += weight;
  }

 private:
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const noexcept {
      return std::hash<std::string_view>{}(path);
    }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const sst::nodes::BloomFilter>, PathHash,
                     std::equal_to<>>
      entries_;
  uint64_t bytes_ = 0;
};

}  // namespace zelkra::storage
