/*
 * Yields row positions in target order, one group per call to next(), without moving the rows. The
 * constructor fixes the splitters; after that only the cursor next_range_ changes. Each call sorts
 * up to one range per worker side by side and joins them in range order, which is enough because
 * the entries of a range are all below those of the next.
 */
#include "zelkra/storage/flush/inverse_edge_order.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zelkra::storage::flush {

namespace {

// Splitters are drawn from this many sampled rows per range.
constexpr uint64_t kSamplesPerRange = 64;
// Fewer rows than this per worker are sorted by fewer workers.
constexpr uint64_t kMinRowsPerRange = 4096;

// Read most significant byte first, so that comparing the words as integers orders them as
// comparing the bytes would: an ending of 00 FF gives 255, and 01 00 gives 256.
uint64_t big_endian_word(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

InverseEdgeOrder::Entry entry_of(const FlushEdgeRow& row, uint64_t position) {
  const uint8_t* target = row.dst.bytes.data();
  return InverseEdgeOrder::Entry{big_endian_word(target), big_endian_word(target + 8), position};
}

}  // namespace

InverseEdgeOrder::InverseEdgeOrder(std::span<const FlushEdgeRow> rows, uint64_t budget_bytes,
                                   core::ThreadPool& pool, size_t workers)
    : rows_(rows), pool_(pool), workers_(std::max<size_t>(workers, 1)) {
  choose_splitters(budget_bytes);
}

void InverseEdgeOrder::choose_splitters(uint64_t budget_bytes) {
  const uint64_t n = rows_.size();
  const uint64_t per_group = std::max<uint64_t>(budget_bytes / sizeof(Entry), 1);
  const uint64_t groups = (n + per_group - 1) / per_group;
  uint64_t ranges = groups * workers_;
  // Rows that fit one group are split only as far as their number allows: 10000 rows with 6
  // workers give 10000 / 4096 = 2 ranges. No rows give 1 range and no splitters.
  if (groups <= 1) {
    ranges = std::clamp<uint64_t>(n / kMinRowsPerRange, 1, workers_);
  }
  if (ranges <= 1) return;
  const uint64_t samples = std::min(n, ranges * kSamplesPerRange);
  std::vector<Entry> sample;
  sample.reserve(samples);
  for (uint64_t k = 0; k < samples; ++k) {
    // The product can pass 64 bits, so it is taken in 128. As samples <= n, the positions differ
    // and stay below n.
    const auto position = static_cast<uint64_t>(static_cast<unsigned __int128>(k) * n / samples);
    sample.push_back(entry_of(rows_[position], position));
  }
  std::sort(sample.begin(), sample.end());
  splitters_.reserve(ranges - 1);
  // With fewer samples than ranges, splitters repeat and the ranges between equal ones stay empty:
  // 2000 samples for 4000 ranges give indexes 0, 1, 1, 2 and so on.
  for (uint64_t j = 1; j < ranges; ++j) splitters_.push_back(sample[j * samples / ranges]);
}

void InverseEdgeOrder::sort_range(size_t range, std::vector<Entry>& out) const {
  const Entry* low = range > 0 ? &splitters_[range - 1] : nullptr;
  const Entry* high = range < splitters_.size() ? &splitters_[range] : nullptr;
  const size_t ranges = splitters_.size() + 1;
  out.clear();
  out.reserve(rows_.size() / ranges + rows_.size() / (4 * ranges) + 1);
  for (uint64_t position = 0; position < rows_.size(); ++position) {
    const Entry e = entry_of(rows_[position], position);
    if ((low != nullptr && e < *low) || (high != nullptr && !(e < *high))) continue;
    out.push_back(e);
  }
  std::sort(out.begin(), out.end());
}

bool InverseEdgeOrder::next(std::vector<uint64_t>& positions) {
  positions.clear();
  const size_t ranges = splitters_.size() + 1;
  // No rows still make one range, hence the separate test.
  if (rows_.empty() || next_range_ >= ranges) return false;
  const size_t first = next_range_;
  const size_t count = std::min(workers_, ranges - first);
  std::vector<std::vector<Entry>> parts(count);
  core::run_side_by_side(pool_, count, 0, [&](size_t i) { sort_range(first + i, parts[i]); });
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  positions.reserve(total);
  for (auto& part : parts) {
    for (const Entry& e : part) positions.push_back(e.position);
    // Frees each part once it is copied, so that the entries and the positions are not all held
    // until the end.
    part = {};
  }
  next_range_ += count;
  return true;
}

}  // namespace zelkra::storage::flush
