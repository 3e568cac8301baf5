// AdjacencyReader: the topology reads of one snapshot, which take the compressed adjacency
// when the snapshot carries an adjacency cache: one node's edges without properties, its sorted
// partners (for the leapfrog join) and the edge fetch of one expansion step. The adjacency holds
// the edge tables of one manifest version; the memtable and the staged overlay are merged at
// every read, so one adjacency serves every snapshot of its version. Without an adjacency, or
// when it is too large to build, the edge tables answer (EdgeReader). It holds the snapshot's
// state by reference and keeps nothing of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/record/edge_record.h"

namespace zelkra::storage {

// How expand reads edges. Topology: the adjacency when the snapshot carries one (LSNs,
// properties of memtable versions only), else the tables' partners (no properties, LSN 0).
// WithProperties: the tables' edges with properties and LSNs. TopologyFromSsts: the tables'
// partners, never the adjacency.
enum class EdgeFetchMode : uint8_t { Topology = 0, WithProperties = 1, TopologyFromSsts = 2 };
enum class ExpandDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// Every node's live partners through one edge type in one direction, read in bulk: the nodes
// with at least one partner, ascending; the partners of nodes[i] are partners[offsets[i] ..
// offsets[i + 1]), ascending.
struct PartnerTable {
  std::vector<core::NodeId> nodes;
  std::vector<uint64_t> offsets{0};
  std::vector<core::NodeId> partners;
  // When `has_distinct`: ascending ids, each once, among which is every partner (a few more at
  // most), so that a reader screening the partners screens each one once without a set of its
  // own. Given where the table is kept between reads and a read asked for them.
  std::vector<core::NodeId> distinct;
  bool has_distinct = false;

  // The memory the table holds, as its cache weight counts it.
  uint64_t memory_bytes() const;
};

// Counted once per partner table taken whole from what an earlier read kept.
inline constexpr std::string_view kKeptPartnerTableEvent = "Snapshot.kept_partner_table";

// Counted once per partner table of a type's one edge table decoded whole into lists sized once
// (EdgeSstReader::key_partner_lists); ZELKRA_WHOLE_PARTNER_DECODE=0 walks the table key by key.
inline constexpr std::string_view kWholePartnerDecodeEvent = "Snapshot.whole_partner_decode";

class AdjacencyReader {
 public:
  explicit AdjacencyReader(const SnapshotState& state) : state_(state) {}

  // One node's edges through the compressed adjacency of `cache`: the memtable and staged
  // overlay, then the adjacency of this manifest version, built on a miss. Edges of the
  // adjacency carry no properties; memtable versions carry theirs. When the adjacency is too
  // large to build, or without a cache, the edge tables answer (EdgeReader::lookup_via_sst).
  std::vector<EdgeRecord> lookup(const std::shared_ptr<AdjacencyCache>& cache,
                                 std::string_view edge_type, core::NodeId node,
                                 EdgeDirection direction) const;
  // The live partners of `node` through `edge_type` in `direction`, ascending, without
  // properties: the memtable and overlay (payloads not decoded), then the adjacency when the
  // snapshot carries a cache and `sst_only` is false, else the edge tables page by page.
  std::vector<core::NodeId> sorted_partners(std::string_view edge_type, core::NodeId node,
                                            EdgeDirection direction, bool sst_only) const;
  // sorted_partners of each of `nodes` (ascending, each once), in order: the keys of one table
  // read together (PagedEdgeReader::edge_metadata_many). With an adjacency each node reads it.
  std::vector<std::vector<core::NodeId>> sorted_partners_many(std::string_view edge_type,
                                                              std::span<const core::NodeId> nodes,
                                                              EdgeDirection direction,
                                                              bool sst_only) const;
  // sorted_partners of every node at once: the type's tables decoded whole (into the cached
  // adjacency when the snapshot carries a cache, else walked once without one), each node the
  // memtable or the staged overlay touches read as sorted_partners reads it. Without an
  // adjacency, a type's one table is decoded once per cache set: its table is kept in the
  // set's edge-stream cache under the table's path, and a later read with nothing touched
  // shares it. Null when the adjacency is too large to build. The kept table's distinct
  // partners are sorted out only for a read `with_distinct`.
  std::shared_ptr<const PartnerTable> partner_table(std::string_view edge_type,
                                                    EdgeDirection direction,
                                                    bool with_distinct = false) const;
  // The edges of one expansion step from `node`: one direction, or both (`both`), where the
  // incoming edges follow the outgoing ones and a self-loop is returned once, as outgoing.
  // Throws StorageError; the executor converts it.
  std::vector<EdgeRecord> expand(core::NodeId node, std::string_view edge_type,
                                 ExpandDirection direction, EdgeFetchMode mode) const;

 private:
  // The tables' part of partner_table, without the memtable and the overlay.
  std::shared_ptr<const PartnerTable> stored_partner_table(std::string_view edge_type,
                                                           EdgeDirection direction,
                                                           bool with_distinct) const;

  const SnapshotState& state_;
};

}  // namespace zelkra::storage
