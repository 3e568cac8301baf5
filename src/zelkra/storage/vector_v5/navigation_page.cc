/*
 * Turns a raw navigation page into vectors and filter bitmaps, then scores its rows against a
 * query. Decoding reads the fields in order and afterwards checks that lengths, scales and bitmaps
 * agree with the row count. Evaluation walks the rows by position, so a row's node id, scale,
 * codes and filter bit share one index. Rows that pass the filter terms collect in a small batch,
 * and each full or final batch is scored and handed to the callback in row order.
 */
#include "zelkra/storage/vector_v5/navigation_page.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "zelkra/ann/distance_kernels.h"
#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/vector_v5/invariant_error.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

// Rows are scored in runs of this many through the batched kernel (bit for bit the single-row
// kernel).
constexpr size_t kScoreBatch = 64;

// The read order is the stored layout, since each field starts where the previous one ended. A
// repeated property or key name replaces the earlier entry.
NavigationPage decode_fields(std::string_view raw) {
  core::BinaryReader r(raw);
  NavigationPage page;
  const uint64_t ids = r.count();
  // The count comes from the input, so it goes through reservation with an element size instead of
  // straight to reserve.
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

// Row 70 is bit 6 of word 1. A row beyond the bitmap counts as unset.
bool bit_set(const std::vector<uint64_t>& bitmap, uint32_t row) {
  const size_t word = row / 64;
  return word < bitmap.size() && ((bitmap[word] >> (row % 64)) & 1) != 0;
}

// Terms are joined by AND and the keys within a term by OR: with one term for red or blue and
// another for large, a row needs a colour bit and the large bit. An unknown property, or a term
// without keys, matches no row.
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

NavigationPage decode_navigation_page(std::string_view raw, uint32_t rows, uint32_t dimension) {
  NavigationPage page;
  try {
    page = decode_fields(raw);
  } catch (const core::BinaryDecodeError& e) {
    throw decode_failed_error("navigation page", e.what());
  }
  // The product is taken in 64 bits because 65536 rows of 65536 dimensions would wrap to 0 in 32.
  if (page.node_ids.size() != rows || page.scales.size() != page.node_ids.size() ||
      page.codes.size() != uint64_t{rows} * dimension) {
    invariant("vector v5 navigation page length mismatch");
  }
  for (float s : page.scales) {
    // NaN needs the isfinite test, as comparing it with 0 is false.
    if (!std::isfinite(s) || s < 0) invariant("vector v5 navigation page has invalid scale");
  }
  const uint64_t words = (uint64_t{rows} + 63) / 64;
  for (const auto& [property, keys] : page.filters) {
    for (const auto& [key, bitmap] : keys) {
      if (bitmap.size() != words) invariant("vector v5 navigation filter bitmap length mismatch");
      // With 70 rows there are 2 words, and the last may use only bits 0 to 5, so shifting it by 6
      // must leave 0. The remainder test also keeps back() away from the empty bitmaps of a page
      // with no rows.
      if (rows % 64 != 0 && (bitmap.back() >> (rows % 64)) != 0) {
        invariant("vector v5 navigation filter has out-of-range bits");
      }
    }
  }
  return page;
}

// Adds to eligible_rows without resetting it, so a caller can total several pages. The checks run
// before a row is queued, so the kernel gets only rows whose codes and scale exist; an exception
// can still follow rows already emitted.
void evaluate_navigation_page(const NavigationPage& page, uint32_t dimension,
                              std::span<const AppliedFilterTerm> terms,
                              std::span<const float> query, uint8_t metric, size_t& eligible_rows,
                              const std::function<void(const ScoredNavigationRow&)>& emit) {
  const auto kernel_metric = static_cast<ann::Metric>(metric);
  const ann::Int8RowsView rows{page.codes.data(), page.scales.data(), dimension};
  const size_t row_count = page.node_ids.size();
  uint32_t ordinals[kScoreBatch];
  float scores[kScoreBatch];
  size_t pending = 0;
  auto score_pending = [&] {
    ann::int8_similarities(kernel_metric, query, rows, std::span<const uint32_t>(ordinals, pending),
                           scores);
    for (size_t j = 0; j < pending; ++j) {
      const float s = scores[j];
      // For metric 2 the last field is the score with its sign flipped; for the others it equals
      // the score.
      emit(ScoredNavigationRow{page.node_ids[ordinals[j]], ordinals[j], s, metric == 2 ? -s : s});
    }
    pending = 0;
  };
  for (size_t r = 0; r < row_count; ++r) {
    if (!terms.empty() && !row_eligible(page, terms, static_cast<uint32_t>(r))) continue;
    if (eligible_rows == SIZE_MAX) throw err_vector_v5_eligible_row_count_overflow();
    ++eligible_rows;
    uint64_t start, end;
    if (__builtin_mul_overflow(uint64_t{r}, uint64_t{dimension}, &start)) {
      throw err_vector_v5_nav_row_offset_overflow();
    }
    if (__builtin_add_overflow(start, uint64_t{dimension}, &end)) {
      throw err_vector_v5_nav_row_end_overflow();
    }
    if (end > page.codes.size()) invariant("vector v5 nav codes out of range");
    if (r >= page.scales.size()) invariant("vector v5 nav scale out of range");
    if (r > UINT32_MAX) invariant("vector v5 row exceeds u32");
    ordinals[pending++] = static_cast<uint32_t>(r);
    if (pending == kScoreBatch) score_pending();
  }
  // Scores the remainder: 130 eligible rows make batches of 64, 64 and 2.
  if (pending > 0) score_pending();
}

}  // namespace zelkra::storage::vector_v5
