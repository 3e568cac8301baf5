// The relationships of one hop of the columnar pipeline that an expression reads through its
// properties or its identity (`r.k`, id(r)): read for the matches of a batch from the edge each
// match followed, and kept by edge until the memo grows past its bound. Each edge keeps the
// properties asked for as one row of cells; its relationship value is built only when an
// expression reads the relationship itself, so that a filter on its properties tests the cells. The
// properties of the edges not yet seen are read by one batched read per edge type; once the batches
// foretell that the hop will want at least the scan minimum of a type's edges and one in
// kPointReadsPerPass (32) of them, the type's edges are read whole, with the properties asked for
// alone, in one pass, and answer every later batch. With `keep`, that pass may come from what an
// earlier query kept (GraphReads::kept_edge_properties).
//
// With `by_end`, the batched read finds each edge among the edges of the node the hop followed it
// from (GraphReads::EdgeEnds::from): one row lookup per source node and table for all of its
// edges instead of one edge-point probe per edge, the properties then read as runs of table rows.
// On 1M nodes / 5M edges, `MATCH (a:Post)-[r:LIKES]-(b) WHERE a.id >= 787782 AND a.id < 795782
// AND r.stars <> 5 RETURN count(*)` (30k edges read, 24k pass): warm 850 -> 113 ms, cold 1.19 ->
// 0.23 s.
// ZELKRA_REL_END_READS=0 probes each edge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/columnar/column_batch.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec::columnar {

// Counted once per batched read of edges found from the hop's source nodes.
inline constexpr const char* kRelEndReadsEvent = "Columnar.rel_end_reads";

// ZELKRA_REL_END_READS: on unless exactly `0`.
bool rel_end_reads_on(const core::EnvLookup& env);

class HopRelationships {
 public:
  // The hop `hop` from slot `source` to slot hop + 1, following `types` (indexed as the batch's
  // edge codes), whose relationship is bound as `name` with the named `properties` alone.
  HopRelationships(std::string name, size_t hop, size_t source,
                   const std::vector<std::string>& types, std::vector<std::string> properties,
                   uint64_t scan_minimum, bool keep, bool by_end);

  const std::string& name() const { return name_; }
  size_t hop() const { return hop_; }

  // Reads the relationships of the batch's matches that are not yet known, `share` (in (0, 1])
  // of the pipeline's scan being processed: the edges wanted so far, over that share, foretell
  // how many the hop will want. Throws what the reads throw, and ExecError when an edge the hop
  // followed is not found.
  void read(const GraphReads& reads, const ColumnBatch& b, double share);
  // The relationship of match `row`, read before by `read`: Null for a match of an optional hop
  // without a target, whose properties are Null too.
  const RuntimeValue& at(const ColumnBatch& b, size_t row);
  // Property `p` (an index into the properties asked for) of match `row` of the batch `read`
  // last read: Null where the edge lacks it.
  const RuntimeValue& property(size_t row, size_t p) const {
    const Place& at = rows_[row];
    if (at.whole != nullptr) return whole_cells_[row * properties_.size() + p];
    return cells_[at.row * properties_.size() + p];
  }
  // The index of property `name` among those asked for, or their count.
  size_t property_index(const std::string& name) const;
  // Whether matches `r1` and `r2` followed the same relationship.
  bool same(const ColumnBatch& b, size_t r1, size_t r2) const;
  // Foretells that the hop will want about `edges` edges of type `type` over the whole query,
  // counted ahead by the caller: the first read then chooses between reads by key and a pass.
  void expect(uint16_t type, double edges) {
    double& at = expected_[type];
    at = std::max(at, edges);
  }
  // Answers the edges of type `type` (an index into the types) from `whole`, a pass over that
  // type's edges with the properties asked for, read by the caller.
  void adopt(uint16_t type, std::shared_ptr<const GraphReads::KeptEdgeProperties> whole) {
    scanned_.try_emplace(type, std::move(whole));
  }

 private:
  struct Key {
    uint16_t type = 0;
    core::NodeId src;
    core::NodeId dst;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  Key key_of(const ColumnBatch& b, size_t row) const;
  // Reads the relationships `keys` of one type into their rows of cells, `at[i]` for keys[i].
  // `arriving[i]`: whether the hop followed keys[i] into its source (found from its target).
  void read_type(const GraphReads& reads, uint16_t type, const std::vector<Key>& keys,
                 const std::vector<uint32_t>& at, const std::vector<uint8_t>& arriving,
                 double share);

  std::string name_;
  size_t hop_;
  size_t source_;
  const std::vector<std::string>& types_;
  std::vector<std::string> properties_;
  uint64_t scan_minimum_;
  bool keep_;
  bool by_end_;
  // Per edge read: its row of cells, properties_.size() cells per edge.
  std::unordered_map<Key, uint32_t, KeyHash> memo_;
  std::vector<RuntimeValue> cells_;
  std::vector<RuntimeValue> values_;  // per edge row: its relationship once built, else Null
  // Where a match's edge keeps its cells: a row of a type read whole, or an edge row of cells.
  struct Place {
    const GraphReads::KeptEdgeProperties* whole = nullptr;
    size_t row = 0;
  };
  std::vector<Place> rows_;  // per match of the batch read last
  // Per match of the batch read last whose edge is of a type read whole: its cells.
  std::vector<RuntimeValue> whole_cells_;
  // The edge row of Null cells that an optional hop's match without a target reads, once made.
  uint32_t null_row_ = ~uint32_t{0};
  // Per type read whole: the relationships built so far, by row. Kept by row rather than as one
  // slot per edge of the type: a query that builds a few relationships of a type of millions of
  // edges would otherwise fill (and free) a slot for each of them.
  std::unordered_map<uint16_t, std::unordered_map<size_t, RuntimeValue>> whole_values_;
  // The row of a type read whole that holds `key`. Throws ExecError when it holds none.
  size_t whole_row(const GraphReads::KeptEdgeProperties& whole, const Key& key) const;
  // The rows of `whole` that hold keys[i], into rows[i], found in key order through one cursor.
  // Throws ExecError when a key is not there.
  void whole_rows_in_order(const GraphReads::KeptEdgeProperties& whole,
                           const std::vector<Key>& keys, std::vector<size_t>& rows);
  std::vector<size_t> order_;  // whole_rows_in_order's scratch
  std::vector<size_t> found_;  // the rows whole_rows_in_order found last
  // Per type read whole that the batch read last met: its matches' keys and batch rows.
  struct WholeMatches {
    explicit WholeMatches(const GraphReads::KeptEdgeProperties* e) : edges(e) {}
    const GraphReads::KeptEdgeProperties* edges;
    std::vector<Key> keys;
    std::vector<uint32_t> rows;
  };
  std::vector<WholeMatches> whole_matches_;
  // Per type: the edges read so far, each once per memo.
  std::unordered_map<uint16_t, uint64_t> wanted_;
  // Per type: the edges the hop is foretold to want (expect).
  std::unordered_map<uint16_t, double> expected_;
  // Per type read whole: its edges and their properties.
  std::unordered_map<uint16_t, std::shared_ptr<const GraphReads::KeptEdgeProperties>> scanned_;
};

}  // namespace zelkra::query::exec::columnar
