// Paged unique side-cars: the one NodeId held under each probed key of a paged Unique index.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/index/paged_index_reader.h"

namespace zelkra::storage {

struct UniquePostings {
  std::map<std::string, core::NodeId> ids;  // found keys only, ascending
  uint64_t entry_count = 0;                 // the header's
  PagedIndexReadStats stats;
};

class UniqueIndexReader {
 public:
  // Looks `keys` up at base 0 of the Unique index `object`. Throws StorageError: the paged
  // reader's errors, and Invariant "unique paged-index value is not 16 bytes" or "unique index
  // key utf8: {}" at the first bad entry (key order). Decoded pages are kept in `cache` when
  // given.
  static UniquePostings lookup(RangeSource& source, std::string object,
                               std::span<const std::string> keys,
                               const PagedIndexPageCache* cache = nullptr);
};

}  // namespace zelkra::storage
