// The one read of far-side nodes the columnar pipeline makes: the nodes an expansion reached,
// with the few properties the query reads of them, read in one batch.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/exec/columnar/cell_predicates.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::columnar {

// One slot per id of `ids` (ascending, each once), in order: the node when it exists and carries
// `label` (any node when absent), with its identity, its labels and the named `properties`
// (ascending, each once) alone. Throws what the reads throw.
std::vector<std::optional<NodeValue>> read_far_nodes(const GraphReads& reads,
                                                     const std::optional<std::string>& label,
                                                     std::span<const core::NodeId> ids,
                                                     const std::vector<std::string>& properties);

// As read_far_nodes, from the reads' column gather (GraphReads::gather_node_columns): no node
// record is built, and when the ids are at least `scan_minimum` and 1/8 of the label's nodes one
// column scan of the label reads them; `demand` (may be null) is what the query's gathers of this
// far node ask over all their batches. A node carries only the named properties it holds (not
// Null). None when the reads do not gather. Throws what the reads throw.
std::optional<std::vector<std::optional<NodeValue>>> gather_far_nodes(
    const GraphReads& reads, const std::optional<std::string>& label,
    std::span<const core::NodeId> ids, const std::vector<std::string>& properties,
    uint64_t scan_minimum, GraphReads::GatherDemand* demand = nullptr);

// gather_far_nodes' columns as the reads gave them, checked to align with `ids`: no node value
// is built (gathered_far_nodes.h keeps them). None when the reads do not gather.
std::optional<GraphReads::NodeColumns> gather_far_columns(
    const GraphReads& reads, const std::optional<std::string>& label,
    std::span<const core::NodeId> ids, const std::vector<std::string>& properties,
    uint64_t scan_minimum, GraphReads::GatherDemand* demand = nullptr);

// Every node carrying `label`, in scan order, with its identity, its labels and the named
// `properties` alone: one projected scan. Throws what the reads throw.
std::vector<NodeValue> read_label_nodes(const GraphReads& reads, const std::string& label,
                                        const std::vector<std::string>& properties);

// Nodes kept from one batch of a label's column scan, in id order, as flat cells: each node's
// label set and one cell per kept property, the cells' texts and other values held by the chunk.
struct KeptCellChunk {
  std::vector<core::NodeId> ids;
  std::vector<uint32_t> label_set;  // per node: an index into label_sets
  std::vector<std::vector<std::string>> label_sets;
  // Per node, one cell per kept property; a Text cell's `i` is its offset in `text`, an Other
  // cell's `i` its index in `others`.
  std::vector<core::TaggedCell> cells;
  std::string text;
  std::vector<core::Value> others;
  // The ordinal of the chunk's first node among all the kept nodes (KeptFarNodes::ordinal).
  size_t first = 0;
};

// The id as the unsigned number its bytes spell, first byte highest: ids compare as these do.
inline unsigned __int128 kept_id_number(const core::NodeId& id) {
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, id.bytes.data(), 8);
  std::memcpy(&low, id.bytes.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
  }
  return static_cast<unsigned __int128>(high) << 64 | low;
}

class FarCells;
// A test of one scanned node's cells (see FarCells); it may run on several threads at once.
using KeptFarTest = std::function<bool(const FarCells&)>;

// Far nodes read whole (every node of a label, or of every label) and kept as flat cells in id
// order: one pass over the scan's cells builds them without a node value, map or label set per
// node, and a far node becomes a NodeValue only when a match meets it. Reading a label's nodes as
// node values cost about as much warm as cold (each query builds every node again), where the
// row road's lookups are served by the node cache from the second run on.
class KeptFarNodes {
 public:
  // The kept node `id`, with its labels and the kept properties it holds (not Null); none when
  // it is not among the kept nodes.
  std::optional<NodeValue> node(core::NodeId id) const;

  // Where kept node `id` is, for reading its cells one by one before (or instead of) building
  // its value.
  struct Place {
    const KeptCellChunk* chunk = nullptr;
    size_t row = 0;
  };
  std::optional<Place> find(core::NodeId id) const;
  // The number of kept nodes, and the placed node's ordinal among them (below that number), in
  // the order each() visits them: a dense index for tables kept per far node.
  size_t size() const { return size_; }
  size_t ordinal(const Place& at) const { return at.chunk->first + at.row; }
  // Starts loading the memory that find(id) reads, and the placed node's label set (for
  // carries) or its cells (for value): a loop over many far nodes that calls it some nodes ahead
  // overlaps their cache misses. Only what the loop reads is loaded, as the loop is then bound
  // by the misses in flight.
  // Buckets loads only the place of find(id)'s bucket: called some nodes before the others, it
  // lets them read that place from the cache.
  enum class Prefetch : uint8_t { Labels, Cells, Buckets };
  void prefetch(core::NodeId id, Prefetch what) const;
  // Whether the placed node carries every one of `labels`.
  bool carries(const Place& at, const std::vector<std::string>& labels) const;
  // The index of kept property `key`, or the number of kept properties when it is not kept.
  size_t property_index(const std::string& key) const;
  const std::vector<std::string>& properties() const { return properties_; }
  // Kept property `p` of the placed node (Null when it holds none).
  RuntimeValue value(const Place& at, size_t p) const;
  // The same read in place: a text views the kept chunk, which outlives the cell's use.
  cells::Cell cell(const Place& at, size_t p) const;
  NodeValue node(core::NodeId id, const Place& at) const;
  // Calls `visit(id, place)` for every kept node, in each label's id order.
  template <typename Visit>
  void each(Visit&& visit) const {
    for (const std::vector<KeptCellChunk>& chunks : labels_) {
      for (const KeptCellChunk& chunk : chunks) {
        for (size_t row = 0; row < chunk.ids.size(); ++row)
          visit(chunk.ids[row], Place{&chunk, row});
      }
    }
  }

  // One run of nodes in ascending id order (a part of one label's scan).
  using Chunk = KeptCellChunk;

 private:
  friend std::unique_ptr<KeptFarNodes> keep_far_nodes(const GraphReads&,
                                                      const std::optional<std::string>&,
                                                      const std::vector<std::string>&,
                                                      const KeptFarTest*);
  std::vector<std::string> properties_;
  size_t size_ = 0;
  // Per label read: its chunks, ascending and disjoint; a node is kept in one label's chunks.
  std::vector<std::vector<Chunk>> labels_;
  // Per label read: the number of each chunk's last id (kept_id_number), for finding a chunk.
  std::vector<std::vector<unsigned __int128>> lasts_;
  // Per label read, per chunk: the chunk's ids split into about as many buckets as ids by an
  // even share of the span from its first id's number to its last; `starts[b]` is the place of
  // the first id of bucket b or later, so that a node is found among the few ids of its bucket.
  // Interpolating a place from the first and last id alone missed random ids by about the square
  // root of the chunk's size and galloped a dozen cache lines per far node met: on a graph of
  // 1M nodes and 5M edges with random ids, whole-graph expansions that meet far nodes at random
  // ran 1.6x to 2.6x faster warm with buckets, and 0.9x to 1.4x on ids from a sequence, where
  // the guess was exact. A bucket's place costs 4 bytes per kept node.
  struct Buckets {
    unsigned __int128 first = 0;
    double scale = 0;
    std::vector<uint32_t> starts;
    // The buckets of a chunk's ids (ascending, each once, not empty).
    static Buckets of_ids(std::span<const core::NodeId> ids);
    // The buckets of ascending numbers (the chunks' last ids): kFarChunkBuckets per number,
    // `starts[b]` the first number in bucket b or later. None for no numbers.
    static Buckets of_numbers(std::span<const unsigned __int128> numbers);
    // The bucket of an id's number (at least the first's), nondecreasing in the number as the
    // starts need: each step rounds monotonically, a distance below 2^64 is its own double and
    // one past it its high half's times 2^64, never below the former (its low half is left out,
    // as adding it could round a tie upward; that only coarsens buckets narrower than 2^64 in a
    // span past it). Inline and without the library's 128-bit conversion: a match calls it two
    // to four times per far node.
    size_t of(unsigned __int128 number) const {
      const unsigned __int128 distance = number - first;
      const auto high = static_cast<uint64_t>(distance >> 64);
      const double span = high == 0 ? static_cast<double>(static_cast<uint64_t>(distance))
                                    : static_cast<double>(high) * 0x1p64;
      return static_cast<size_t>(std::min(top, span * scale));
    }
    // The last bucket, as a double (the number of buckets less one).
    double top = 0;
  };
  std::vector<std::vector<Buckets>> buckets_;
  // Per label read: a directory from an id's number to the first chunk worth testing, in place
  // of halving `lasts_` (a far node's chunk is looked for two or three times per match, once per
  // label without one): kFarChunkBuckets buckets per chunk over the span of the chunks' last ids,
  // bucket b holding the first chunk whose last id falls in bucket b or later, from where a few
  // steps forward find the chunk. Empty when ZELKRA_FAR_CHUNK_DIRECTORY is exactly "0".
  std::vector<Buckets> chunk_directories_;
  // The chunk of label `l` that holds `want` if any chunk does: the first whose last id is not
  // below it (lasts_[l].size() when none is).
  size_t chunk_of(size_t l, unsigned __int128 want) const;
};

// The nodes of `label` (every node without one) with the named `properties`, kept as
// KeptFarNodes from the labels' column scans; with `passes`, only those for which it holds (a
// far node's passing set kept with the cells its matches read), tested before their ids are read
// where the scan sees each node once: a label's scan, or without a label the scan of every node
// (nodes without a label included), which is tried first unless ZELKRA_FAR_SCREEN is "0". None
// where a column scan declines or, without a label, no label is known or the nodes seen are not
// all the nodes. Throws what the reads throw.
std::unique_ptr<KeptFarNodes> keep_far_nodes(const GraphReads& reads,
                                             const std::optional<std::string>& label,
                                             const std::vector<std::string>& properties,
                                             const KeptFarTest* passes = nullptr);

// One node's cells in a far-side column scan: the value of its `p`-th read property, as the row
// road reads it (Null when the node holds none).
class FarCells {
 public:
  FarCells(const LabelColumns& batch, size_t k) : batch_(batch), k_(k) {}
  RuntimeValue value(size_t p) const;
  // The same read in place (a text views the batch).
  cells::Cell cell(size_t p) const;

 private:
  const LabelColumns& batch_;
  size_t k_;
};

// The ids (ascending) of the nodes of `label` (every node without one) for which `passes` holds,
// found by one column scan of the named `properties`: the cells are tested before the rows' ids
// are read, so the few nodes a selective condition keeps cost an id each. `passes` may run on
// several threads at once. None where the scan declines (without a label: where neither the scan
// of every node nor the labels' scans, seeing every node, answer). Throws what the reads throw.
std::optional<std::vector<core::NodeId>> far_passing_ids(
    const GraphReads& reads, const std::optional<std::string>& label,
    const std::vector<std::string>& properties, const std::function<bool(const FarCells&)>& passes);

// Every node for which each of `predicates` (without parameters) holds, in id order (as an
// unlabelled scan gives them), with its identity, its labels and the named `properties` alone
// (they include every property the predicates read), read from the column scans of each label
// in turn: a node of several labels is taken in the scan of the least of them, and a node is
// built only when it passes. None where a label's column scan declines, no label is known, or
// the nodes seen are not all the nodes (nodes without a label are in no label's columns).
// Throws what the reads throw.
std::optional<std::vector<NodeValue>> read_every_label_nodes(
    const GraphReads& reads, const std::vector<std::string>& properties,
    const std::vector<plan::PropertyPredicate>& predicates);

}  // namespace zelkra::query::exec::columnar
