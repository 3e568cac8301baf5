#include "zelkra/storage/search/vector/base/navigation_page.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "zelkra/ann/distance_kernels.h"
#include "zelkra/ann/int8_slab_scores.h"
#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

// Rows are scored in runs of this many blocks through the batched kernel (bit for bit the
// single-row kernel).
constexpr size_t kScoreBlocks = 8;

uint64_t blocks_of(uint64_t rows) { return (rows + ann::kInt8BlockRows - 1) / ann::kInt8BlockRows; }

NavigationPage decode_fields(std::string_view raw) {
  core::BinaryReader r(raw);
  NavigationPage page;
  const uint64_t ids = r.count();
  page.node_ids.reserve(core::BinaryReader::reservation(ids, 16));
  for (uint64_t i = 0; i < ids; ++i) page.node_ids.push_back(core::NodeId{r.array16()});
  const std::string_view codes = r.bytes();
  page.codes.resize(codes.size());
  std::memcpy(page.codes.data(), codes.data(), codes.size());
  const uint64_t scales = r.count();
  page.scales.reserve(core::BinaryReader::reservation(scales, 4));
  for (uint64_t i = 0; i < scales; ++i) page.scales.push_back(r.f32());
  const uint64_t properties = r.count();
  for (uint64_t i = 0; i < properties; ++i) {
    std::string name(r.string());
    std::map<std::string, std::vector<uint64_t>> keys;
    const uint64_t key_count = r.count();
    for (uint64_t j = 0; j < key_count; ++j) {
      std::string key(r.string());
      const uint64_t words = r.count();
      std::vector<uint64_t> bitmap;
      bitmap.reserve(core::BinaryReader::reservation(words, 8));
      for (uint64_t w = 0; w < words; ++w) bitmap.push_back(r.u64());
      keys.insert_or_assign(std::move(key), std::move(bitmap));
    }
    page.filters.insert_or_assign(std::move(name), std::move(keys));
  }
  r.expect_end();
  return page;
}

// What evaluate_navigation_page works in, kept by each thread (a query visits many pages).
struct PageBuffers {
  std::vector<uint64_t> reach_words;
  std::vector<uint32_t> reached_slabs;
  std::vector<float> slab_scores, row_scores;
};
thread_local PageBuffers page_buffers;

bool bit_set(const std::vector<uint64_t>& bitmap, uint32_t row) {
  const size_t word = row / 64;
  return word < bitmap.size() && ((bitmap[word] >> (row % 64)) & 1) != 0;
}

bool row_eligible(const NavigationPage& page, std::span<const AppliedFilterTerm> terms,
                  uint32_t row) {
  if (page.filters.empty()) return false;
  for (const AppliedFilterTerm& term : terms) {
    const auto property = page.filters.find(term.property);
    if (property == page.filters.end()) return false;
    bool satisfied = false;
    for (const std::string& key : term.keys) {
      const auto bitmap = property->second.find(key);
      if (bitmap != property->second.end() && bit_set(bitmap->second, row)) {
        satisfied = true;
        break;
      }
    }
    if (!satisfied) return false;
  }
  return true;
}

}  // namespace

NavigationPage decode_navigation_page(std::string_view raw, uint32_t rows, uint32_t dimension,
                                      uint8_t metric) {
  NavigationPage page;
  try {
    page = decode_fields(raw);
  } catch (const core::BinaryDecodeError& e) {
    throw decode_failed_error("navigation page", e.what());
  }
  if (page.node_ids.size() != rows || page.scales.size() != page.node_ids.size() ||
      page.codes.size() != uint64_t{rows} * dimension) {
    invariant("vector v5 navigation page length mismatch");
  }
  for (float s : page.scales) {
    if (!std::isfinite(s) || s < 0) invariant("vector v5 navigation page has invalid scale");
  }
  const uint64_t words = (uint64_t{rows} + 63) / 64;
  for (const auto& [property, keys] : page.filters) {
    for (const auto& [key, bitmap] : keys) {
      if (bitmap.size() != words) invariant("vector v5 navigation filter bitmap length mismatch");
      if (rows % 64 != 0 && (bitmap.back() >> (rows % 64)) != 0) {
        invariant("vector v5 navigation filter has out-of-range bits");
      }
    }
  }
  page.slabs = ann::slab_int8_rows({page.codes.data(), page.scales.data(), dimension}, rows);
  // The rows go into the blocked layout the batched scores read.
  std::vector<int8_t> codes;
  std::vector<float> scales;
  ann::block_int8_rows({page.codes.data(), page.scales.data(), dimension}, rows, codes, scales);
  page.codes = std::move(codes);
  page.scales = std::move(scales);
  if (static_cast<ann::Metric>(metric) == ann::Metric::Cosine) {
    page.value_squares = ann::int8_block_value_squares(
        {page.codes.data(), page.scales.data(), dimension, nullptr}, blocks_of(rows));
  }
  return page;
}

bool evaluate_navigation_page(const NavigationPage& page, uint32_t dimension,
                              std::span<const AppliedFilterTerm> terms,
                              std::span<const float> query, uint8_t metric, size_t& eligible_rows,
                              const std::function<void(const ScoredNavigationRun&)>& emit,
                              const NavigationCutoff* cutoff) {
  const auto kernel_metric = static_cast<ann::Metric>(metric);
  const size_t row_count = page.node_ids.size();
  if (row_count > UINT32_MAX) invariant("vector v5 row exceeds u32");
  const uint64_t padded = blocks_of(row_count) * ann::kInt8BlockRows;
  uint64_t code_count;
  if (__builtin_mul_overflow(padded, uint64_t{dimension}, &code_count)) {
    throw err_vector_v5_nav_row_offset_overflow();
  }
  if (page.codes.size() != code_count) invariant("vector v5 nav codes out of range");
  if (page.scales.size() != padded) invariant("vector v5 nav scale out of range");
  const bool kept_squares = page.value_squares.size() == padded;
  const ann::Int8BlockedRowsView rows{page.codes.data(), page.scales.data(), dimension,
                                      kept_squares ? page.value_squares.data() : nullptr};
  constexpr size_t kRunRows = kScoreBlocks * ann::kInt8BlockRows;
  const bool slabbed = page.slabs.width == dimension && page.slabs.rows == row_count;
  float scores[kRunRows], run_scores[kRunRows];
  uint32_t run_rows[kRunRows], run_numbers[kRunRows];
  bool eligible[kRunRows];
  // Per row of the page, whether it may reach the cutoff (a bit a row): marked for the whole page
  // at once (by the cutoff of that moment, which only rises) at the first run with an active
  // cutoff, into words each thread keeps, as a query visits many pages.
  // The slabs holding a row that may reach the cutoff, and when they are scored from the slab
  // layout, every row's score by row (taken instead of the row-order blocks'). (One thread-local
  // object, whose address is looked up once a call.)
  PageBuffers& buffers = page_buffers;
  std::vector<uint64_t>& reach_words = buffers.reach_words;
  std::vector<uint32_t>& reached_slabs = buffers.reached_slabs;
  std::vector<float>& slab_scores = buffers.slab_scores;
  std::vector<float>& row_scores = buffers.row_scores;
  bool marked = false, by_slabs = false;
  const auto may_reach = [&](size_t r) { return ((reach_words[r / 64] >> (r % 64)) & 1) != 0; };
  const auto bounds_apply = [&] {
    return slabbed && cutoff != nullptr && cutoff->active && cutoff->bounds != nullptr &&
           cutoff->bounds->usable();
  };
  const auto mark = [&] {
    reach_words.resize(ann::reach_words(row_count));
    marked = true;
    return cutoff->bounds->mark_reachable(page.slabs, cutoff->score, reach_words.data(),
                                          cutoff->centre_values, &reached_slabs);
  };
  if (terms.empty() && bounds_apply()) {
    if (mark() == 0) {
      // No row may reach the cutoff: the page's rows are counted, none scored.
      if (row_count > SIZE_MAX - eligible_rows) throw err_vector_v5_eligible_row_count_overflow();
      eligible_rows += row_count;
      emit(ScoredNavigationRun{{}, {}, {}, row_count});
      return false;
    }
    // The rows that may reach lie in few slabs of near rows but spread over the row-order
    // blocks (rows are in NodeId order): the slabs are scored when they hold fewer rows than
    // the blocks would.
    size_t blocks = 0;
    for (size_t w = 0; w < ann::reach_words(row_count); ++w) {
      for (uint64_t word = reach_words[w]; word != 0; word >>= ann::kInt8BlockRows) {
        blocks += (word & 0xFF) != 0 ? 1 : 0;
      }
    }
    static_assert(ann::kInt8BlockRows == 8);
    by_slabs = reached_slabs.size() * ann::kInt8SlabRows < blocks * ann::kInt8BlockRows;
    if (by_slabs) {
      slab_scores.resize(reached_slabs.size() * ann::kInt8SlabRows);
      ann::int8_slab_similarities(kernel_metric, query, page.slabs, reached_slabs,
                                  slab_scores.data());
      row_scores.resize(row_count);
      for (size_t i = 0; i < reached_slabs.size(); ++i) {
        const uint32_t* rows_at = page.slabs.order.data() + reached_slabs[i] * ann::kInt8SlabRows;
        // The slab's rows are its first positions, padding rows after them.
        const size_t held = page.slabs.held[reached_slabs[i]];
        for (size_t j = 0; j < held; ++j) {
          row_scores[rows_at[j]] = slab_scores[i * ann::kInt8SlabRows + j];
        }
      }
    }
  }
  for (size_t first = 0; first < row_count; first += kRunRows) {
    const size_t last = std::min(row_count, first + kRunRows);
    // Only the blocks from the first to the last eligible row are scored.
    size_t from = first, to = last;
    if (terms.empty()) {
      if (last - first > SIZE_MAX - eligible_rows) {
        throw err_vector_v5_eligible_row_count_overflow();
      }
      eligible_rows += last - first;
    } else {
      from = last;
      to = first;
      for (size_t r = first; r < last; ++r) {
        eligible[r - first] = row_eligible(page, terms, static_cast<uint32_t>(r));
        if (!eligible[r - first]) continue;
        if (eligible_rows == SIZE_MAX) throw err_vector_v5_eligible_row_count_overflow();
        ++eligible_rows;
        from = std::min(from, r);
        to = r + 1;
      }
      if (from >= to) continue;
    }
    const size_t first_block = from / ann::kInt8BlockRows;
    const size_t end_block = blocks_of(to);
    const size_t base = first_block * ann::kInt8BlockRows;
    const bool bounded = bounds_apply();
    if (bounded && !marked) mark();
    // A run of kRunRows rows starts at a multiple of 64: its rows' bits are one word.
    static_assert(kRunRows == 64);
    const uint64_t run_reach = bounded ? reach_words[first / 64] : ~uint64_t{0};
    if (!bounded) {
      ann::int8_block_similarities(kernel_metric, query, rows, first_block, end_block - first_block,
                                   scores);
    } else if (by_slabs) {
      // Scored already from the slabs.
    } else if (terms.empty() && run_reach == 0) {
      // No row of the run may reach the cutoff: its rows are counted, none scored.
      emit(ScoredNavigationRun{{}, {}, {}, to - from});
      continue;
    } else {
      // Rows certainly worse than the cutoff are not scored: only the runs of blocks holding a
      // row that may reach it are.
      size_t block = first_block;
      while (block < end_block) {
        const auto wanted = [&](size_t b) {
          const size_t begin = std::max(from, b * ann::kInt8BlockRows);
          const size_t end = std::min(to, (b + 1) * ann::kInt8BlockRows);
          for (size_t r = begin; r < end; ++r) {
            if (may_reach(r) && (terms.empty() || eligible[r - first])) return true;
          }
          return false;
        };
        if (!wanted(block)) {
          ++block;
          continue;
        }
        size_t end = block + 1;
        while (end < end_block && wanted(end)) ++end;
        ann::int8_block_similarities(kernel_metric, query, rows, block, end - block,
                                     scores + (block - first_block) * ann::kInt8BlockRows);
        block = end;
      }
    }
    size_t taken = 0;
    uint32_t number = 0;
    for (size_t r = from; r < to; ++r) {
      if (!terms.empty() && !eligible[r - first]) continue;
      if (!bounded || ((run_reach >> (r - first)) & 1) != 0) {
        run_rows[taken] = static_cast<uint32_t>(r);
        run_numbers[taken] = number;
        run_scores[taken++] = by_slabs ? row_scores[r] : scores[r - base];
      }
      ++number;
    }
    emit(ScoredNavigationRun{std::span<const uint32_t>(run_rows, taken),
                             std::span<const float>(run_scores, taken),
                             std::span<const uint32_t>(run_numbers, taken), number});
  }
  return by_slabs;
}

}  // namespace zelkra::storage::vector_v5
