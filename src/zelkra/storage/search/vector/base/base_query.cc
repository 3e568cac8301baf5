#include "zelkra/storage/search/vector/base/base_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>

#include "zelkra/ann/distance_kernels.h"
#include "zelkra/ann/exact_scores.h"
#include "zelkra/ann/score_order.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"
#include "zelkra/storage/search/vector/base/navigation_page.h"
#include "zelkra/storage/search/vector/base/page_blocks.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

constexpr uint64_t kRerankEntryBytes = 88;
constexpr uint64_t kExactEntryBytes = 24;
constexpr uint64_t kPageTableEntryBytes = 20;
constexpr size_t kMaxNavigationBatch = kPageWorkspaceBatches;
// The forms of a page kept in the decoded page cache, both keyed by their block's offset.
constexpr uint8_t kNavigationPageForm = 0;
constexpr uint8_t kExactPageForm = 1;
// What an ordered-map node holds besides its key and value.
constexpr uint64_t kMapNodeBytes = 64;
// The most shards a decoded page cache splits its budget into.
constexpr uint64_t kMaxPageCacheShards = 16;

uint64_t checked_mul(uint64_t a, uint64_t b, const char* quantity) {
  uint64_t p;
  if (__builtin_mul_overflow(a, b, &p)) invariant(fmt::format("{} overflows usize", quantity));
  return p;
}
uint64_t checked_add(uint64_t a, uint64_t b, const char* quantity) {
  uint64_t s;
  if (__builtin_add_overflow(a, b, &s)) invariant(fmt::format("{} overflows usize", quantity));
  return s;
}

uint64_t filter_workspace(std::span<const NativeFilterTerm> terms) {
  uint64_t total = 0;
  for (const NativeFilterTerm& term : terms) {
    uint64_t bytes = saturating_add(48, term.property.size());
    for (const core::Value& value : term.values) {
      if (value.get_if<bool>() != nullptr) {
        bytes = saturating_add(bytes, 27);
      } else if (const std::string* s = value.get_if<std::string>()) {
        bytes = saturating_add(bytes, saturating_add(24 + 2, s->size()));
      } else {
        bytes = saturating_add(bytes, 32);
      }
    }
    total = checked_add(total, bytes, "vector v5 filter workspace");
  }
  return total;
}

uint64_t block_end(const VectorV5BlockRef& block) {
  uint64_t end;
  if (__builtin_add_overflow(block.offset, uint64_t{block.length}, &end)) {
    invariant("vector v5 block range overflows u64");
  }
  return end;
}

// Rerank candidates: better = higher key, then smaller NodeId, then smaller visit order.
bool candidate_better(const ann::VectorV5Candidate& a, const ann::VectorV5Candidate& b) {
  if (a.heap_key != b.heap_key) return a.heap_key > b.heap_key;
  if (a.node != b.node) return a.node < b.node;
  return a.visit_order < b.visit_order;
}

bool exact_better(const ann::VectorV5RerankEntry& a, const ann::VectorV5RerankEntry& b) {
  if (a.heap_key != b.heap_key) return a.heap_key > b.heap_key;
  return a.node < b.node;
}

template <class T, class Better>
void push_bounded(std::vector<T>& heap, size_t capacity, T entry, Better better) {
  if (heap.size() < capacity) {
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end(), better);
  } else if (!heap.empty() && better(entry, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), better);
    heap.back() = entry;
    std::push_heap(heap.begin(), heap.end(), better);
  }
}

// The best `count` pages ranked by their leaf centroid's similarity to the query, best first,
// ties by page.
std::vector<uint32_t> page_visit_order(const VectorV5Segment& segment, std::span<const float> q,
                                       size_t count, bool blocked_leaves) {
  const Footer& f = segment.footer;
  const auto metric = static_cast<ann::Metric>(segment.metric);
  std::vector<uint32_t> pages;
  std::vector<double> keys;
  pages.reserve(f.pages.size());
  keys.reserve(f.pages.size());
  const VectorV5LeafTable& leaves = segment.leaves;
  const size_t leaf_count = leaves.pages.size();
  const size_t leaf_blocks = (leaf_count + ann::kInt8BlockRows - 1) / ann::kInt8BlockRows;
  if (blocked_leaves && leaf_count != 0 &&
      leaves.blocked_scales.size() == leaf_blocks * ann::kInt8BlockRows) {
    // All leaves in blocks of eight, a lane each: the row by row kernel's scores bit for bit,
    // in fewer instructions.
    std::vector<float> scores(leaf_blocks * ann::kInt8BlockRows);
    ann::int8_block_similarities(
        metric, q, {leaves.blocked_codes.data(), leaves.blocked_scales.data(), f.dimension}, 0,
        leaf_blocks, scores.data());
    for (size_t l = 0; l < leaf_count; ++l) {
      pages.push_back(leaves.pages[l]);
      keys.push_back(ann::int8_ranking_key(metric, scores[l]));
    }
    core::profile::record("VectorSearch.blocked_leaves", 0);
  } else if (leaf_count != 0) {
    // All leaves in one batched call: the same scores as one by one, bit for bit.
    std::vector<uint32_t> ordinals(leaves.pages.size());
    std::iota(ordinals.begin(), ordinals.end(), 0u);
    std::vector<float> scores(ordinals.size());
    ann::int8_similarities(metric, q, {leaves.codes.data(), leaves.scales.data(), f.dimension},
                           ordinals, scores.data());
    for (size_t l = 0; l < ordinals.size(); ++l) {
      pages.push_back(leaves.pages[l]);
      keys.push_back(ann::int8_ranking_key(metric, scores[l]));
    }
  } else {
    for (const VectorV5Centroid& c : f.centroids) {
      if (!c.leaf_page) continue;
      const float score = ann::int8_similarity(metric, q, c.codes, c.scale);
      pages.push_back(*c.leaf_page);
      keys.push_back(ann::int8_ranking_key(metric, score));
    }
  }
  if (pages.size() != f.pages.size()) {
    invariant("vector v5 centroid traversal did not reach every page");
  }
  return best_pages(pages, keys, count);
}

// The memory a decoded navigation page holds.
uint64_t navigation_page_bytes(const NavigationPage& page) {
  uint64_t bytes = page.node_ids.size() * sizeof(core::NodeId) + page.codes.size() +
                   page.scales.size() * sizeof(float) + page.value_squares.size() * sizeof(float) +
                   page.slabs.bytes();
  for (const auto& [property, keys] : page.filters) {
    bytes = saturating_add(bytes, kMapNodeBytes + property.size());
    for (const auto& [key, bitmap] : keys) {
      bytes = saturating_add(bytes, kMapNodeBytes + key.size() + bitmap.size() * 8);
    }
  }
  return bytes;
}

// The page's navigation block decoded and checked, from the stored bytes a read returned.
std::shared_ptr<const NavigationPage> decode_navigation_block(const Bytes& block,
                                                              const VectorV5PageRef& page,
                                                              uint32_t dimension, uint8_t metric) {
  const std::string_view stored = bytes_view(block);
  length_mismatch_error(stored.size(), page.nav.length, "navigation block");
  const std::string raw = decode_compressed_block(stored, page.nav, "navigation page");
  return std::make_shared<const NavigationPage>(
      decode_navigation_page(raw, page.rows, dimension, metric));
}

// The page's exact block decompressed and checked: row count x dimension f32 values, row after
// row.
std::shared_ptr<const std::vector<float>> decode_exact_block(const Bytes& block,
                                                             const VectorV5PageRef& page,
                                                             uint64_t dimension) {
  const std::string_view stored = bytes_view(block);
  length_mismatch_error(stored.size(), page.exact.length, "exact block");
  const std::string raw = decode_compressed_block(stored, page.exact, "exact page");
  const uint64_t values = uint64_t{page.rows} * dimension;
  if (values > (uint64_t{1} << 62) - 1) invariant("vector v5 exact page size overflows");
  if (raw.size() != values * 4) {
    invariant(fmt::format("vector v5 exact page length {} != expected {}", raw.size(), values * 4));
  }
  auto out = std::make_shared<std::vector<float>>(values);
  std::memcpy(out->data(), raw.data(), raw.size());
  return out;
}

}  // namespace

std::vector<uint32_t> best_pages(std::span<const uint32_t> pages, std::span<const double> keys,
                                 size_t count) {
  const size_t take = std::min(count, pages.size());
  // Leaf keys are widened floats: when every key is one, the float's total order is the
  // double's, and a page ranks by one 64-bit integer, its float's order (best lowest) above its
  // number, picked and sorted by integer compares.
  bool widened = true;
  for (const double key : keys) {
    widened &= std::bit_cast<uint64_t>(static_cast<double>(static_cast<float>(key))) ==
               std::bit_cast<uint64_t>(key);
  }
  if (widened) {
    std::vector<uint64_t> ranked(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      const auto b = std::bit_cast<uint32_t>(static_cast<float>(keys[i]));
      // The float's total order as an unsigned integer (larger is better), then inverted.
      const uint32_t order =
          b ^ (static_cast<uint32_t>(static_cast<int32_t>(b) >> 31) | 0x80000000u);
      ranked[i] = uint64_t{~order} << 32 | pages[i];
    }
    const auto prefix_end = ranked.begin() + static_cast<ptrdiff_t>(take);
    if (take < ranked.size()) std::nth_element(ranked.begin(), prefix_end, ranked.end());
    std::sort(ranked.begin(), prefix_end);
    std::vector<uint32_t> order(take);
    for (size_t i = 0; i < take; ++i) order[i] = static_cast<uint32_t>(ranked[i]);
    return order;
  }
  struct Ranked {
    int64_t key;  // the double's total order: larger is better
    uint32_t page;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const int64_t b = std::bit_cast<int64_t>(keys[i]);
    ranked.push_back({b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1), pages[i]});
  }
  const auto before = [](const Ranked& a, const Ranked& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.page < b.page;
  };
  // The best `take` are picked in linear time and only they are put in order: with distinct
  // pages the order is total, so they are the prefix a sort of all pages begins with.
  const auto prefix_end = ranked.begin() + static_cast<ptrdiff_t>(take);
  if (take < ranked.size()) std::nth_element(ranked.begin(), prefix_end, ranked.end(), before);
  std::sort(ranked.begin(), prefix_end, before);
  std::vector<uint32_t> order;
  order.reserve(take);
  for (size_t i = 0; i < take; ++i) order.push_back(ranked[i].page);
  return order;
}

uint64_t query_workspace_bytes(const VectorV5Segment& segment,
                               std::span<const NativeFilterTerm> terms, uint64_t rerank,
                               uint64_t exact, size_t batch) {
  const Footer& f = segment.footer;
  const uint64_t rerank_bytes =
      checked_mul(rerank, kRerankEntryBytes, "vector v5 rerank candidate workspace");
  const uint64_t exact_heap =
      checked_mul(exact, kExactEntryBytes, "vector v5 exact heap workspace");
  const uint64_t filters = filter_workspace(terms);
  const char* base_name = "vector v5 base query workspace";
  uint64_t base = checked_add(exact_heap, rerank_bytes, base_name);
  base = checked_add(base, checked_mul(f.pages.size(), kPageTableEntryBytes, base_name), base_name);
  base = checked_add(base, filters, base_name);
  base = checked_add(base, checked_mul(f.dimension, 4, base_name), base_name);

  // The page figures the segment worked out when it was opened, when they cover this batch.
  const VectorV5PageWorkspace& kept = segment.page_workspace;
  const size_t kept_batch = std::min(batch, f.pages.size());
  if (kept.known && kept_batch < kept.largest_nav_sums.size()) {
    const uint64_t navigation =
        checked_add(kept.largest_nav_sums[kept_batch],
                    checked_mul(6, kept.largest_raw, "vector v5 navigation workspace"),
                    "vector v5 navigation workspace");
    return checked_add(base, std::max(navigation, kept.exact_bytes),
                       "vector v5 total query workspace");
  }
  std::vector<uint64_t> nav_lengths;
  nav_lengths.reserve(f.pages.size());
  uint64_t largest_raw = 0, exact_bytes = 0;
  for (const VectorV5PageRef& p : f.pages) {
    nav_lengths.push_back(p.nav.length);
    largest_raw = std::max<uint64_t>(largest_raw, p.nav.raw_length);
    const char* name = "vector v5 exact page workspace";
    uint64_t e = checked_add(p.exact.length, p.exact.raw_length, name);
    e = checked_add(e, checked_mul(f.dimension, 4, name), name);
    exact_bytes = std::max(exact_bytes, e);
  }
  const size_t take = std::min(batch, nav_lengths.size());
  std::partial_sort(nav_lengths.begin(), nav_lengths.begin() + take, nav_lengths.end(),
                    std::greater<>());
  uint64_t compressed = 0;
  for (size_t i = 0; i < take; ++i) {
    compressed =
        checked_add(compressed, nav_lengths[i], "vector v5 compressed nav batch workspace");
  }
  const uint64_t navigation =
      checked_add(compressed, checked_mul(6, largest_raw, "vector v5 navigation workspace"),
                  "vector v5 navigation workspace");
  return checked_add(base, std::max(navigation, exact_bytes), "vector v5 total query workspace");
}

VectorV5SearchResult search(const VectorV5Query& q) {
  const VectorV5Segment& segment = *q.segment;
  const Footer& f = segment.footer;
  if (q.query.size() != f.dimension) {
    invariant(fmt::format("vector v5 query dimension {} != index dimension {}", q.query.size(),
                          f.dimension));
  }
  for (float x : q.query) {
    if (!std::isfinite(x)) invariant("vector v5 query contains a non-finite component");
  }
  VectorV5SearchResult result;
  const uint64_t n = f.point_count;
  if (q.k == 0 || n == 0) return result;

  const uint64_t pages = f.pages.size();
  const uint64_t p0 = std::min<uint64_t>(pages, std::max<size_t>(q.initial_pages, 1));
  const uint64_t pmax = std::min<uint64_t>(pages, std::max<uint64_t>(q.maximum_pages, p0));
  uint64_t rerank;
  if (__builtin_mul_overflow(uint64_t{q.k}, std::max<uint64_t>(q.rerank_multiplier, 1), &rerank)) {
    rerank = n;
  }
  rerank = std::min(n, rerank);
  const uint64_t exact_capacity = std::min<uint64_t>(rerank, q.k);

  SearchWorkspacePool& pool = q.pool != nullptr ? *q.pool : search_workspace_max_bytes();
  size_t batch = std::min<size_t>(std::max<uint64_t>(pages, 1), kMaxNavigationBatch);
  uint64_t reservation_bytes =
      query_workspace_bytes(segment, q.terms, rerank, exact_capacity, batch);
  while (reservation_bytes > pool.capacity_bytes() && batch > 1) {
    --batch;
    reservation_bytes = query_workspace_bytes(segment, q.terms, rerank, exact_capacity, batch);
  }
  WorkspaceReservation reservation = pool.acquire("vector v5 search", reservation_bytes);

  const std::vector<AppliedFilterTerm> terms = filter_keys(q.terms, f.filter_properties);
  result.terms_applied = terms.size();
  const std::vector<uint32_t> order = page_visit_order(segment, q.query, pmax, q.blocked_leaves);
  DecodedPageCache* const cache = segment.page_cache_object != 0 ? q.page_cache : nullptr;
  // Whether the cache can keep the block's decoded form: only then is it read exactly, past
  // the range cache. A block the cache would refuse is read through the range cache as without
  // a page cache, so that a small budget never makes a query fetch it from the store each time.
  // (A shard's share is at least capacity / kMaxPageCacheShards.)
  auto keeps = [&](const VectorV5BlockRef& block) {
    return cache != nullptr && uint64_t{block.raw_length} + DecodedPageCache::kEntryOverhead <=
                                   cache->capacity() / kMaxPageCacheShards;
  };

  // The rerank candidates: the best `rerank` rows by candidate_better, a total order (visit
  // orders are distinct), so any way of keeping them keeps the same set. Rows are appended to a
  // buffer of up to twice that many (within the reserved entry size) and the buffer cut back to
  // the best `rerank` when it fills; a row ranked below the worst kept at the last cut is passed
  // over at once, as at least `rerank` rows rank above it.
  static_assert(2 * sizeof(ann::VectorV5Candidate) <= kRerankEntryBytes);
  const uint64_t buffer_limit = rerank > UINT64_MAX / 2 ? UINT64_MAX : 2 * rerank;
  std::vector<ann::VectorV5Candidate> candidates;
  candidates.reserve(std::min<uint64_t>(buffer_limit, ann::kBufferReserveCap));
  bool cut = false;
  int32_t floor_key = 0;  // the worst kept key at the last cut
  // Rows certainly scored below that worst kept row are passed over unscored (they would be
  // passed over anyway). A search that scores every row makes no bounds.
  std::optional<ann::Int8ScoreBounds> bounds;
  if (!q.score_every_row) {
    bounds.emplace(static_cast<ann::Metric>(segment.metric), q.query, f.dimension);
  }
  NavigationCutoff cutoff;
  cutoff.bounds = bounds ? &*bounds : nullptr;
  auto cut_candidates = [&] {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(rerank - 1),
                     candidates.end(), candidate_better);
    candidates.resize(rerank);
    floor_key = candidates.back().heap_key;
    cutoff.score = candidates.back().approximate_score;
    cutoff.active = true;
    cut = true;
  };
  uint64_t visit_order = 0;
  uint32_t current_page = 0;
  const NavigationPage* current_ids = nullptr;
  const bool negate = segment.metric == 2;
  const std::function<void(const ScoredNavigationRun&)> take_rows =
      [&](const ScoredNavigationRun& run) {
        if (run.eligible > UINT64_MAX - visit_order) throw err_vector_v5_visit_order_overflow();
        const std::vector<core::NodeId>& ids = current_ids->node_ids;
        for (size_t i = 0; i < run.rows.size(); ++i) {
          const float score = run.scores[i];
          const int32_t key = ann::total_order_bits(negate ? -score : score);
          const uint64_t visit = visit_order + run.numbers[i];
          if (cut && key < floor_key) continue;
          const uint32_t row = run.rows[i];
          candidates.push_back({ids[row], visit, current_page, row, score, key});
          if (candidates.size() >= buffer_limit) cut_candidates();
        }
        visit_order += run.eligible;
      };

  // Pages whose rows the score bounds may pass over (counted once per query, for tests).
  uint64_t bounded_pages = 0;
  // Pages whose rows were scored from the slab layout (counted once per query, for tests).
  uint64_t slab_scored_pages = 0;
  // Before any row is scored, the slabs' centres and radii of the pages about to be visited (all
  // of them visited, none filtered) may show that `rerank` of their rows certainly score no
  // worse than some value: then every row scored worse than it is passed over as it would be
  // at the last cut anyway, and the bounds take it as the cutoff from the first page on
  // (Euclidean; the ceilings are infinite for the other metrics).
  bool started = false;
  // The slabs' centre dots it takes are handed on to the pages' checks (centre_offsets[i] in
  // centre_values for page i of the batch; none when the page has no slab layout).
  // Per slab with a finite ceiling: the ceiling's bits above the rows the slab holds. Ceilings
  // are positive, so that the keys order as the (ceiling, rows) pairs do, by integer compares.
  std::vector<uint64_t> ceilings;
  std::vector<float> slab_ceilings;
  std::vector<double> centre_values;
  std::vector<size_t> centre_offsets;
  constexpr size_t kNoCentres = SIZE_MAX;
  auto start_cutoff = [&](std::span<const std::shared_ptr<const NavigationPage>> pages) {
    centre_offsets.assign(pages.size(), kNoCentres);
    size_t values = 0;
    for (size_t p = 0; p < pages.size(); ++p) {
      const ann::Int8SlabRows& slabs = pages[p]->slabs;
      if (slabs.width != f.dimension || slabs.rows != pages[p]->node_ids.size()) continue;
      centre_offsets[p] = values;
      values += slabs.slabs();
    }
    centre_values.resize(values);
    ceilings.resize(values);
    size_t listed = 0;
    for (size_t p = 0; p < pages.size(); ++p) {
      if (centre_offsets[p] == kNoCentres) continue;
      const ann::Int8SlabRows& slabs = pages[p]->slabs;
      double* page_values = centre_values.data() + centre_offsets[p];
      bounds->slab_centre_dots(slabs, page_values);
      slab_ceilings.resize(slabs.slabs());
      bounds->slab_ceilings(slabs, page_values, slab_ceilings.data());
      // Every slab's key is written, and the count moves past it only for a finite ceiling of a
      // slab holding a row: no branch to mispredict per slab.
      for (size_t s = 0; s < slabs.slabs(); ++s) {
        const uint32_t held = slabs.held[s];
        ceilings[listed] = uint64_t{std::bit_cast<uint32_t>(slab_ceilings[s])} << 32 | held;
        listed += std::isfinite(slab_ceilings[s]) & (held > 0) ? 1 : 0;
      }
    }
    ceilings.resize(listed);
    // The cutoff is the least ceiling whose slabs and those below it hold `rerank` rows, a
    // ceiling's value (ties included): the same from any set of lowest ceilings that holds that
    // many rows, put in order. Slabs mostly hold sixteen rows, so the rerank / 8 lowest are
    // tried first; then the `rerank` lowest, which hold them when all do (every slab listed
    // holds a row).
    const auto settle = [&](uint64_t take) {
      const auto lowest =
          ceilings.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(ceilings.size(), take));
      if (lowest != ceilings.end()) std::nth_element(ceilings.begin(), lowest, ceilings.end());
      std::sort(ceilings.begin(), lowest);
      uint64_t held = 0;
      for (auto it = ceilings.begin(); it != lowest; ++it) {
        held += *it & 0xFFFFFFFF;
        if (held >= rerank) {
          cutoff.score = std::bit_cast<float>(static_cast<uint32_t>(*it >> 32));
          cutoff.active = true;
          started = true;
          return true;
        }
      }
      return false;
    };
    const uint64_t few = rerank / 8 + 1;
    if (few < std::min<uint64_t>(ceilings.size(), rerank) && settle(few)) return;
    settle(rerank);
  };
  uint64_t begin = 0, end = p0;
  for (;;) {
    for (uint64_t first = begin; first < end; first += batch) {
      const uint64_t last = std::min<uint64_t>(end, first + batch);
      // Pages the cache holds are taken from it; the others are read in one batched read.
      std::vector<std::shared_ptr<const NavigationPage>> cached(last - first);
      std::vector<ByteRange> ranges;
      ranges.reserve(last - first);
      bool all_kept = true;
      for (uint64_t i = first; i < last; ++i) {
        const VectorV5BlockRef& nav = f.pages[order[i]].nav;
        const uint64_t nav_end = block_end(nav);
        if (cache != nullptr) {
          cached[i - first] = cache->get_as<NavigationPage>(
              {segment.page_cache_object, nav.offset, kNavigationPageForm});
        }
        if (cached[i - first] == nullptr) {
          ranges.push_back({nav.offset, nav_end});
          all_kept = all_kept && keeps(nav);
        }
      }
      std::vector<Bytes> blocks;
      if (!ranges.empty()) {
        blocks = all_kept ? segment.source->read_exact_ranges(ranges)
                          : segment.source->read_ranges(ranges);
        if (blocks.size() != ranges.size()) {
          invariant("vector v5 range source returned wrong nav block count");
        }
      }
      // A page read is decoded (and kept in the cache) when it is first wanted, in page order.
      size_t next_block = 0;
      const auto decoded_page = [&](uint64_t i) -> std::shared_ptr<const NavigationPage>& {
        std::shared_ptr<const NavigationPage>& slot = cached[i - first];
        if (slot == nullptr) {
          const VectorV5PageRef& page = f.pages[order[i]];
          slot = decode_navigation_block(blocks[next_block], page, f.dimension, segment.metric);
          blocks[next_block++].reset();
          if (cache != nullptr) {
            cache->insert({segment.page_cache_object, page.nav.offset, kNavigationPageForm}, slot,
                          navigation_page_bytes(*slot));
          }
        }
        return slot;
      };
      // The starting cutoff looks at every page of the batch at once: only with a page cache,
      // which keeps them anyway (without one, a page is let go once it has been checked).
      const bool starting = cache != nullptr && !cutoff.active && terms.empty() &&
                            cutoff.bounds != nullptr && bounds->usable();
      if (starting) {
        for (uint64_t i = first; i < last; ++i) decoded_page(i);
        start_cutoff(std::span<const std::shared_ptr<const NavigationPage>>(cached));
      }
      for (uint64_t i = first; i < last; ++i) {
        const std::shared_ptr<const NavigationPage> kept = std::move(decoded_page(i));
        const NavigationPage& decoded = *kept;
        // The slab centres of the page after next come into the cache while this page is
        // checked (a page's check is shorter than the memory's wait); the batch's first page
        // asks for the next one's too.
        if (cutoff.bounds != nullptr) {
          for (uint64_t ahead = i == first ? i + 1 : i + 2; ahead <= i + 2 && ahead < last;
               ++ahead) {
            if (cached[ahead - first] != nullptr) {
              ann::prefetch_slab_centres(cached[ahead - first]->slabs);
            }
          }
        }
        cutoff.centre_values = starting && centre_offsets[i - first] != kNoCentres
                                   ? centre_values.data() + centre_offsets[i - first]
                                   : nullptr;
        current_page = order[i];
        current_ids = &decoded;
        bounded_pages += cutoff.bounds != nullptr && cutoff.active && bounds->usable() ? 1 : 0;
        slab_scored_pages +=
            evaluate_navigation_page(decoded, f.dimension, terms, q.query, segment.metric,
                                     result.eligible_rows, take_rows, &cutoff)
                ? 1
                : 0;
        // Cut after every page that leaves more than `rerank` candidates (the same set is kept
        // however often it is cut): the cutoff the next pages are bounded by rises sooner.
        if (cutoff.bounds != nullptr && candidates.size() > rerank) cut_candidates();
      }
      cutoff.centre_values = nullptr;
    }
    // Widen only for filtered queries that have not yet seen k eligible rows.
    if (!terms.empty() && result.eligible_rows < q.k && end < pmax) {
      begin = end;
      end = std::min<uint64_t>(pmax, std::max<uint64_t>(2 * end, end + 1));
      continue;
    }
    break;
  }
  result.pages_visited = end;
  if (bounded_pages > 0) core::profile::record("VectorSearch.score_bounds_applied", 0);
  if (started) core::profile::record("VectorSearch.starting_cutoff", 0);
  if (slab_scored_pages > 0) core::profile::record("VectorSearch.slab_scores", 0);
  if (candidates.size() > rerank) cut_candidates();

  std::sort(candidates.begin(), candidates.end(),
            [](const ann::VectorV5Candidate& a, const ann::VectorV5Candidate& b) {
              if (a.page_index != b.page_index) return a.page_index < b.page_index;
              if (a.row_index != b.row_index) return a.row_index < b.row_index;
              return a.visit_order < b.visit_order;
            });
  ann::VectorHitBuffer exact_heap = ann::new_vector_hit_buffer(exact_capacity);
  const uint64_t dim = f.dimension;
  // The candidates of one page are rescored in one batched call, in their sorted order.
  std::vector<uint32_t> page_rows;
  std::vector<float> scores;
  for (size_t at = 0; at < candidates.size();) {
    const uint32_t page_index = candidates[at].page_index;
    const VectorV5PageRef& page = f.pages[page_index];
    const DecodedPageKey key{segment.page_cache_object, page.exact.offset, kExactPageForm};
    std::shared_ptr<const std::vector<float>> exact_values =
        cache != nullptr ? cache->get_as<std::vector<float>>(key) : nullptr;
    if (exact_values == nullptr) {
      const ByteRange range{page.exact.offset, block_end(page.exact)};
      Bytes stored;
      if (keeps(page.exact)) {
        std::vector<Bytes> got = segment.source->read_exact_ranges(std::span(&range, 1));
        if (got.size() == 1) stored = std::move(got[0]);
      } else {
        stored = segment.source->read_range(range.start, range.end);
      }
      exact_values = decode_exact_block(stored, page, dim);
      if (cache != nullptr) cache->insert(key, exact_values, exact_values->size() * 4);
    }
    const std::vector<float>& values = *exact_values;
    const size_t first = at;
    page_rows.clear();
    for (; at < candidates.size() && candidates[at].page_index == page_index; ++at) {
      const ann::VectorV5Candidate& c = candidates[at];
      uint64_t start, row_end;
      if (__builtin_mul_overflow(uint64_t{c.row_index}, dim * 4, &start)) {
        invariant("vector v5 exact row offset overflows");
      }
      if (__builtin_add_overflow(start, dim * 4, &row_end))
        invariant("vector v5 exact row end overflows");
      if (row_end > values.size() * 4) invariant("vector v5 exact row out of range");
      page_rows.push_back(c.row_index);
    }
    scores.resize(page_rows.size());
    ann::exact_metric_scores(segment.metric, q.query, {values.data(), dim}, page_rows,
                             scores.data());
    for (size_t j = 0; j < page_rows.size(); ++j) {
      const float value = scores[j];
      const float key = segment.metric == 2 ? -value : value;
      push_bounded(
          exact_heap.entries, exact_capacity,
          ann::VectorV5RerankEntry{candidates[first + j].node, ann::total_order_bits(key), value},
          exact_better);
    }
  }
  result.hits = ann::collect_vector_hits_v5(std::move(exact_heap), segment.metric);
  return result;
}

}  // namespace zelkra::storage::vector_v5
