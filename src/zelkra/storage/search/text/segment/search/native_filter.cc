/*
 * Evaluates a property filter against one segment and yields the set of matching ordinals. For
 * each listed property, the posting blocks of the selected values are read in chunks, verified,
 * decoded and united into one set, which is then intersected with the result of the properties
 * before it. Alongside, a modeled byte count is sampled where the sets and buffers coexist, and
 * its maximum is returned with the result.
 */
#include "zelkra/storage/search/text/segment/search/native_filter.h"

#include <arrow/buffer.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/block_verification.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/search/query_support.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;
using search::OrdinalFilter;

namespace {

// Blocks read per request, and so the spacing of the limit checks: 150 selected blocks go as 64,
// 64 and 22.
constexpr size_t kFilterChunkBlocks = 64;

constexpr search::OrdinalFilterErrors kTextV4FilterErrors{
    "text v4 query filter ordinal leaves document table",
    "text v4 query filter ordinal leaves bitmap", "text v4 dense query filter lengths diverged",
    "text v4 dense query filter has bits past row count"};

}  // namespace

// A skipped property leaves the result as it was, so if all are skipped the filter stays unset and
// every document passes. A listed property with no selected value differs: its union is empty, and
// so is the intersection.
NativeFilterEvaluation evaluate_native_filter(const TextV4Segment& segment,
                                              const NativeFilter& filter,
                                              const QueryLimits* limits) {
  NativeFilterEvaluation out;
  const uint64_t documents = segment.footer.document_table.count;
  const auto& directory = segment.footer.filters;
  for (const auto& [property, values] : filter) {
    // The binary search needs the directory sorted by property. It finds the first name not below
    // the wanted one, hence the equality test that follows.
    const auto it = std::lower_bound(
        directory.begin(), directory.end(), property,
        [](const search::FilterPropertyRef& p, const std::string& n) { return p.property < n; });
    if (it == directory.end() || it->property != property) continue;
    validate_filter_directory(*it, documents);
    const std::vector<size_t> selected = select_filter_blocks(it->values, values);
    // Fixed for the whole property, because the running result changes only after its union is
    // complete.
    const uint64_t running_bytes = ordinal_filter_bytes(out.filter);
    const uint64_t selected_bytes = sat_mul(8, selected.size());
    // The property's union, built posting by posting.
    OrdinalFilter acc = OrdinalFilter::sparse({});
    for (size_t start = 0; start < selected.size(); start += kFilterChunkBlocks) {
      check_query_limits(limits);
      const size_t stop = std::min(selected.size(), start + kFilterChunkBlocks);
      std::vector<ByteRange> ranges;
      ranges.reserve(stop - start);
      for (size_t i = start; i < stop; ++i) {
        const BlockRef& block = it->values[selected[i]].block;
        ranges.push_back({block.offset, block_end(block)});
      }
      const std::vector<Bytes> buffers = segment.source->read_ranges(ranges);
      if (buffers.size() != ranges.size()) {
        throw StorageError::invariant("text v4 source returned wrong filter posting block count");
      }
      // Modeled as 16 bytes a range, 32 a buffer and the bytes returned: three buffers of 100
      // bytes give 48 + 96 + 300 = 444.
      uint64_t chunk_bytes = sat_add(sat_mul(16, ranges.size()), sat_mul(32, buffers.size()));
      for (const Bytes& b : buffers) chunk_bytes = sat_add(chunk_bytes, b ? b->size() : 0);
      for (size_t i = start; i < stop; ++i) {
        const search::FilterValueRef& value = it->values[selected[i]];
        // Buffers are numbered within the chunk, while i runs over all selected values.
        const Bytes& buffer = buffers[i - start];
        const std::string_view stored =
            buffer ? std::string_view(reinterpret_cast<const char*>(buffer->data()),
                                      static_cast<size_t>(buffer->size()))
                   : std::string_view();
        std::string raw = verify_block(stored, value.block, "filter posting block");
        OrdinalFilter posting =
            decode_filter_posting(std::move(raw), value.cardinality, value.posting_kind, documents);
        const uint64_t posting_bytes = posting.bytes();
        // Sampled before the union, while both the accumulated set and the new posting are held;
        // the second sample below covers the united set, which may be larger than either.
        out.peak_modeled_bytes =
            std::max(out.peak_modeled_bytes, sat_add(sat_add(sat_add(running_bytes, selected_bytes),
                                                             sat_add(acc.bytes(), chunk_bytes)),
                                                     posting_bytes));
        acc = OrdinalFilter::unite(std::move(acc), std::move(posting), documents,
                                   kTextV4FilterErrors);
        out.peak_modeled_bytes = std::max(
            out.peak_modeled_bytes,
            sat_add(sat_add(running_bytes, selected_bytes), sat_add(acc.bytes(), chunk_bytes)));
      }
    }
    // The union is in the smaller form already, but for the empty one over no documents (the
    // empty bitmap).
    OrdinalFilter set = std::move(acc);
    // Only a sparse union is passed on for a choice of form; a dense one is kept as it is.
    if (auto* list = std::get_if<OrdinalFilter::Sparse>(&set.form)) {
      set = OrdinalFilter::smaller_form(std::move(list->ordinals), documents, kTextV4FilterErrors);
    }
    out.peak_modeled_bytes =
        std::max(out.peak_modeled_bytes,
                 sat_add(sat_add(running_bytes, selected_bytes), ordinal_filter_bytes(set)));
    // The first property's set is taken over whole, as there is nothing to intersect yet. After
    // that {1, 4, 7} with {4, 7, 9} leaves {4, 7}.
    out.filter = out.filter ? OrdinalFilter::intersect(std::move(*out.filter), std::move(set),
                                                       documents, kTextV4FilterErrors)
                            : std::move(set);
    ++out.applied_properties;
  }
  return out;
}

}  // namespace zelkra::storage::text_v4
