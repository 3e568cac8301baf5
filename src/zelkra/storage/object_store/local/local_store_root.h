// The root of a local-file store, shared by the store, its multipart uploads and its unnamed
// bodies: the directory every file-system operation starts from, the store's own directories
// below ".zelkra", and the per-store state of durable directories and the advisory spare.
#pragma once

#include <filesystem>
#include <string>

#include "zelkra/storage/object_store/local/local_advisory_spare.h"
#include "zelkra/storage/object_store/local/local_file_ops.h"
#include "zelkra/storage/object_store/local/read_descriptor_cache.h"
#include "zelkra/storage/object_store/object_path.h"

namespace zelkra::storage::local {

struct StoreRoot {
  std::filesystem::path written;    // as the opener gave it; shown, never used for I/O
  std::filesystem::path canonical;  // every file-system operation starts here
  local::DurableDirectories directories;
  local::AdvisorySpare advisory_spare;          // replaces objects put without durability
  local::ReadDescriptorCache read_descriptors;  // files kept open for GETs

  std::filesystem::path internal_dir() const { return canonical / ".zelkra"; }
  std::filesystem::path lock_path() const { return internal_dir() / "cas.lock"; }
  std::filesystem::path tmp_dir() const { return internal_dir() / "tmp"; }
  std::filesystem::path uploads_dir() const { return internal_dir() / "uploads"; }

  // The file of `key`: the canonical root joined with the key's parts. Refuses the empty key
  // and any part that could leave the root ("", ".", "..", a NUL byte); with `for_write` also
  // keys inside ".zelkra", which holds the lock file and the store's temporary files.
  std::filesystem::path file_of(const ObjectPath& key, bool for_write) const;
  // The same path as text, built in one allocation: reads use it on every GET, where a
  // std::filesystem::path (split into its components) costs more than the read's bookkeeping.
  std::string file_text_of(const ObjectPath& key, bool for_write) const;
};

}  // namespace zelkra::storage::local
