/*
 * Opens key ranges over a memtable and an optional staged overlay and joins the two parts for
 * readers. Ranges are found by probing with the lowest and highest identifiers, so they need no
 * scan to locate. Edge iterators run through the memtable range and then open the staged one,
 * whereas MemtableCursor holds both node ranges at once and merges them by key. The iterators and
 * ranges point into the maps and do not copy entries.
 */
#include "zelkra/storage/memtable/memtable_views.h"

#include <algorithm>
#include <compare>

namespace zelkra::storage {
namespace {

const core::NodeId kZeroId{};
const core::NodeId kOnesId = [] {
  core::NodeId id;
  id.bytes.fill(0xFF);
  return id;
}();

MemtableRange between(const MemtableMap& map, const MemKey& low, const MemKey& high) {
  // Both bounds are inclusive: upper_bound moves past an entry equal to `high`, so a real all-ones
  // identifier is still inside the range.
  return MemtableRange{map.lower_bound(low), map.map().upper_bound(high)};
}

class OutgoingEdgeIter final : public MemtableEdgeIter {
 public:
  OutgoingEdgeIter(const MemtableMap& memtable, const MemtableMap* staged,
                   std::string_view edge_type, core::NodeId node)
      : part_(memtable_range_for_name_and_id(memtable, edge_type, node)),
        staged_(staged),
        edge_type_(edge_type),
        node_(node) {}

  std::optional<MemtableItem> next() override {
    while (true) {
      // The loop goes round at most once more after the staged part opens, because open_staged
      // succeeds a single time.
      if (auto item = part_.next()) return item;
      if (!open_staged()) return std::nullopt;
    }
  }
  SizeHint size_hint() const override {
    size_t n = part_.remaining();
    // While `staged_` is set its range has not been opened, so its items are added here;
    // afterwards they are already counted in `part_`. The bounds are equal because nothing is
    // filtered.
    if (staged_) n += memtable_range_for_name_and_id(*staged_, edge_type_, node_).remaining();
    return SizeHint{n, n};
  }
  std::optional<MemtableItem> nth(size_t n) override {
    // Whole parts are skipped by their size without visiting items. With 5 memtable and 3 staged
    // items, nth(6) takes off 5, opens the staged part with n = 1 and returns its second item.
    while (n >= part_.remaining()) {
      n -= part_.remaining();
      // Leaves the part exhausted, so a call after a failed nth also finds the end.
      part_.it = part_.end;
      if (!open_staged()) return std::nullopt;
    }
    part_.it.skip(n);
    return part_.next();
  }

 private:
  bool open_staged() {
    if (!staged_) return false;
    part_ = memtable_range_for_name_and_id(*staged_, edge_type_, node_);
    // Clearing the pointer marks the overlay as opened, which stops next() from starting it again
    // and size_hint() from counting it twice.
    staged_ = nullptr;
    return true;
  }

  MemtableRange part_;
  const MemtableMap* staged_;
  // An owned copy, since the name is needed again when the staged range is opened, possibly after
  // the caller's string is gone.
  std::string edge_type_;
  core::NodeId node_;
};

class IncomingEdgeIter final : public MemtableEdgeIter {
 public:
  IncomingEdgeIter(const MemtableMap& memtable, const MemtableMap* staged,
                   std::string_view edge_type, core::NodeId node)
      : part_(memtable_range_for_name(memtable, edge_type)),
        staged_(staged),
        edge_type_(edge_type),
        node_(node) {}

  std::optional<MemtableItem> next() override {
    while (true) {
      // Keys sort by source before target, so the incoming edges of a node are scattered over the
      // type's range and each entry has to be tested. The cost grows with the number of edges of
      // the type, not of the node.
      while (auto item = part_.next()) {
        const MemKey::Edge* edge = item->first->as_edge();
        if (edge && edge->dst == node_) return item;
      }
      if (!staged_) return std::nullopt;
      part_ = memtable_range_for_name(*staged_, edge_type_);
      staged_ = nullptr;
    }
  }
  SizeHint size_hint() const override {
    size_t n = part_.remaining();
    if (staged_) n += memtable_range_for_name(*staged_, edge_type_).remaining();
    // The filter may reject all remaining items, so zero is the only lower bound known without
    // scanning.
    return SizeHint{0, n};
  }

 private:
  MemtableRange part_;
  const MemtableMap* staged_;
  std::string edge_type_;
  core::NodeId node_;
};

}  // namespace

MemtableRange memtable_node_range(const MemtableMap& map) {
  return between(map, MemKey::node(kZeroId), MemKey::node(kOnesId));
}

MemtableRange memtable_range_for_name(const MemtableMap& map, std::string_view edge_type) {
  const std::string name(edge_type);
  return between(map, MemKey::edge_probe(name, kZeroId, kZeroId),
                 MemKey::edge_probe(name, kOnesId, kOnesId));
}

MemtableRange memtable_range_for_name_and_id(const MemtableMap& map, std::string_view edge_type,
                                             core::NodeId src) {
  const std::string name(edge_type);
  return between(map, MemKey::edge_probe(name, src, kZeroId),
                 MemKey::edge_probe(name, src, kOnesId));
}

std::unique_ptr<MemtableEdgeIter> make_memtable_edges_iter(const MemtableMap& memtable,
                                                           const MemtableMap* staged,
                                                           std::string_view edge_type,
                                                           core::NodeId node, bool incoming) {
  if (incoming) return std::make_unique<IncomingEdgeIter>(memtable, staged, edge_type, node);
  return std::make_unique<OutgoingEdgeIter>(memtable, staged, edge_type, node);
}

MemtableCursor::MemtableCursor(const MemtableMap& memtable, const MemtableMap* staged)
    : committed_(memtable_node_range(memtable)),
      staged_(staged ? memtable_node_range(*staged)
                     : MemtableRange{memtable.end(), memtable.end()}) {}

std::optional<MemtableItem> MemtableCursor::next() {
  // The exhausted checks come first because the comparison below dereferences both iterators.
  if (staged_.exhausted()) return committed_.next();
  if (committed_.exhausted()) return staged_.next();
  const std::strong_ordering order = (*committed_.it).first <=> (*staged_.it).first;
  if (order < 0) return committed_.next();
  if (order > 0) return staged_.next();
  // One node in both: the greater LSN wins, the staged entry on a tie (as memtable_node_entry).
  std::optional<MemtableItem> committed = committed_.next();
  // Both sides advance before one entry is chosen; otherwise the losing version of the node would
  // come out on the next call.
  std::optional<MemtableItem> staged = staged_.next();
  return committed->second->lsn > staged->second->lsn ? committed : staged;
}

bool label_ids_contain(const std::vector<uint32_t>& ids, const catalog::LabelDict& dict,
                       std::string_view name) {
  const std::optional<uint32_t> id = dict.id_of(name);
  if (!id) return false;
  // A linear search, so `ids` need not be sorted.
  return std::find(ids.begin(), ids.end(), *id) != ids.end();
}

}  // namespace zelkra::storage
