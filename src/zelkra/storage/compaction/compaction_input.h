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

// The whole file behind `fd` mapped read-only (the mapping keeps the file once `fd` closes):
// Invariant "compaction SST spool length disagrees with object metadata" unless it holds
// `expected_length` bytes; Io for what the system refuses.
Bytes map_input_file(int fd, uint64_t expected_length);

// Drops the resident pages of a fetched input's mapping: they are read again from the spool
// file when next touched, so the resident memory of a merge does not grow with the inputs it
// has read through. Does nothing for bytes that are not such a mapping.
void release_input_pages(const Bytes& bytes);

}  // namespace zelkra::storage::compaction
