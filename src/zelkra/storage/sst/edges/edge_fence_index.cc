/*
 * Converts the fence index section to entries and back, and narrows a key lookup to a window of
 * ordinals. An ordinal is shifted left by 4 when written and right by 4 when read, so both sides
 * must change together. The search is a binary search and relies on entries in ascending key
 * order.
 */
#include "zelkra/storage/sst/edges/edge_fence_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zelkra/storage/sst/edges/edge_sst_format.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {

inline constexpr size_t kFenceHeaderSize = 8;
inline constexpr size_t kFenceEntrySize = 24;

FenceIndex FenceIndex::parse(std::string_view bytes) {
  if (bytes.size() < kFenceHeaderSize) {
    throw edges_corrupted(fmt::format("fence index header truncated ({} bytes)", bytes.size()));
  }
  FenceIndex fence;
  fence.stride = static_cast<uint32_t>(load_le(bytes, 0, 4));
  const uint64_t entry_count = load_le(bytes, 4, 4);
  // The count was read from four bytes, so this 64-bit product cannot wrap; three entries give 8 +
  // 24 x 3 = 80. Comparing it with the real size before the reserve keeps a corrupt count from
  // asking for a huge allocation.
  const uint64_t expected = kFenceHeaderSize + kFenceEntrySize * entry_count;
  if (bytes.size() != expected) {
    throw edges_corrupted(
        fmt::format("fence index size mismatch: expected {}, got {}", expected, bytes.size()));
  }
  fence.entries.reserve(entry_count);
  for (uint64_t i = 0; i < entry_count; ++i) {
    const size_t at = kFenceHeaderSize + kFenceEntrySize * i;
    FenceEntry entry;
    std::memcpy(entry.key.bytes.data(), bytes.data() + at, 16);
    entry.ordinal = load_le(bytes, at + 16, 8) >> 4;
    fence.entries.push_back(entry);
  }
  return fence;
}

void FenceIndex::encode(std::string& out) const {
  append_le(out, stride, 4);
  append_le(out, entries.size(), 4);
  for (const FenceEntry& entry : entries) {
    out.append(reinterpret_cast<const char*>(entry.key.bytes.data()), 16);
    append_le(out, entry.ordinal << 4, 8);
  }
}

KeyWindow FenceIndex::search(const std::vector<FenceEntry>& entries, const core::NodeId& key,
                             uint64_t key_count) {
  if (entries.empty()) return {0, key_count};
  const auto upper =
      std::upper_bound(entries.begin(), entries.end(), key,
                       [](const core::NodeId& k, const FenceEntry& e) { return k < e.key; });
  const size_t b = static_cast<size_t>(upper - entries.begin());
  // b counts the fence keys at or below `key`. With fences at ordinals 0, 256 and 512 of 600 keys,
  // a key between the second and third has b = 2 and gets [256, 512), and one past the last has b
  // = 3 and gets [512, 600). With b = 0 both bounds are the first ordinal, so the window is empty.
  const uint64_t start = entries[b == 0 ? 0 : b - 1].ordinal;
  const uint64_t end = b < entries.size() ? entries[b].ordinal : key_count;
  return {start, end};
}

}  // namespace zelkra::storage::sst::edges
