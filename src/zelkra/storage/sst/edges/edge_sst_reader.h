// EdgeSstReader: an edge table whose whole image is in memory. Open validates the object
// completely (header, footer, the section rules of its format minor, the checksum of every
// section but the property streams, the page checksum directory, the identity binding, the
// fence index and the topology); a reader exists only in that validated state, is immutable,
// and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/sst/edges/edge_fence_index.h"
#include "zelkra/storage/sst/edges/edge_property_pages.h"
#include "zelkra/storage/sst/edges/edge_sst_format.h"

namespace zelkra::storage::sst::edges {

// One decoded edge row.
struct EdgeSstEdge {
  NodeId key;      // source in a forward table, target in an inverse one
  NodeId partner;  // the node at the other end
  uint64_t lsn = 0;
  bool tombstone = false;

  friend bool operator==(const EdgeSstEdge&, const EdgeSstEdge&) = default;
};

// The edge rows of one key; row j is edge ordinal first_ordinal + j.
struct KeyEdgeRows {
  std::vector<NodeId> partners;
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;  // 0 or 1 per row
  uint64_t first_ordinal = 0;

  friend bool operator==(const KeyEdgeRows&, const KeyEdgeRows&) = default;
};

// The body of `entry` inside the body window [64, image length - 20), unchecked.
std::string_view raw_section_bytes(std::string_view image, const EdgeSectionEntry& entry);
// The same, checked against the entry's XXH3-64.
std::string_view verified_section_bytes(std::string_view image, const EdgeSectionEntry& entry);

// A property stream kept as its checked pages, one cell per edge row, read as views into them
// without copying the row texts out. The views live as long as the column.
class PropertyColumnView {
 public:
  uint64_t row_count() const { return row_count_; }
  // Row `row` (< row_count), none when the row has no value.
  std::optional<std::string_view> cell(uint64_t row) const;

 private:
  friend class EdgeSstReader;
  std::vector<CheckedPropertyPage> pages_;
  std::vector<uint64_t> first_rows_;  // of each page, ascending
  std::vector<PropertyCell> rows_;    // the older whole-stream forms, copied out
  uint64_t row_count_ = 0;
};

// Every key's live partners (rows without a tombstone), in key order: the keys with at least one,
// ascending; the partners of keys[i] are partners[offsets[i] .. offsets[i + 1]), in row order.
struct KeyPartnerLists {
  std::vector<NodeId> keys;
  std::vector<uint64_t> offsets;  // keys.size() + 1, from 0
  std::vector<NodeId> partners;

  friend bool operator==(const KeyPartnerLists&, const KeyPartnerLists&) = default;
};

class EdgeSstReader {
 public:
  // Validates `image`; the first failing check is thrown as a StorageError.
  static EdgeSstReader open(std::string image);
  // The same over bytes held elsewhere (a mapped file): `owner` keeps `image` alive for as long
  // as the reader lives, and nothing is copied.
  static EdgeSstReader open_view(std::shared_ptr<const void> owner, std::string_view image);
  // The cumulative degrees: key_count + 1 values, value i the first edge ordinal of key i.
  static std::vector<uint64_t> check_topology(std::string_view image, const EdgeSstFooter& footer,
                                              uint8_t width_code);

  const EdgeSstHeader& header() const { return header_; }
  const EdgeSstFooter& footer() const { return footer_; }
  uint8_t offsets_width_code() const { return width_code_; }
  const std::optional<FenceIndex>& fence_index() const { return fence_; }
  const std::vector<uint64_t>& cumulative_degrees() const { return cumulative_; }
  std::string_view image() const { return image_; }

  // The first section of `kind` (and `name`, when not empty). Property streams are verified
  // on every access; other kinds were verified by open and are returned as stored.
  std::string_view section_bytes(uint16_t kind, std::string_view name = {}) const;
  std::string_view raw_section_bytes(const EdgeSectionEntry& entry) const;
  std::string_view verified_section_bytes(const EdgeSectionEntry& entry) const;

  // The key's ordinal, or none when the table does not hold it.
  std::optional<uint64_t> key_ordinal(const NodeId& key) const;
  // Every edge row in edge ordinal order (by key, then partner); all or an error.
  std::vector<EdgeSstEdge> decode_edges() const;
  // Per key in key order: its ordinal, id, rows' partners and rows' tombstone flags (0 or 1;
  // empty when the table holds no tombstones), as decode_edges decodes them without the LSNs.
  // The spans live until the visitor returns. All or an error.
  using KeyPartnersVisitor =
      std::function<void(uint64_t key_ordinal, const NodeId& key, std::span<const NodeId> partners,
                         std::span<const uint8_t> tombstones)>;
  void for_each_key_partners(const KeyPartnersVisitor& visit) const;
  // The live partners of every key, decoded block by block straight into lists reserved once at
  // their exact sizes. None when a key's partners do not ascend strictly (then a row need not be
  // its pair's only version). Otherwise all or an error, with for_each_key_partners's checks.
  std::optional<KeyPartnerLists> key_partner_lists() const;
  // The rows of one key, or none when the table does not hold it.
  std::optional<KeyEdgeRows> edge_rows_of_key(const NodeId& key) const;
  // The property stream `name`, one cell per edge row, or none when the table has no stream
  // of that name. The stream is verified whole, then every page against its own checksum.
  std::optional<std::vector<PropertyCell>> property_column(std::string_view name) const;
  // The same stream with the same checks, its rows left in their pages.
  std::optional<PropertyColumnView> property_column_view(std::string_view name) const;

 private:
  EdgeSstReader() = default;

  size_t row_width() const { return width_code_ + 3u; }
  // The section table entry of property stream `name`, or null.
  const EdgeSectionEntry* property_stream_entry(std::string_view name) const;
  // Appends key `i`'s partner block to `out` and returns its degree, `ordinal` rows of the
  // table's edge_count read before it: refused when the block would decode past edge_count.
  uint64_t append_key_partners(std::string_view offsets, std::string_view partners, uint64_t i,
                               uint64_t ordinal, uint64_t ceiling, std::vector<NodeId>& out) const;

  std::shared_ptr<const void> owner_;
  std::string_view image_;
  EdgeSstHeader header_;
  EdgeSstFooter footer_;
  uint8_t width_code_ = 0;
  std::optional<FenceIndex> fence_;
  std::vector<uint64_t> cumulative_;
};

}  // namespace zelkra::storage::sst::edges
