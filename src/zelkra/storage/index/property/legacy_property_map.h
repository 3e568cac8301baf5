// The legacy property map of a unique or equality side-car ("bincode_v0", the format and its
// encoder in legacy_property_sidecar.h): the same content as the paged index, in one flat
// object that older readers load whole. Written beside the paged index unless
// ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES is 0.
//
// The map is written straight to an unnamed spool file; every write is first held to the
// configured byte limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/property/legacy_property_sidecar.h"
#include "zelkra/storage/index/spool_temp_file.h"

namespace zelkra::storage {

// The byte limit of every legacy map: unset gives no limit (2^64 - 1); 0 turns legacy maps off
// (none). Throws StorageError::Precondition "ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES is not valid
// UTF-8" or "invalid ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES={text}: {reason}".
std::optional<uint64_t> legacy_property_index_max_bytes(
    const core::EnvLookup& env = core::process_env());

class LegacyPropertyMapSpool {
 public:
  // Throws StorageError: Io, or Precondition "legacy property sidecar requires 8 bytes, above
  // ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES={limit}" for a limit below the header.
  static LegacyPropertyMapSpool create(uint64_t limit,
                                       const core::EnvLookup& env = core::process_env());

  // u64 key length, then the key.
  void push_key(std::string_view key);
  // A unique entry: the key, then the NodeId.
  void push_entry(std::string_view key, const core::NodeId& id);
  // An equality entry whose posting (`length` bytes of NodeIds) is held in memory.
  void push_posting(std::string_view key, std::string_view posting);
  // An equality entry whose posting is the whole of `scratch` (rewound and copied).
  void push_posting_file(std::string_view key, SpoolTempFile& scratch, uint64_t length);

  // Writes the entry count over the placeholder; returns the rewound file and its length.
  // Throws Invariant "legacy property map spool length changed" when the file disagrees.
  struct Finished {
    SpoolTempFile file;
    uint64_t length = 0;
  };
  Finished finish() &&;

  uint64_t entries() const noexcept { return entries_; }

 private:
  LegacyPropertyMapSpool(SpoolTempFile file, uint64_t limit)
      : file_(std::move(file)), limit_(limit) {}
  // Holds a write of `n` bytes to the limit (Precondition) and to u64 (Invariant).
  void reserve(uint64_t n);
  void write(std::string_view bytes);
  void write_posting_head(std::string_view key, uint64_t length);
  // The encoder's sink: each part goes through write().
  auto to_file() {
    return [this](std::string_view bytes) { write(bytes); };
  }
  void count_entry();

  SpoolTempFile file_;
  uint64_t limit_;
  uint64_t bytes_ = 0;
  uint64_t entries_ = 0;
};

}  // namespace zelkra::storage
