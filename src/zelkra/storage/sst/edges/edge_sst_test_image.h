// Test helper: hand-built edge table images. A table is built from edge rows as a list of
// sections and tail fields that a test may damage before `assemble` lays them out, computes
// every checksum, the identity binding and the page checksum directory, and appends the footer;
// so a damaged section still passes the integrity checks and reaches the check it aims at.
// Only tests and the fuzz driver include this header.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/sst/edges/edge_fence_index.h"
#include "zelkra/storage/sst/edges/edge_page_checksums.h"
#include "zelkra/storage/sst/edges/edge_sst_binding.h"
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/edge_sst_format.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges::testing {

struct TestEdge {
  NodeId key;
  NodeId partner;
  uint64_t lsn = 0;
  bool tombstone = false;
};

struct TestSection {
  uint16_t kind = 0;
  std::string body;
  std::string name;
  uint8_t codec = 0;
};

struct TestImageOptions {
  uint64_t split_degree_limit = kDefaultSplitDegreeLimit;
  uint32_t fence_stride = 0;  // 0: no fence index
  uint8_t offsets_bits = 0;   // 0: the smallest width that holds the partners section
  std::vector<std::pair<std::string, std::string>> property_streams;  // name, body
  std::vector<NodeId> bare_keys;  // keys written with a block of no partners, none an edge's key
};

struct EdgeSstTestImage {
  EdgeSstHeader header;
  EdgeSstFooter footer;  // tail fields; the table is built by assemble
  std::vector<TestSection> sections;
  bool with_binding = true;
  std::array<uint8_t, 16> uuid{0x01, 0x8f, 0x00, 0x00, 0x00, 0x00, 0x70, 0x00,
                               0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2a};
  bool with_page_directory = true;
  uint32_t page_size = 4096;
  uint64_t gap = 0;  // bytes left between consecutive bodies
  // Edits the finished section table just before the footer is encoded.
  std::function<void(std::vector<EdgeSectionEntry>&)> edit_table;

  TestSection* find(uint16_t kind) {
    for (TestSection& section : sections) {
      if (section.kind == kind) return &section;
    }
    return nullptr;
  }
  void remove(uint16_t kind) {
    std::erase_if(sections, [kind](const TestSection& s) { return s.kind == kind; });
  }

  std::string assemble() const {
    std::string out;
    header.encode(out);
    std::vector<EdgeSectionEntry> table;
    auto place = [&](uint16_t kind, const std::string& body, const std::string& name,
                     uint8_t codec) {
      out.append(gap, '\0');
      table.push_back({kind, out.size(), body.size(), codec, core::xxh3_64(body), name});
      out.append(body);
    };
    for (const TestSection& section : sections) {
      place(section.kind, section.body, section.name, section.codec);
    }
    if (with_binding) {
      EdgeSstBinding binding = EdgeSstBinding::compute(std::string_view(out).substr(0, 64), table);
      binding.uuid = uuid;
      std::string body;
      binding.encode(body);
      place(section_kind::kIdentityBinding, body, "", 0);
    }
    if (with_page_directory) {
      std::string body;
      PageChecksumDirectory::compute(out, table, page_size).encode(body);
      place(section_kind::kPageChecksums, body, "", 0);
    }
    EdgeSstFooter tail = footer;
    tail.sections = std::move(table);
    if (edit_table) edit_table(tail.sections);
    tail.encode(out);
    return out;
  }
};

inline uint8_t smallest_offsets_bits(uint64_t partners_length) {
  if (partners_length <= 0xFFFFFFull) return 24;
  if (partners_length <= 0xFFFFFFFFull) return 32;
  if (partners_length <= 0xFFFFFFFFFFull) return 40;
  return 48;
}

// A table of `edges`, which must be sorted by key, then partner, without repeats.
inline EdgeSstTestImage build_edge_sst(const std::vector<TestEdge>& edges,
                                       const TestImageOptions& options = {}) {
  EdgeSstTestImage image;
  std::vector<NodeId> keys;
  std::vector<std::vector<NodeId>> blocks;
  bool any_tombstone = false;
  for (const TestEdge& edge : edges) {
    if (keys.empty() || keys.back() != edge.key) {
      keys.push_back(edge.key);
      blocks.emplace_back();
    }
    blocks.back().push_back(edge.partner);
    any_tombstone = any_tombstone || edge.tombstone;
  }
  for (const NodeId& bare : options.bare_keys) {
    const auto at = std::lower_bound(keys.begin(), keys.end(), bare) - keys.begin();
    keys.insert(keys.begin() + at, bare);
    blocks.insert(blocks.begin() + at, std::vector<NodeId>());
  }
  std::string key_ids, partners, lsns, tombstones, ordinals;
  std::vector<uint64_t> block_offsets;
  uint64_t ordinal = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    key_ids.append(reinterpret_cast<const char*>(keys[i].bytes.data()), 16);
    block_offsets.push_back(partners.size());
    append_le(ordinals, ordinal, 8);
    encode_partner_block(blocks[i], options.split_degree_limit, partners);
    ordinal += blocks[i].size();
  }
  append_le(ordinals, ordinal, 8);
  block_offsets.push_back(partners.size());
  const uint8_t bits =
      options.offsets_bits != 0 ? options.offsets_bits : smallest_offsets_bits(partners.size());
  std::string offsets;
  for (const uint64_t at : block_offsets) append_le(offsets, at, bits / 8);
  tombstones.assign((edges.size() + 7) / 8, '\0');
  for (size_t r = 0; r < edges.size(); ++r) {
    append_le(lsns, edges[r].lsn, 8);
    if (edges[r].tombstone)
      tombstones[r / 8] = static_cast<char>(tombstones[r / 8] | (1 << (r % 8)));
  }

  uint32_t flags = any_tombstone ? kFlagHasTombstones : 0;
  if (!options.property_streams.empty()) flags |= kFlagHasProperties;
  image.header = EdgeSstHeader::make("KNOWS", "Person", "_", flags);
  image.sections.push_back({section_kind::kKeyIds, key_ids});
  image.sections.push_back({section_kind::kOffsets, offsets});
  image.sections.push_back({section_kind::kPartners, partners});
  image.sections.push_back({section_kind::kPerEdgeLsn, lsns});
  if (any_tombstone) image.sections.push_back({section_kind::kTombstones, tombstones});
  if (options.fence_stride != 0) {
    FenceIndex fence;
    fence.stride = options.fence_stride;
    for (uint64_t i = 0; i < keys.size(); i += options.fence_stride) {
      fence.entries.push_back({keys[i], i});
    }
    std::string body;
    fence.encode(body);
    image.sections.push_back({section_kind::kFenceIndex, body});
  }
  image.sections.push_back({section_kind::kEdgeOrdinal, ordinals});
  for (const auto& [name, body] : options.property_streams) {
    image.sections.push_back({section_kind::kPropertyStream, body, name});
  }

  EdgeSstFooter& footer = image.footer;
  footer.key_count = keys.size();
  footer.edge_count = edges.size();
  footer.offsets_bits = bits;
  if (!keys.empty()) {
    footer.min_key = keys.front();
    footer.max_key = keys.back();
  }
  if (!edges.empty()) {
    footer.min_lsn = footer.max_lsn = edges.front().lsn;
    for (const TestEdge& edge : edges) {
      footer.min_lsn = std::min(footer.min_lsn, edge.lsn);
      footer.max_lsn = std::max(footer.max_lsn, edge.lsn);
    }
  }
  footer.schema_version_min = footer.schema_version_max = 3;
  return image;
}

// An id whose 16 bytes are `high` then `low`, both big-endian, so ids order as (high, low).
inline NodeId test_id(uint64_t high, uint64_t low) {
  NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

}  // namespace zelkra::storage::sst::edges::testing
