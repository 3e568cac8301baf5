// LabelIndexReader: the reads of a label membership index (label_index_format.h) through a
// RangeSource. open checks header and footer against each other, the manifest's per-label
// counts and size, and the table's id, with one batched read of 136 bytes. next_batch walks
// the postings of one label from a cursor, 512 ids at a time; postings walks all of them in one
// descent, the leaves after the first read in runs of pages; membership answers which of a
// list of ids carry a label, descending the tree once per chunk of 512 ids with one batched
// read per level. Every page is checked against its binding CRC before it is decoded; every
// format fault is StorageError::Invariant; the query limits, when given, are checked before
// each page request (scan) or level (membership).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/index/label/label_index_format.h"
#include "zelkra/storage/index/paged_index_reader.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::storage {

inline constexpr size_t kLabelScanBatchIds = 512;
// The most leaf pages that postings reads with one request.
inline constexpr uint32_t kPostingLeavesPerRead = 64;

struct OpenedLabelIndex {
  LabelIndexLayout layout;
  LabelIndexReadCounters counters;  // starts with the header and footer: 136 bytes, no page
};

// Up to 512 ids of one label in NodeId order; a cursor (the last id) when more follow.
struct LabelScanBatch {
  std::vector<core::NodeId> ids;
  std::optional<core::NodeId> cursor;
};

struct LabelMembership {
  std::vector<bool> present;  // one flag per input id, in input order
  LabelIndexReadCounters counters;
};

struct LabelIndexReader {
  static OpenedLabelIndex open(RangeSource& source, const PerLabelCounts& per_label_counts,
                               uint64_t object_size, const core::Uuid& binding);

  // The postings of `label` after `cursor` (from the first when none).
  static LabelScanBatch next_batch(RangeSource& source, const LabelIndexLayout& layout,
                                   uint32_t label, const std::optional<core::NodeId>& cursor,
                                   LabelIndexReadCounters& counters,
                                   const QueryLimits* limits = nullptr);

  // Every posting of `label` in key order, as next_batch from no cursor and then from each
  // batch's cursor gives them, with the same checks of every page and entry: one descent, then
  // the leaves that follow read past the range cache in runs of up to kPostingLeavesPerRead
  // pages (one request each, sized by the `expected` postings still to come) instead of one
  // cached page read per leaf and one descent per 512 ids. The query limits are checked before
  // each request.
  static std::vector<core::NodeId> postings(RangeSource& source, const LabelIndexLayout& layout,
                                            uint32_t label, uint64_t expected,
                                            LabelIndexReadCounters& counters,
                                            const QueryLimits* limits = nullptr);

  // Duplicate ids each get their own flag. With `cache`, the pages are taken from it where
  // kept and the others read as exact 4 KiB ranges (not the range cache's larger pages around
  // them), verified and kept there.
  static LabelMembership membership(RangeSource& source, uint64_t object_size,
                                    const PerLabelCounts& per_label_counts,
                                    const core::Uuid& binding, uint32_t label,
                                    std::span<const core::NodeId> ids,
                                    const QueryLimits* limits = nullptr,
                                    const PagedIndexPageCache* cache = nullptr);
};

}  // namespace zelkra::storage
