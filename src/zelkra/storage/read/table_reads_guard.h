// The guard at the place where a read's table road plugs in. This build reads the memtable
// only: a read whose answer would need `table_count` tables fails with StorageError::Invariant
// rather than return a partial answer; with no such table the memtable answer is complete.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelkra::storage {

void require_no_table_reads(std::string_view read, size_t table_count);

}  // namespace zelkra::storage
