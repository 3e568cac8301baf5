// EdgeReader: the edge reads of one snapshot over the edge tables: one node's edges of a type,
// every edge of a type, their number, edge points (one edge by its two ends) and the paged
// readers of the tables. It holds the snapshot's state by reference and keeps nothing of its
// own. Reads through the compressed adjacency are AdjacencyReader's.
//
// One node's edges and edge points read the tables page by page through the snapshot's
// edge-reader cache, each behind its bloom screen; scans fetch the tables whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/read/edges/edge_point_types.h"
#include "zelkra/storage/read/edges/edge_table_rows.h"
#include "zelkra/storage/read/edges/edge_version_merge.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/record/edge_record.h"

namespace zelkra::storage {

// An edge of one node's lookup read from a table row whose properties are still their stored
// text: the row's overflow cell, one property-map object of tagged values (tagged_json.h).
struct EdgeVersionText {
  core::NodeId src;
  core::NodeId dst;
  uint64_t lsn = 0;
  std::optional<std::string> properties;  // none: the edge has no properties
  // Instead of `properties`: the text as a view into the checked page that `page` keeps.
  std::optional<std::string_view> viewed;
  std::shared_ptr<const void> page;

  std::optional<std::string_view> text() const {
    if (viewed) return viewed;
    if (properties) return std::string_view(*properties);
    return std::nullopt;
  }
};

// One edge of EdgeReader::lookup_text: decoded, or as its stored text.
using EdgeLookupVersion = std::variant<EdgeRecord, EdgeVersionText>;

// A node's edges of one type as the rows of the one table that holds them all
// (EdgeReader::sole_table_rows): row j is the edge between `node` and partners[j] (its source
// when `incoming`), live unless rows.tombstones[j], with rows.lsns[j] and the overflow text
// properties.overflow_text(j) (views into the checked pages that `properties` keeps, or its
// copies with ZELKRA_EDGE_TEXT_VIEWS=0). The partners strictly ascend, so the live rows in
// order are the answer of lookup_text.
struct SoleTableEdgeRows {
  core::NodeId node;
  bool incoming = false;
  sst::edges::KeyEdgeRows rows;
  EdgeRowProperties properties;
};

// The distinct values one property holds over the versions of an edge type
// (EdgeReader::property_values).
struct EdgePropertyValues {
  std::vector<core::Value> values;  // distinct, in the order met
  bool missing = false;             // some version lacks the property (or is a tombstone)
};

// Ends a read of an edge property's values at a value it holds of (null: a version lacking it).
using EdgeValueStop = std::function<bool(const core::Value*)>;

class EdgeReader {
 public:
  explicit EdgeReader(const SnapshotState& state) : state_(state) {}

  // The live edges of `edge_type` leaving (Outgoing) or entering (Incoming) `node`, ordered by
  // the partner (dst for outgoing, src for incoming), with their properties: the read of
  // out_edges and in_edges. Always the table road, so that its answer does not depend on
  // whether the adjacency is on (the adjacency keeps no properties).
  std::vector<EdgeRecord> lookup(std::string_view edge_type, core::NodeId node,
                                 EdgeDirection direction) const;
  // The memtable, the staged overlay, then every EdgesFwd (outgoing) or EdgesInv (incoming)
  // table of the type whose key range holds the node, each behind its bloom screen and read
  // page by page (edge_lookup.cc). When one table alone holds the node's versions, its rows are
  // the answer without the version merge (ZELKRA_SOLE_TABLE_EDGES=0 merges them anyway).
  std::vector<EdgeRecord> lookup_via_sst(std::string_view edge_type, core::NodeId node,
                                         EdgeDirection direction) const;
  // lookup for a caller that builds its own form of the properties straight from the stored
  // text: the same edges in the same order, each as its record or, for a row of a table that
  // holds no declared property stream of the type, as the row's overflow text undecoded (its
  // decoding errors are then the caller's to meet). With ZELKRA_EDGE_LOOKUP_TEXT=0, records
  // only. Throws StorageError.
  std::vector<EdgeLookupVersion> lookup_text(std::string_view edge_type, core::NodeId node,
                                             EdgeDirection direction) const;
  // lookup_text, except that the edges come as the rows of their table, with no version made
  // per edge, when one table alone holds them (no memtable or staged entry of the node's edges,
  // one table past its bloom screen), that table holds no declared property stream of the type
  // and its partners strictly ascend (ZELKRA_SOLE_TABLE_EDGES=0: never). Throws StorageError.
  std::variant<std::vector<EdgeLookupVersion>, SoleTableEdgeRows> lookup_text_rows(
      std::string_view edge_type, core::NodeId node, EdgeDirection direction) const;
  // Every live edge of `edge_type`, ordered by (src, dst): the memtable, then every EdgesFwd
  // table of the type fetched whole (edge_scans.cc).
  std::vector<EdgeRecord> scan(std::string_view edge_type) const;
  // Every live edge of `edge_type` in the order of scan, as its two ends and the number that
  // the property `number_property` holds (when asked for), with no property map built and no
  // other property decoded: the read of the graph projections (edge_version_merge.h).
  void scan_ends(std::string_view edge_type, std::optional<std::string_view> number_property,
                 const std::function<void(const MergedEdgeVersion&)>& visit) const;
  // Every live edge of `edge_type` in the order of scan, as its two ends and the named
  // `properties`, with no property map built and no other property decoded.
  void scan_properties(std::string_view edge_type, const std::vector<std::string>& properties,
                       const std::function<void(const MergedEdgeProperties&)>& visit) const;
  // A name of the content scan and scan_properties read for `edge_type` when the edge tables
  // alone hold the type's edges (no memtable or staged overlay entry of the type): the type and
  // the object keys of its forward tables, which are written once. None when the memtable or the
  // overlay holds an edge of the type, or no table does: what a scan reads may then change
  // without the tables changing.
  std::optional<std::string> stored_edges_key(std::string_view edge_type) const;
  // What a reader kept under `key` (a stored_edges_key of its own) in the snapshot's edge-stream
  // cache, shared by every later snapshot of the cache set; null on a miss or without caches.
  std::shared_ptr<const void> kept_stream(const std::string& key) const;
  // Keeps `value`, weighing `bytes`, under `key` when it weighs at most a third of the cache's
  // budget; without caches, nothing.
  void keep_stream(const std::string& key, std::shared_ptr<const void> value, uint64_t bytes) const;
  // The distinct values that `property` holds in any version of an edge of `edge_type` (the
  // memtable, the staged overlay and every forward table, older versions and tombstones too: a
  // superset of the live edges' values), and whether some version lacks it; none once a source
  // has more than `limit` distinct cells. A table's are found by one read of its cells of the
  // property alone (no edge decoded), kept in the edge-stream cache under the table's object key
  // (edge_property_values.cc); with `kept_only`, none when a table's are not kept. With `stop`,
  // the read ends at the first distinct value (or lack) that `stop` holds of, which is then among
  // those returned (the others, those met before it); a table so read is not kept. Throws
  // StorageError (fetch, decode).
  std::optional<EdgePropertyValues> property_values(std::string_view edge_type,
                                                    const std::string& property, size_t limit,
                                                    bool kept_only = false,
                                                    const EdgeValueStop& stop = {}) const;
  // The number of live edges of `edge_type`. With one table carrying edge statistics and few
  // memtable edges beside it, it decodes no edge: the table's live count, corrected by the
  // memtable's edges probed in it. Otherwise the sources are merged on their key columns.
  uint64_t count(std::string_view edge_type) const;
  // An upper estimate of count without decoding or probing anything: the rows of every forward
  // table of the type and the type's entries in the memtable and the staged overlay.
  uint64_t estimated_count(std::string_view edge_type) const;
  // Every edge type the snapshot knows: the schema's, those of every committed memtable edge
  // (tombstones included) and the scope of every edge table; sorted, without repeats. The
  // staged overlay is not consulted.
  std::vector<std::string> type_names() const;

  // One answer per key, in input order: the edge's record, or none when the snapshot holds no
  // live edge from key.src to key.dst of the type. Without `with_properties` records carry no
  // properties and no payload is decoded (edge_point_lookup.cc).
  std::vector<std::optional<EdgePointRecord>> batch_point_lookup(std::string_view edge_type,
                                                                 std::span<const EdgePointKey> keys,
                                                                 bool with_properties) const;
  // One answer per key, in input order: the named `properties` of the live edge from key.src to
  // key.dst of the type (a property the edge lacks is absent), or none when there is no such
  // edge. Edges found in a table have their properties read at the end, per table, as runs of
  // rows of the named streams alone (edge_point_properties.cc).
  std::vector<std::optional<core::PropertyMap>> batch_point_properties(
      std::string_view edge_type, std::span<const EdgePointKey> keys,
      const std::vector<std::string>& properties) const;
  // batch_point_properties of edges whose keys come with one of their ends, per key in `ends`
  // (EdgeEnd): the edges of one source (or target) found through that node's rows of the
  // forward (or inverse) tables, one row lookup per node and table instead of one probe per
  // edge, the properties then read as runs of rows of the named streams (edge_side_reads.cc).
  // The same answers as batch_point_properties.
  enum class EdgeEnd : uint8_t { None, Source, Target };
  std::vector<std::optional<core::PropertyMap>> batch_end_properties(
      std::string_view edge_type, std::span<const EdgePointKey> keys, std::span<const EdgeEnd> ends,
      const std::vector<std::string>& properties) const;
  bool point_exists(std::string_view edge_type, const EdgePointKey& key) const;
  std::optional<EdgePointRecord> point_record(std::string_view edge_type,
                                              const EdgePointKey& key) const;
  // The versions that the table's edge-point side-car holds for `keys` (ascending, distinct),
  // or Unusable when the side-car cannot be trusted for this call; errors that are no side-car
  // failure are thrown (edge_point_sidecar_probe.cc). Only for tables that admit a side-car.
  SidecarProbe probe_point_sidecar(const catalog::SstDescriptor& sst,
                                   std::span<const EdgePointKey> keys, bool with_properties) const;

  // The paged reader of the edge table at `path` (the full object key), opened once per
  // snapshot while its reader cache keeps it: one HEAD, then the reader's own verified reads
  // (edge_readers.cc). Throws StorageError: ObjectStore when the HEAD fails, Corrupted when it
  // answers for another location, the open's own errors.
  std::shared_ptr<const sst::edges::PagedEdgeReader> paged_reader(const std::string& path) const;

 private:
  // count probes the memtable's edges into a lone table with statistics while they are at most
  // kAlwaysProbed or one per kRowsPerProbe table rows; beyond, it merges the key columns.
  static constexpr uint64_t kAlwaysProbed = 1024;
  static constexpr uint64_t kRowsPerProbe = 256;
  // count over one table with statistics: its live count corrected by probes of the memtable's
  // edges.
  uint64_t count_by_probes(const catalog::SstDescriptor& sst, const catalog::EdgeTableStats& stats,
                           std::string_view edge_type) const;
  // The newest version of each key of `unique` (ascending, distinct), or none when no source
  // holds it: the memtable and staged overlay, then the tables newest first.
  std::vector<std::optional<EdgePointVersion>> point_versions(
      std::string_view edge_type, const std::vector<EdgePointKey>& unique,
      bool with_properties) const;
  // point_versions of `unique` (ascending, distinct) through the rows of each key's `end`
  // (Source or Target) in the forward or inverse tables, with properties as table rows.
  std::vector<std::optional<EdgePointVersion>> end_versions(std::string_view edge_type,
                                                            const std::vector<EdgePointKey>& unique,
                                                            EdgeEnd end) const;
  // The named properties of each version (none for a missing edge or a tombstone), the rows of
  // one table read in runs.
  std::vector<std::optional<core::PropertyMap>> version_properties(
      std::string_view edge_type, std::vector<std::optional<EdgePointVersion>>& versions,
      const std::vector<std::string>& properties) const;
  // lookup_via_sst with each edge made as `Version` (EdgeRecord or EdgeLookupVersion). With
  // `sole_rows` (EdgeLookupVersion only), the edges that lookup_text_rows hands out as rows are
  // put there instead, and none are returned.
  template <class Version>
  std::vector<Version> lookup_versions(std::string_view edge_type, core::NodeId node,
                                       EdgeDirection direction,
                                       std::optional<SoleTableEdgeRows>* sole_rows = nullptr) const;
  // lookup of outgoing edges in the committed memtable alone (no staged overlay).
  std::vector<EdgeRecord> committed_out_edges(std::string_view edge_type, core::NodeId node) const;

  const SnapshotState& state_;
};

}  // namespace zelkra::storage
