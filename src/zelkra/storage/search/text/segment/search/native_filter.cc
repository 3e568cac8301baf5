#include "zelkra/storage/search/text/segment/search/native_filter.h"

#include <arrow/buffer.h>

#include <algorithm>
#include <bit>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/block_verification.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/search/query_support.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;
using search::OrdinalFilter;

namespace {

constexpr size_t kFilterChunkBlocks = 64;

uint64_t bitmap_bytes(uint64_t documents) { return (documents + 63) / 64 * 8; }

void set_bit(std::string& bitmap, uint64_t ordinal, uint64_t documents) {
  if (ordinal >= documents) {
    throw StorageError::invariant("text v4 query filter ordinal leaves document table");
  }
  if (ordinal / 8 >= bitmap.size()) {
    throw StorageError::invariant("text v4 query filter ordinal leaves bitmap");
  }
  bitmap[ordinal / 8] = static_cast<char>(bitmap[ordinal / 8] | (1 << (ordinal % 8)));
}

bool bit_set(const std::string& bitmap, uint64_t ordinal) {
  return ordinal / 8 < bitmap.size() && (bitmap[ordinal / 8] >> (ordinal % 8) & 1) != 0;
}

// A property's union while it is built: a list (unsorted until finished) or a bitmap.
struct Accumulator {
  bool dense = false;
  std::vector<uint64_t> ordinals;
  std::string bitmap;

  uint64_t bytes() const { return dense ? bitmap.size() : sat_mul(8, ordinals.size()); }
};

void merge_posting(Accumulator& acc, FilterPosting posting, uint64_t documents) {
  if (auto* sparse = std::get_if<SparseFilterPosting>(&posting)) {
    if (acc.dense) {
      for (const uint64_t o : sparse->ordinals) set_bit(acc.bitmap, o, documents);
    } else if (sat_add(acc.ordinals.size(), sparse->ordinals.size()) < (documents + 63) / 64) {
      acc.ordinals.insert(acc.ordinals.end(), sparse->ordinals.begin(), sparse->ordinals.end());
    } else {
      acc.bitmap.assign(bitmap_bytes(documents), '\0');
      for (const uint64_t o : acc.ordinals) set_bit(acc.bitmap, o, documents);
      for (const uint64_t o : sparse->ordinals) set_bit(acc.bitmap, o, documents);
      acc.ordinals = {};
      acc.dense = true;
    }
    return;
  }
  std::string& bitmap = std::get<DenseFilterPosting>(posting).bitmap;
  if (acc.dense) {
    if (bitmap.size() != acc.bitmap.size()) {
      throw StorageError::invariant("text v4 dense query filter lengths diverged");
    }
    for (size_t i = 0; i < bitmap.size(); ++i)
      acc.bitmap[i] = static_cast<char>(acc.bitmap[i] | bitmap[i]);
  } else {
    for (const uint64_t o : acc.ordinals) set_bit(bitmap, o, documents);
    acc.bitmap = std::move(bitmap);
    acc.ordinals = {};
    acc.dense = true;
  }
}

OrdinalFilter finish(Accumulator acc, uint64_t documents) {
  if (acc.dense) return OrdinalFilter::dense(std::move(acc.bitmap));
  std::sort(acc.ordinals.begin(), acc.ordinals.end());
  acc.ordinals.erase(std::unique(acc.ordinals.begin(), acc.ordinals.end()), acc.ordinals.end());
  const uint64_t dense_size = bitmap_bytes(documents);
  if (sat_mul(8, acc.ordinals.size()) < dense_size) {
    return OrdinalFilter::sparse(std::move(acc.ordinals));
  }
  std::string bitmap(dense_size, '\0');
  for (const uint64_t o : acc.ordinals) set_bit(bitmap, o, documents);
  return OrdinalFilter::dense(std::move(bitmap));
}

OrdinalFilter intersect(OrdinalFilter running, OrdinalFilter property, uint64_t documents) {
  auto* rs = std::get_if<OrdinalFilter::Sparse>(&running.form);
  auto* ps = std::get_if<OrdinalFilter::Sparse>(&property.form);
  if (rs && ps) {
    std::vector<uint64_t> out;
    std::set_intersection(rs->ordinals.begin(), rs->ordinals.end(), ps->ordinals.begin(),
                          ps->ordinals.end(), std::back_inserter(out));
    return OrdinalFilter::sparse(std::move(out));
  }
  if (rs || ps) {
    const auto& list = rs ? rs->ordinals : ps->ordinals;
    const auto& bitmap = std::get<OrdinalFilter::Dense>(rs ? property.form : running.form).bitmap;
    std::vector<uint64_t> out;
    for (const uint64_t o : list) {
      if (bit_set(bitmap, o)) out.push_back(o);
    }
    return OrdinalFilter::sparse(std::move(out));
  }
  std::string& a = std::get<OrdinalFilter::Dense>(running.form).bitmap;
  const std::string& b = std::get<OrdinalFilter::Dense>(property.form).bitmap;
  if (a.size() != b.size()) {
    throw StorageError::invariant("text v4 dense query filter lengths diverged");
  }
  uint64_t count = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<char>(a[i] & b[i]);
    count += static_cast<uint64_t>(std::popcount(static_cast<unsigned char>(a[i])));
  }
  if (sat_mul(8, count) >= a.size()) return running;
  std::vector<uint64_t> out;
  out.reserve(count);
  for (size_t i = 0; i < a.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      if ((a[i] >> bit & 1) == 0) continue;
      const uint64_t o = uint64_t{i} * 8 + static_cast<uint64_t>(bit);
      if (o >= documents) {
        throw StorageError::invariant("text v4 dense query filter has bits past row count");
      }
      out.push_back(o);
    }
  }
  return OrdinalFilter::sparse(std::move(out));
}

}  // namespace

NativeFilterEvaluation evaluate_native_filter(const TextV4Segment& segment,
                                              const NativeFilter& filter,
                                              const QueryLimits* limits) {
  NativeFilterEvaluation out;
  const uint64_t documents = segment.footer.document_table.count;
  const auto& directory = segment.footer.filters;
  for (const auto& [property, values] : filter) {
    const auto it = std::lower_bound(
        directory.begin(), directory.end(), property,
        [](const search::FilterPropertyRef& p, const std::string& n) { return p.property < n; });
    if (it == directory.end() || it->property != property) continue;
    validate_filter_directory(*it, documents);
    const std::vector<size_t> selected = select_filter_blocks(it->values, values);
    const uint64_t running_bytes = ordinal_filter_bytes(out.filter);
    const uint64_t selected_bytes = sat_mul(8, selected.size());
    Accumulator acc;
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
      uint64_t chunk_bytes = sat_add(sat_mul(16, ranges.size()), sat_mul(32, buffers.size()));
      for (const Bytes& b : buffers) chunk_bytes = sat_add(chunk_bytes, b ? b->size() : 0);
      for (size_t i = start; i < stop; ++i) {
        const search::FilterValueRef& value = it->values[selected[i]];
        const Bytes& buffer = buffers[i - start];
        const std::string_view stored =
            buffer ? std::string_view(reinterpret_cast<const char*>(buffer->data()),
                                      static_cast<size_t>(buffer->size()))
                   : std::string_view();
        std::string raw = verify_block(stored, value.block, "filter posting block");
        FilterPosting posting =
            decode_filter_posting(std::move(raw), value.cardinality, value.posting_kind, documents);
        const uint64_t posting_bytes =
            std::holds_alternative<DenseFilterPosting>(posting)
                ? std::get<DenseFilterPosting>(posting).bitmap.size()
                : sat_mul(8, std::get<SparseFilterPosting>(posting).ordinals.size());
        out.peak_modeled_bytes =
            std::max(out.peak_modeled_bytes, sat_add(sat_add(sat_add(running_bytes, selected_bytes),
                                                             sat_add(acc.bytes(), chunk_bytes)),
                                                     posting_bytes));
        merge_posting(acc, std::move(posting), documents);
        out.peak_modeled_bytes = std::max(
            out.peak_modeled_bytes,
            sat_add(sat_add(running_bytes, selected_bytes), sat_add(acc.bytes(), chunk_bytes)));
      }
    }
    OrdinalFilter set = finish(std::move(acc), documents);
    out.peak_modeled_bytes =
        std::max(out.peak_modeled_bytes,
                 sat_add(sat_add(running_bytes, selected_bytes), ordinal_filter_bytes(set)));
    out.filter =
        out.filter ? intersect(std::move(*out.filter), std::move(set), documents) : std::move(set);
    ++out.applied_properties;
  }
  return out;
}

}  // namespace zelkra::storage::text_v4
