// The fence index section (kind 6) of an edge table: every stride-th key with its ordinal, so
// that a lookup reads one window of key ids instead of the whole key_ids section.
//
//   u32 stride | u32 entry_count | entry_count x (16 key id | u64 offset)
//
// Entry i holds key i x stride; `offset` is its record's byte offset in key_ids (ordinal x 16),
// so the ordinal is offset >> 4. The section is exactly 8 + 24 x entry_count bytes. Parsing
// checks only the size: order, stride and ordinals are validated against the footer by the
// paged reader. Stored bytes: never change their meaning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage::sst::edges {

struct FenceEntry {
  core::NodeId key;
  uint64_t ordinal = 0;

  friend bool operator==(const FenceEntry&, const FenceEntry&) = default;
};

// A window [start, end) of key ordinals.
struct KeyWindow {
  uint64_t start = 0;
  uint64_t end = 0;

  friend bool operator==(const KeyWindow&, const KeyWindow&) = default;
};

struct FenceIndex {
  uint32_t stride = 0;
  std::vector<FenceEntry> entries;

  static FenceIndex parse(std::string_view bytes);
  void encode(std::string& out) const;
  // The window of ordinals in which `key` must lie if the table holds it.
  static KeyWindow search(const std::vector<FenceEntry>& entries, const core::NodeId& key,
                          uint64_t key_count);
};

}  // namespace zelkra::storage::sst::edges
