// The leading entries of a paged Equality (or Unique) index in key order, read leaf by leaf from
// page 0 along the leaf chain until a budget of NodeIds is gathered: what an ordered scan over the
// index needs without descending the tree. Of each posting only the NodeIds that fit the
// budget are fetched, all of them in one batched range read after the walk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/index/paged_index_format.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::storage {

struct EqualityPrefix {
  std::map<std::string, std::vector<core::NodeId>> postings;  // key to its NodeIds as stored
  uint64_t entry_count = 0;                                   // the header's
  uint64_t pages_read = 0;
  uint64_t leaf_entries = 0;   // leaf entries met on the pages read
  uint64_t bytes_read = 0;     // header, pages and posting bytes
  uint64_t posting_bytes = 0;  // full lengths of the postings met (saturating)
  // Not the whole index: a posting was cut by the budget or entries were left unread.
  bool truncated = false;
};

namespace paged_index {

// Reads the Equality index at offset 0 of `source` up to `budget` NodeIds. `limits` (when
// given) are checked before the header and before each page. Throws StorageError::Invariant
// for format faults ("equality prefix found inline value", "unaligned equality prefix
// posting", "equality prefix external-value checksum mismatch", "equality prefix key utf8: {}",
// the header and page checks, a leaf chain that leaves the pages or loops), the limits'
// Cancelled / Timeout and the source's errors unchanged.
EqualityPrefix read_equality_prefix(RangeSource& source, uint64_t budget,
                                    const QueryLimits* limits = nullptr);
// The same walk over a paged Unique index, whose entries hold one inline NodeId each ("unique
// prefix value is not a NodeId" otherwise); every key maps to a list of that one id.
EqualityPrefix read_unique_prefix(RangeSource& source, uint64_t budget,
                                  const QueryLimits* limits = nullptr);
// The entries with keys in [lo, hi) of a paged Equality or Unique index (lo not empty),
// reached by one descent from the root, up to `budget` NodeIds; truncated when the budget ran
// out before `hi`. The same errors, and "paged-index descent does not reach the leaves within
// 64 levels" or a child at or beyond the page count for a damaged tree.
EqualityPrefix read_key_range(RangeSource& source, PagedIndexKind kind, std::string_view lo,
                              std::string_view hi, uint64_t budget,
                              const QueryLimits* limits = nullptr);

}  // namespace paged_index
}  // namespace zelkra::storage
