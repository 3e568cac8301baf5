// Brings one table object of a compaction's inputs to the local machine: one GET of the whole
// object, every check that it is the object its descriptor names, then an anonymous spool file
// (ZELKRA_SPOOL_DIR when set and not empty, else the system temporary directory) forced to disk
// and mapped read-only. The merges read the mapping in place. Dropping the last reference to
// the bytes unmaps it, and the operating system removes the file: nothing is left to clean up,
// on success or failure.
#pragma once

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/cache/byte_buffer.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::compaction {

// Throws StorageError: the store's error for the GET; Invariant "compaction GET returned an
// inverted range", "full compaction GET unexpectedly returned a partial range", "compaction SST
// spool length disagrees with object metadata"; Corrupted at the descriptor's path "SST object
// size {} disagrees with manifest size {}" and "SST body is empty" (both before any file is
// made); Io for the spool file.
Bytes fetch_compaction_input(const StoreHandle& store, const catalog::SstDescriptor& descriptor,
                             const core::EnvLookup& env = core::process_env());

}  // namespace zelkra::storage::compaction
