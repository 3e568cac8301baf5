// Csr: the compressed sparse row adjacency of one edge type in one direction, as the edge tables
// of one manifest version hold it: topology only (partners, per-edge LSNs and tombstone flags),
// no properties and never memtable data. Immutable once built and shared by reference between
// the process-wide AdjacencyCache and the lookups that use it, which read it without a lock.
//
//   node_ids    every key node with at least one entry, strictly ascending (bytewise)
//   offsets     node_ids.size() + 1 entries, offsets[0] = 0, never decreasing; the entries of
//               node i are the positions offsets[i] .. offsets[i + 1] of the arrays below
//   partners    the partner of each entry, ascending within a node
//   lsns        the LSN of the newest version of each entry
//   tombstones  1 when that newest version is a deletion, else 0
//
// Offsets are 32-bit, so one Csr holds at most kCsrMaxEntries entries; a larger adjacency is
// never built (the reads then go to the edge tables).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/record/edge_record.h"

namespace zelkra::storage {

inline constexpr uint64_t kCsrMaxEntries = UINT32_MAX;

// One key node's entries inside a Csr: three parallel views of equal length.
struct CsrPartnerView {
  std::span<const core::NodeId> partners;
  std::span<const uint64_t> lsns;
  std::span<const uint8_t> tombstones;
};

// One (key node, partner) entry as a build collects it.
struct CsrEntry {
  core::NodeId key;
  core::NodeId partner;
  uint64_t lsn = 0;
  bool tombstone = false;
};

class Csr {
 public:
  // Lays out `entries` (CsrEntry, or any type with its four fields, such as a decoded edge
  // table's edges), which are strictly ascending by (key, partner) and number at most
  // kCsrMaxEntries; every array is reserved at its exact length.
  template <class Entry>
  static Csr from_sorted_entries(std::string edge_type, uint64_t manifest_version,
                                 EdgeDirection direction, std::span<const Entry> entries);
  static Csr from_sorted_entries(std::string edge_type, uint64_t manifest_version,
                                 EdgeDirection direction, std::span<const CsrEntry> entries) {
    return from_sorted_entries<CsrEntry>(std::move(edge_type), manifest_version, direction,
                                         entries);
  }

  // The node's entries, or none when the adjacency has no such node. Search by halving, no
  // allocation.
  std::optional<CsrPartnerView> find_node(const core::NodeId& node) const;
  // The cache weight of this adjacency under a key whose edge type and namespace root have the
  // given lengths: the arrays' capacities in bytes, the name's capacity, the fixed overheads of
  // the value (280) and of the map entry (192), and the key's texts; saturating at 2^64 - 1.
  uint64_t estimated_bytes(uint64_t edge_type_len, uint64_t root_len) const;

  const std::string& edge_type() const { return edge_type_; }
  uint64_t manifest_version() const { return manifest_version_; }
  EdgeDirection direction() const { return direction_; }
  const std::vector<core::NodeId>& node_ids() const { return node_ids_; }
  const std::vector<uint32_t>& offsets() const { return offsets_; }
  const std::vector<core::NodeId>& partners() const { return partners_; }
  const std::vector<uint64_t>& lsns() const { return lsns_; }
  const std::vector<uint8_t>& tombstones() const { return tombstones_; }

 private:
  std::string edge_type_;
  uint64_t manifest_version_ = 0;
  EdgeDirection direction_ = EdgeDirection::Outgoing;
  std::vector<core::NodeId> node_ids_;
  std::vector<uint32_t> offsets_{0};
  std::vector<core::NodeId> partners_;
  std::vector<uint64_t> lsns_;
  std::vector<uint8_t> tombstones_;

  // Reserves every array at its exact length; throws StorageError::Invariant beyond
  // kCsrMaxEntries.
  void reserve_exactly(size_t nodes, size_t entries);
};

template <class Entry>
Csr Csr::from_sorted_entries(std::string edge_type, uint64_t manifest_version,
                             EdgeDirection direction, std::span<const Entry> entries) {
  Csr csr;
  csr.edge_type_ = std::move(edge_type);
  csr.edge_type_.shrink_to_fit();
  csr.manifest_version_ = manifest_version;
  csr.direction_ = direction;
  size_t nodes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || entries[i].key != entries[i - 1].key) ++nodes;
  }
  csr.reserve_exactly(nodes, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i == 0) {
      csr.node_ids_.push_back(e.key);
    } else if (e.key != entries[i - 1].key) {
      csr.offsets_.push_back(static_cast<uint32_t>(i));
      csr.node_ids_.push_back(e.key);
    }
    csr.partners_.push_back(e.partner);
    csr.lsns_.push_back(e.lsn);
    csr.tombstones_.push_back(e.tombstone ? 1 : 0);
  }
  if (!entries.empty()) csr.offsets_.push_back(static_cast<uint32_t>(entries.size()));
  return csr;
}

}  // namespace zelkra::storage
