/*
 * Builds, extends and compares lists of segment descriptors kept in reference-counted chunks.
 * Descriptors are added only through push_back, which first makes sure that the last chunk belongs
 * to this list alone, so copies of the list keep their contents. Comparison uses the same sharing:
 * equal chunk pointers stand for equal contents.
 */
#include "zelkra/catalog/wal_segment_list.h"

#include <algorithm>
#include <atomic>

namespace zelkra::catalog {

WalSegmentList::WalSegmentList(std::vector<WalSegmentDescriptor> items) {
  // Rounds up: 300 items need (300 + 127) / 128 = 3 chunks.
  chunks_.reserve((items.size() + kChunk - 1) / kChunk);
  for (WalSegmentDescriptor& item : items) push_back(std::move(item));
}

WalSegmentList::WalSegmentList(std::initializer_list<WalSegmentDescriptor> items) {
  for (const WalSegmentDescriptor& item : items) push_back(item);
}

void WalSegmentList::push_back(WalSegmentDescriptor descriptor) {
  // True for an empty list and when the last chunk is full, so a full shared chunk is never
  // copied.
  if (size_ % kChunk == 0) {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(kChunk);
    chunks_.push_back(std::move(chunk));
  } else if (chunks_.back().use_count() != 1) {
    // Shared with another list: that list keeps the chunk as it is.
    auto copy = std::make_shared<Chunk>();
    copy->reserve(kChunk);
    copy->assign(chunks_.back()->begin(), chunks_.back()->end());
    chunks_.back() = std::move(copy);
  } else {
    // The only holder: whoever held it too has let go, and its reads happen before this write.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  chunks_.back()->push_back(std::move(descriptor));
  ++size_;
}

void WalSegmentList::clear() {
  chunks_.clear();
  size_ = 0;
}

std::vector<WalSegmentDescriptor> WalSegmentList::to_vector() const {
  return std::vector<WalSegmentDescriptor>(begin(), end());
}

size_t WalSegmentList::common_prefix(const WalSegmentList& other) const {
  const size_t limit = std::min(size_, other.size_);
  size_t common = 0;
  for (size_t c = 0; c < chunks_.size() && c < other.chunks_.size() && common < limit; ++c) {
    const Chunk& mine = *chunks_[c];
    const Chunk& theirs = *other.chunks_[c];
    const size_t n = std::min(mine.size(), theirs.size());
    if (chunks_[c] == other.chunks_[c]) {
      common += n;
    } else {
      // With the first difference at index 131, chunk 0 adds 128 and this loop stops at 3.
      size_t i = 0;
      while (i < n && mine[i] == theirs[i]) ++i;
      common += i;
      if (i < n) break;
    }
    // A partly filled chunk is the last of its list, so nothing after it can match.
    if (n < kChunk) break;
  }
  return std::min(common, limit);
}

bool operator==(const WalSegmentList& a, const WalSegmentList& b) {
  return a.size_ == b.size_ && a.common_prefix(b) == a.size_;
}

}  // namespace zelkra::catalog
