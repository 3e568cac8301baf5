/*
 * Scores the rows of one opened segment against a query and returns the best k. The query is
 * checked first, then working memory sized from the footer is reserved, then each filter term's
 * postings are united and the terms intersected into one set of ordinals. Pages are then read in
 * directory order, their passing rows scored in a batch and offered to a bounded heap. Pages and
 * postings come through the same optional cache, keyed by object id and block offset. A final
 * count of applied terms and visited pages turns an incomplete search into an error.
 */
#include "zelkra/storage/search/vector/delta/exact_search.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <queue>

#include "zelkra/ann/exact_scores.h"
#include "zelkra/ann/score_order.h"
#include "zelkra/ann/vector_hits.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/search/lsm/read_support.h"
#include "zelkra/storage/search/vector/delta/filter_postings.h"

namespace zelkra::storage::vector_v6 {

using core::StorageError;
using search::OrdinalFilter;

namespace {

constexpr uint8_t kEuclidean = 2;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::string_view bytes_view(const Bytes& bytes) {
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size())};
}

// Needs the properties in ascending order, as the binary search relies on it. The pointer leads
// into the given list and lasts no longer than it.
const FilterPropertyRef* find_property(const std::vector<FilterPropertyRef>& filters,
                                       const std::string& name) {
  const auto it = std::lower_bound(
      filters.begin(), filters.end(), name,
      [](const FilterPropertyRef& f, const std::string& n) { return f.property < n; });
  return it != filters.end() && it->property == name ? &*it : nullptr;
}

// The term's values sorted and de-duplicated, each looked up in the property's value entries.
std::vector<const FilterValueRef*> indexed_values(const FilterPropertyRef& property,
                                                  std::vector<FilterValue> values) {
  // Duplicates go so that a value given twice is charged and united once; a value with no entry is
  // left out, so a term may end with no postings at all.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::vector<const FilterValueRef*> found;
  for (const FilterValue& v : values) {
    const auto it =
        std::lower_bound(property.values.begin(), property.values.end(), v,
                         [](const FilterValueRef& e, const FilterValue& x) { return e.value < x; });
    if (it != property.values.end() && it->value == v) found.push_back(&*it);
  }
  return found;
}

Bytes read_block_bytes(RangeSource& source, const BlockRef& block) {
  return source.read_range(block.offset, block_end(block));
}

// The forms of a block kept in the decoded page cache, keyed by the block's offset.
constexpr uint8_t kScannedPageForm = 0;
constexpr uint8_t kPostingForm = 1;

// One checked page as the scan scores it: row r's id, version and ordinal, and its components
// at [r x dim, (r + 1) x dim).
struct ScannedPage {
  std::vector<core::NodeId> node_ids;
  std::vector<uint64_t> lsns;
  std::vector<uint64_t> fingerprints;
  std::vector<uint64_t> ordinals;
  std::vector<float> components;

  // A row of dimension 64 counts 24 bytes of numbers and 256 of components beside its node id.
  uint64_t bytes() const {
    return node_ids.size() * sizeof(core::NodeId) +
           (lsns.size() + fingerprints.size() + ordinals.size()) * 8 + components.size() * 4;
  }
};

std::shared_ptr<const ScannedPage> read_scanned_page(const OpenVectorV6Segment& segment,
                                                     const VectorPageRef& page, uint32_t dim) {
  std::vector<VectorV6Row> rows;
  {
    // The stored and decompressed bytes are released at the end of this scope, before the flat
    // copy of the rows is built.
    const Bytes stored = read_block_bytes(*segment.source, page.block);
    const std::string raw = read_block(bytes_view(stored), page.block, "vector page");
    rows = decode_page(raw, page, dim);
  }
  auto out = std::make_shared<ScannedPage>();
  out->node_ids.reserve(rows.size());
  out->lsns.reserve(rows.size());
  out->fingerprints.reserve(rows.size());
  out->ordinals.reserve(rows.size());
  out->components.reserve(rows.size() * size_t{dim});
  for (const VectorV6Row& r : rows) {
    out->node_ids.push_back(r.node_id);
    out->lsns.push_back(r.lsn);
    out->fingerprints.push_back(r.fingerprint);
    out->ordinals.push_back(r.ordinal);
    out->components.insert(out->components.end(), r.components.begin(), r.components.end());
  }
  return out;
}

// Whether the task names a cache and an object to keep the segment's blocks under.
DecodedPageCache* cache_of(const VectorV6SearchTask& task) {
  // An object id of 0 turns the cache off even when one is given.
  return task.page_cache_object != 0 ? task.page_cache : nullptr;
}

std::shared_ptr<const ScannedPage> scanned_page(const VectorV6SearchTask& task,
                                                const VectorPageRef& page, uint32_t dim) {
  return cached_or_decoded<ScannedPage>(
      cache_of(task), {task.page_cache_object, page.block.offset, kScannedPageForm},
      [&] { return read_scanned_page(*task.segment, page, dim); },
      [](const ScannedPage& p) { return p.bytes(); });
}

std::shared_ptr<const OrdinalFilter> filter_posting(const VectorV6SearchTask& task,
                                                    const FilterValueRef& value, uint64_t rows) {
  return cached_or_decoded<OrdinalFilter>(
      cache_of(task), {task.page_cache_object, value.block.offset, kPostingForm},
      [&] {
        const Bytes stored = read_block_bytes(*task.segment->source, value.block);
        std::string raw = read_block(bytes_view(stored), value.block, "filter posting block");
        return std::make_shared<const OrdinalFilter>(
            decode_filter_posting(std::move(raw), value.cardinality, value.posting_kind, rows));
      },
      [](const OrdinalFilter& f) { return f.bytes(); });
}

struct HeapHit {
  VectorSegmentHit hit;
  int64_t rank = 0;  // smaller ranks first
};

// True when a ranks before b: the heap's top is then the worst hit it holds.
struct RanksBefore {
  bool operator()(const HeapHit& a, const HeapHit& b) const {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.hit.node < b.hit.node;
  }
};

}  // namespace

uint64_t exact_search_reservation(const VectorV6SearchTask& task) {
  const VectorV6Footer& footer = task.segment->footer;
  uint64_t page_cost = 0;
  for (const VectorPageRef& p : footer.pages) {
    // The largest page counts, not the sum, because the scan handles one at a time. A page of 100
    // rows and 30,000 raw bytes costs 6,400 + 90,000 = 96,400.
    page_cost = std::max(page_cost, sat_add(sat_mul(64, p.row_count), sat_mul(3, p.block.raw_len)));
  }
  uint64_t filter_cost = 0;
  if (!task.terms.empty()) {
    const uint64_t rows = footer.filters.empty() ? 0 : footer.filters.front().row_count;
    // One bit per row in whole 64-bit words: 700 rows need 11 words, 88 bytes.
    const uint64_t bitmap = sat_mul(rows / 64 + (rows % 64 != 0), 8);
    std::optional<uint64_t> previous;
    for (const NativeFilterTerm& term : task.terms) {
      const FilterPropertyRef* property = find_property(footer.filters, term.property);
      if (property == nullptr) continue;
      uint64_t longest = 0, sparse_bytes = 0;
      bool dense = false;
      for (const FilterValueRef* v : indexed_values(*property, term.values)) {
        longest = std::max<uint64_t>(longest, v->block.raw_len);
        if (v->posting_kind == search::PostingKind::Dense) {
          dense = true;
        } else {
          sparse_bytes = sat_add(sparse_bytes, sat_mul(8, v->cardinality));
        }
      }
      // A union is charged as sparse only when it has no dense posting and its ordinals take less
      // than the bitmap: at 700 rows, 10 ordinals cost 80 bytes, while 11 would reach 88 and count
      // as the bitmap.
      const uint64_t union_bytes = !dense && sparse_bytes < bitmap ? sparse_bytes : bitmap;
      const uint64_t cost =
          sat_add(sat_add(sat_mul(2, longest), union_bytes), previous.value_or(0));
      filter_cost = std::max(filter_cost, cost);
      // The smallest union so far stands for the running intersection, which is held while the
      // next term is built.
      if (!previous || union_bytes < *previous) previous = union_bytes;
    }
  }
  return sat_add(sat_add(sat_add(sat_mul(48, sat_add(task.k, 1)), page_cost), filter_cost), 65'536);
}

VectorSegmentResult exact_search(const VectorV6SearchTask& task, SearchWorkspacePool& pool) {
  const OpenVectorV6Segment& segment = *task.segment;
  const VectorV6Footer& footer = segment.footer;
  if (task.query.size() != footer.dim) {
    throw StorageError::invariant(fmt::format("vector v6 query dimension {} != index dimension {}",
                                              task.query.size(), footer.dim));
  }
  for (const float c : task.query) {
    // With the sign bit masked off, 0x7f7fffff is the largest finite float, and infinities and
    // NaNs lie above it. Negative zero and subnormals pass.
    if ((std::bit_cast<uint32_t>(c) & 0x7fffffffu) > 0x7f7fffffu) {
      throw StorageError::invariant("vector v6 query contains a non-finite component");
    }
  }
  const uint64_t rows = segment.row_count();
  // A term whose property has no directory is skipped below and leaves applied short of the term
  // count, so the search throws instead of returning rows that filter never tested.
  const auto check_complete = [&](size_t applied, size_t pages_visited) {
    if (applied != task.terms.size() || pages_visited != footer.pages.size()) {
      throw StorageError::invariant(
          "Search-LSM VG6 did not exhaust pages/apply every native filter");
    }
  };
  // k = 0 asks for nothing: the segment need not be read to answer it.
  if (task.k == 0) return VectorSegmentResult{};
  // Terms cannot be applied without rows, so a task with terms throws here rather than returning
  // an empty answer.
  if (rows == 0) {
    check_complete(0, 0);
    return VectorSegmentResult{};
  }

  // Taken before any block is read and held until the function returns or throws.
  const WorkspaceReservation reservation =
      pool.acquire(kExactSearchPurpose, exact_search_reservation(task));

  std::optional<OrdinalFilter> filter;  // none: every row passes
  size_t applied = 0;
  for (const NativeFilterTerm& term : task.terms) {
    const FilterPropertyRef* property = find_property(footer.filters, term.property);
    if (property == nullptr) continue;
    validate_filter_directory(*property, rows);
    // Starts empty, so a term with no indexed value allows no row; that differs from an absent
    // filter, which lets every row pass.
    OrdinalFilter term_union = OrdinalFilter::sparse({});
    for (const FilterValueRef* v : indexed_values(*property, term.values)) {
      term_union =
          OrdinalFilter::unite(std::move(term_union), *filter_posting(task, *v, rows), rows);
    }
    filter = filter ? OrdinalFilter::intersect(std::move(*filter), std::move(term_union), rows)
                    : std::move(term_union);
    ++applied;
  }

  const auto metric = static_cast<uint8_t>(footer.metric);
  std::priority_queue<HeapHit, std::vector<HeapHit>, RanksBefore> heap;
  uint64_t matched = 0;
  size_t pages_visited = 0;
  // The rows of a page that pass the filter are scored in one batched call, in row order.
  std::vector<uint32_t> passing;
  std::vector<float> scores;
  for (const VectorPageRef& page : footer.pages) {
    const std::shared_ptr<const ScannedPage> scanned = scanned_page(task, page, footer.dim);
    passing.clear();
    for (size_t r = 0; r < scanned->ordinals.size(); ++r) {
      // The filter holds segment ordinals, so the row's own ordinal is tested, not its position r
      // in the page.
      if (filter && !filter->contains(scanned->ordinals[r])) continue;
      if (matched != UINT64_MAX) ++matched;
      passing.push_back(static_cast<uint32_t>(r));
    }
    scores.resize(passing.size());
    // scores[j] belongs to row passing[j]: if rows 0, 3 and 4 pass, scores[1] is row 3's.
    ann::exact_metric_scores(metric, task.query, {scanned->components.data(), footer.dim}, passing,
                             scores.data());
    for (size_t j = 0; j < passing.size(); ++j) {
      const uint32_t r = passing[j];
      const float score = scores[j];
      // Both functions give better scores the smaller rank, so the heap needs a single comparison
      // for all metrics.
      const int64_t rank =
          metric == kEuclidean ? ann::ascending_rank(score) : ann::descending_rank(score);
      HeapHit hit{{SegmentHitVersion{scanned->lsns[r], scanned->fingerprints[r]},
                   scanned->node_ids[r], score},
                  rank};
      // A full heap keeps its hits unless the new one ranks before its worst.
      if (heap.size() == task.k && !RanksBefore{}(hit, heap.top())) continue;
      heap.push(std::move(hit));
      // The heap holds k + 1 hits for a moment before its worst is dropped, which matches the k +
      // 1 slots in the reservation.
      if (heap.size() > task.k) heap.pop();
    }
    ++pages_visited;
  }
  check_complete(applied, pages_visited);

  VectorSegmentResult result;
  result.matched = matched;
  result.hits.resize(heap.size());
  // The top is the worst hit left, so filling from the last slot to the first puts the best at
  // index 0.
  for (size_t i = heap.size(); i > 0; --i) {
    result.hits[i - 1] = heap.top().hit;
    heap.pop();
  }
  return result;
}

}  // namespace zelkra::storage::vector_v6
