// Memtable views: the ranges that reads open over the committed memtable and the staged
// overlay, and the chains that join them.
//
// The node cursor merges the two parts by key: one item per node in id order, the entry with
// the greater LSN (the staged one on a tie; LSNs are assigned at staging, so it is the staged
// one) replacing the other. A staged tombstone is yielded in place of the committed put, so
// that it still hides the node's table rows from the consumer.
//
// The edge iterators are chains: all items of the memtable part in key order, then all items
// of the staged part in key order. A key committed and staged again is yielded twice, the
// memtable's entry first; a consumer that wants one version per key keeps the later item.
// Tombstones are items like any other. The staged part is opened only when the memtable part
// is exhausted.
//
// Items point into the maps; they stay valid while the snapshot that holds the maps lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/memtable/memtable_map.h"

namespace zelkra::storage {

using MemtableItem = std::pair<const MemKey*, const MemtableEntry*>;

// One half-open range [it, end) of one map version; both cursors hold the version.
struct MemtableRange {
  MemtableMap::const_iterator it;
  MemtableMap::const_iterator end;

  bool exhausted() const { return it == end; }
  size_t remaining() const { return end.index() - it.index(); }
  std::optional<MemtableItem> next() {
    if (exhausted()) return std::nullopt;
    const auto& entry = *it;
    ++it;
    return MemtableItem{&entry.first, &entry.second};
  }
};

// Every node entry: MemKey::Node from the all-zero to the all-ones identifier.
MemtableRange memtable_node_range(const MemtableMap& map);
// Every edge entry of `edge_type` and of no other type (KNOWS_OF is outside KNOWS).
MemtableRange memtable_range_for_name(const MemtableMap& map, std::string_view edge_type);
// Every edge entry of `edge_type` leaving `src`, by ascending target.
MemtableRange memtable_range_for_name_and_id(const MemtableMap& map, std::string_view edge_type,
                                             core::NodeId src);

struct SizeHint {
  size_t lower = 0;
  std::optional<size_t> upper;  // none when unknown
};

// The abstract iterator of (key, entry) pairs that edge lookups consume.
class MemtableEdgeIter {
 public:
  virtual ~MemtableEdgeIter() = default;
  virtual std::optional<MemtableItem> next() = 0;
  virtual SizeHint size_hint() const = 0;
  // Skips n items and returns the one after them (nth(0) is next()).
  virtual std::optional<MemtableItem> nth(size_t n) {
    for (; n > 0; --n) {
      if (!next()) return std::nullopt;
    }
    return next();
  }
};

// Outgoing: the (type, source) range of the memtable, then of the staged overlay. Incoming: the
// type range of each part, keeping the entries whose target is `node`, in (source, target)
// order. `staged` may be null.
std::unique_ptr<MemtableEdgeIter> make_memtable_edges_iter(const MemtableMap& memtable,
                                                           const MemtableMap* staged,
                                                           std::string_view edge_type,
                                                           core::NodeId node, bool incoming);

// The node entries of the memtable merged with those of the staged overlay, in id order, one
// per node: the newer entry (put or tombstone) of a node in both. `staged` may be null.
class MemtableCursor {
 public:
  MemtableCursor(const MemtableMap& memtable, const MemtableMap* staged);
  std::optional<MemtableItem> next();

 private:
  MemtableRange committed_;
  MemtableRange staged_;  // empty when there is no overlay
};

// Whether `name`'s id in `dict` is among `ids`. False for a name the dictionary lacks.
bool label_ids_contain(const std::vector<uint32_t>& ids, const catalog::LabelDict& dict,
                       std::string_view name);

}  // namespace zelkra::storage
