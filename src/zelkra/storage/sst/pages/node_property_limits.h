// NodePropertyLimits: the sizes and counts that bound node property pages on both sides, the
// writer and the readers. Read from eleven ZELKRA_NODE_PROPERTY_ variables, each with a default,
// whenever a record is needed (nothing caches it), then validated as a whole. Every failure is
// StorageError::Precondition; a set variable that does not parse never falls back to its default.
#pragma once

#include <cstdint>

#include "zelkra/core/runtime/env_lookup.h"

namespace zelkra::storage::sst::pages {

// Bytes of a decoded page head (16) plus one row head (32): a page must hold one maximal value.
inline constexpr uint64_t kPageAndRowHeadBytes = 48;

struct NodePropertyLimits {
  uint64_t sort_memory_bytes = 8ull << 20;
  uint64_t page_target_bytes = 1ull << 20;
  uint64_t max_value_bytes = 64ull << 20;
  uint64_t max_page_bytes = 65ull << 20;
  uint64_t max_catalog_bytes = 16ull << 20;
  uint32_t max_properties = 65536;
  uint16_t max_value_depth = 32;
  uint64_t max_value_elements = 1000000;
  uint64_t max_name_bytes = 1024;
  uint64_t max_index_query_bytes = 16ull << 20;
  uint64_t max_query_rows = 1000000;
  bool compress_pages = true;  // no variable: always on for records read from the environment

  // Reads the variables in field order (the first failure is returned), then validates.
  static NodePropertyLimits from_env(const core::EnvLookup& env = core::process_env());
  // Throws StorageError::Precondition naming the first violated bound.
  void validate() const;

  static uint64_t parse_env_u64(const core::EnvLookup& env, const char* name, uint64_t fallback);
  static uint32_t parse_max_properties(const core::EnvLookup& env);
  static uint16_t parse_max_value_depth(const core::EnvLookup& env);
  static uint64_t parse_max_value_elements(const core::EnvLookup& env);
};

}  // namespace zelkra::storage::sst::pages
