// The posting of one equality key while an equality or composite side-car is built: the
// ascending NodeIds (16 bytes each, no count, no header) of the nodes holding the key. A
// posting stays in memory up to kPostingMemoryBytes and moves to an unnamed spool file beyond,
// so a flush of many distinct keys opens no file per key while one key held by hundreds of
// millions of nodes still costs a fixed amount of memory. At most one posting is open at a time.
//
// A posting is the value of one paged-index entry, whose length field is 32 bits: it holds at
// most 2^32 - 16 bytes (268,435,455 nodes).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/external_pair_sorter.h"
#include "zelkra/storage/index/property/legacy_property_map.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"

namespace zelkra::storage {

inline constexpr uint64_t kPostingMemoryBytes = 64 * 1024;
inline constexpr uint64_t kPostingWireLimitBytes = uint64_t{1} << 32;

// The text of a posting that the paged format cannot hold.
inline constexpr std::string_view kPostingTooLarge =
    "one equality posting exceeds the 4 GiB PagedV2 wire limit";

class EqualityPosting {
 public:
  // `limit_bytes`: a posting reaching it cannot be stored (the format's 2^32; tests lower it).
  EqualityPosting(uint32_t ordinal, std::string key, uint64_t limit_bytes,
                  const core::EnvLookup& env);

  // Whether one more NodeId would reach the limit.
  bool full() const noexcept { return length_ + 16 >= limit_; }
  // Appends one NodeId. Throws StorageError::Precondition with kPostingTooLarge when full, Io
  // when the spool file fails.
  void push(const core::NodeId& id);

  uint32_t ordinal() const noexcept { return ordinal_; }
  const std::string& key() const noexcept { return key_; }
  uint64_t length() const noexcept { return length_; }
  bool spilled() const noexcept { return file_.has_value(); }

  // Writes the posting into the side-car's paged index and, when there is one, its legacy map
  // (the key, the node count, the NodeIds). The posting is spent.
  void finish_into(SpooledPagedIndexWriter& writer, LegacyPropertyMapSpool* legacy) &&;

 private:
  uint32_t ordinal_;
  std::string key_;
  uint64_t limit_;
  const core::EnvLookup* env_;
  std::string memory_;
  std::optional<SpoolTempFile> file_;
  uint64_t length_ = 0;
  uint32_t crc_ = 0;
};

// One posting index being built (one equality property or one composite definition).
struct PostingIndexState {
  explicit PostingIndexState(const core::EnvLookup& env) : writer(PagedIndexKind::Equality, env) {}
  SpooledPagedIndexWriter writer;
  std::optional<LegacyPropertyMapSpool> legacy;
  uint64_t distinct_values = 0;
  // Why this index cannot be written for the table (a posting over the limit); its later
  // records are passed over.
  std::optional<std::string> failure;
};

// Walks the merged (ordinal, key, NodeId) stream into one posting per (ordinal, key), finished
// into its index as soon as the next key begins. A posting that would reach `limit_bytes` fails
// its index alone (`failure`). Throws StorageError::Invariant `ordinal_error` for an ordinal
// beyond `states`, Invariant "equality distinct-value count exceeds u64", and the errors of the
// files, the stream and the writers.
void write_postings(SortedPairs& pairs, std::vector<PostingIndexState>& states,
                    const char* ordinal_error, uint64_t limit_bytes, const core::EnvLookup& env);

// The posting indexes of one plan: its sorted scratch records written (write_postings) into one
// state per planned index, those in `left_out` failed with their reason up front. With
// `legacy_maps`, each index also spools a legacy map when the environment asks for them.
std::vector<PostingIndexState> build_posting_indexes(ExternalPairSorter sorter, size_t count,
                                                     std::map<uint32_t, std::string>& left_out,
                                                     bool legacy_maps, const char* ordinal_error,
                                                     uint64_t limit_bytes,
                                                     const core::EnvLookup& env);

}  // namespace zelkra::storage
