/*
 * Turns the last bytes of an object into a queryable segment, working backwards: the trailer gives
 * the footer's length and checksum, the length gives its start, and the decoded footer gives
 * everything else. Each check guards the step after it, so their order matters. The leaf table and
 * page workspace are derived from the footer only after it has been validated, and both travel
 * with it inside the returned segment.
 */
#include "zelkra/storage/search/vector/base/segment_open.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "zelkra/ann/distance_kernels.h"
#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/search/vector/base/footer_validation.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"

namespace zelkra::storage::vector_v5 {

std::string_view bytes_view(const Bytes& b) {
  return b ? std::string_view(reinterpret_cast<const char*>(b->data()), b->size())
           : std::string_view();
}

VectorV5LeafTable leaf_table(const Footer& footer) {
  VectorV5LeafTable t;
  t.pages.reserve(footer.pages.size());
  t.scales.reserve(footer.pages.size());
  t.codes.reserve(footer.pages.size() * uint64_t{footer.dimension});
  for (const VectorV5Centroid& c : footer.centroids) {
    // Branch centroids have no page and are skipped, so row l is the l-th leaf in centroid order,
    // not centroid l.
    if (!c.leaf_page) continue;
    t.codes.insert(t.codes.end(), c.codes.begin(), c.codes.end());
    t.scales.push_back(c.scale);
    t.pages.push_back(*c.leaf_page);
  }
  ann::block_int8_rows({t.codes.data(), t.scales.data(), footer.dimension}, t.pages.size(),
                       t.blocked_codes, t.blocked_scales);
  return t;
}

VectorV5PageWorkspace page_workspace(const Footer& footer) {
  VectorV5PageWorkspace w;
  std::vector<uint64_t> nav_lengths;
  nav_lengths.reserve(footer.pages.size());
  uint64_t row_bytes;
  // An early return leaves `known` false, so the partly filled figures must not be used.
  if (__builtin_mul_overflow(uint64_t{footer.dimension}, uint64_t{4}, &row_bytes)) return w;
  for (const VectorV5PageRef& p : footer.pages) {
    nav_lengths.push_back(p.nav.length);
    w.largest_raw = std::max<uint64_t>(w.largest_raw, p.nav.raw_length);
    uint64_t e;
    if (__builtin_add_overflow(uint64_t{p.exact.length}, uint64_t{p.exact.raw_length}, &e) ||
        __builtin_add_overflow(e, row_bytes, &e)) {
      return w;
    }
    w.exact_bytes = std::max(w.exact_bytes, e);
  }
  const size_t take = std::min(kPageWorkspaceBatches, nav_lengths.size());
  std::partial_sort(nav_lengths.begin(), nav_lengths.begin() + static_cast<ptrdiff_t>(take),
                    nav_lengths.end(), std::greater<>());
  // Entry 0 is the empty sum, which makes the index the number of blocks: stored lengths 5, 9 and
  // 7 give 0, 9, 16, 21.
  w.largest_nav_sums.assign(1, 0);
  for (size_t i = 0; i < take; ++i) {
    uint64_t sum;
    if (__builtin_add_overflow(w.largest_nav_sums.back(), nav_lengths[i], &sum)) return w;
    w.largest_nav_sums.push_back(sum);
  }
  w.known = true;
  return w;
}

VectorV5Segment open_segment(std::shared_ptr<RangeSource> source, uint64_t object_length) {
  // Keeps the subtractions of kTrailerBytes below from wrapping, and the two probes from
  // overlapping.
  if (object_length < 8 + kTrailerBytes) invariant("vector v5 body too short");
  const ByteRange probes[] = {{0, 8}, {object_length - kTrailerBytes, object_length}};
  std::vector<Bytes> got = source->read_ranges(probes);
  if (got.size() != 2) invariant("vector v5 range source returned the wrong probe count");
  const std::string_view header = bytes_view(got[0]);
  if (header.size() != 8) {
    invariant(fmt::format("vector v5 {} length {} != expected {}", "header", header.size(), 8));
  }
  if (header != kSegmentMagic) invariant("vector v5 magic mismatch");
  const std::string_view trailer = bytes_view(got[1]);
  length_mismatch_error(trailer.size(), kTrailerBytes, "trailer");
  const auto [length, crc] = parse_trailer(trailer);
  // The length is still unverified input here, so it is bounded before it sizes a read.
  if (length < 1 || length > kMaxFooterBytes) {
    invariant(fmt::format("vector v5 footer length {} is invalid", length));
  }
  const uint64_t start = footer_start(object_length - kTrailerBytes, length);
  if (start < 8) invariant("vector v5 footer overlaps header");
  // `header` and `trailer` view these buffers and must not be used past this point; `length` and
  // `crc` are values of their own.
  got.clear();

  const Bytes footer_bytes = source->read_range(start, object_length - kTrailerBytes);
  const std::string_view bytes = bytes_view(footer_bytes);
  if (bytes.size() != length) {
    invariant(fmt::format("vector v5 {} length {} != expected {}", "footer", bytes.size(), length));
  }
  // Checked before decoding, so plain damage is reported as a checksum mismatch rather than as a
  // decoding error.
  if (core::crc32(bytes) != crc) invariant("vector v5 footer checksum mismatch");
  Footer footer;
  try {
    footer = decode_footer(bytes);
  } catch (const core::BinaryDecodeError& e) {
    throw decode_failed_error("footer", e.what());
  }
  const uint8_t metric = parse_metric(footer.metric);
  validate_footer(footer, start);
  VectorV5LeafTable leaves = leaf_table(footer);
  VectorV5PageWorkspace workspace = page_workspace(footer);
  // The footer is moved out first, so whatever is derived from it has to be computed before this
  // statement.
  return VectorV5Segment{std::move(footer),
                         std::move(source),
                         object_length,
                         start,
                         metric,
                         DecodedPageCache::next_object_id(),
                         std::move(leaves),
                         std::move(workspace)};
}

}  // namespace zelkra::storage::vector_v5
