/*
 * Collects edges cheaply and groups them on demand. Adding an edge turns both ids into dense
 * indices through the hash table, then appends the entry and its source in step; the first read
 * sorts entries by source and drops the sources. A later append rebuilds the sources from the
 * offsets, so a projection can alternate between the two states. Spans from a read point into the
 * entry array, and appending or regrouping can invalidate them.
 */
#include "zelkra/graph/graph_projection.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "zelkra/core/hash/siphash.h"

namespace zelkra::graph {
namespace {

uint64_t load_word(const core::NodeId& node, size_t offset) {
  uint64_t word;
  std::memcpy(&word, node.bytes.data() + offset, sizeof word);
  return word;
}

// Folds a 128-bit product: every input bit reaches the high and the low half.
uint64_t fold_multiply(uint64_t a, uint64_t b) {
  // For 2^63 times 4 the low half is 0 and the high half 2, so the fold gives 2 where a plain
  // 64-bit product would give 0.
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace

NodeIndexMap::NodeIndexMap() {
  const core::SipHashKey key = core::SipHashKey::random();
  // The set low bit keeps each key nonzero, so an all-zero id does not make a factor zero.
  key0_ = key.k0 | 1;
  key1_ = key.k1 | 1;
}

// The mask works only for a power-of-two table that is not empty; callers ensure a table exists
// first.
size_t NodeIndexMap::slot_of(const core::NodeId& node) const {
  const uint64_t h = fold_multiply(load_word(node, 0) ^ key0_, load_word(node, 8) ^ key1_);
  return static_cast<size_t>(fold_multiply(h, 0x9E3779B97F4A7C15ull ^ key0_)) & (slots_.size() - 1);
}

void NodeIndexMap::reserve(size_t count) {
  // A count of 100 asks for 126 and gets 128 slots, which stays under the 7/8 limit, so inserting
  // that many into an empty map never grows it.
  const size_t wanted = std::bit_ceil(std::max<size_t>(16, count + count / 4 + 1));
  if (wanted > slots_.size()) grow(wanted);
}

void NodeIndexMap::grow(size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{core::NodeId{}, kEmpty});
  for (const Slot& slot : old) {
    if (slot.index == kEmpty) continue;
    // The mask changed with the capacity, so each id is placed afresh; ids are distinct, so
    // finding a free slot is enough.
    size_t at = slot_of(slot.id);
    while (slots_[at].index != kEmpty) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = slot;
  }
}

uint64_t NodeIndexMap::find_or_insert(const core::NodeId& node, uint64_t next, bool& inserted) {
  // Growing before the probe guarantees a free slot, which is what ends the loop for an absent id.
  // With 16 slots, 14 ids fit and the next call doubles the table.
  if ((size_ + 1) * 8 > slots_.size() * 7) grow(std::max<size_t>(16, slots_.size() * 2));
  size_t at = slot_of(node);
  while (slots_[at].index != kEmpty) {
    if (slots_[at].id == node) {
      inserted = false;
      return slots_[at].index;
    }
    at = (at + 1) & (slots_.size() - 1);
  }
  slots_[at] = Slot{node, next};
  ++size_;
  inserted = true;
  return next;
}

std::optional<uint64_t> NodeIndexMap::find(const core::NodeId& node) const {
  if (slots_.empty()) return std::nullopt;
  size_t at = slot_of(node);
  while (slots_[at].index != kEmpty) {
    if (slots_[at].id == node) return slots_[at].index;
    at = (at + 1) & (slots_.size() - 1);
  }
  return std::nullopt;
}

uint64_t GraphProjection::add_node(const core::NodeId& node) {
  bool inserted = false;
  // Passing the list's size as the next index keeps map values equal to positions in the node
  // list.
  const uint64_t index = index_.find_or_insert(node, nodes_.size(), inserted);
  if (inserted) {
    // A new node needs an offset of its own, so the grouped state must end even though no entry
    // was added.
    reopen();
    nodes_.push_back(node);
  }
  return index;
}

void GraphProjection::add_edge(const core::NodeId& source, const core::NodeId& target,
                               std::optional<double> weight) {
  const uint64_t from = add_node(source);
  const uint64_t to = add_node(target);
  add_entry(from, to, weight.value_or(1.0));
}

void GraphProjection::reopen() {
  if (!settled_) return;
  // Grouped entries are in source order; their sources come back from the offsets.
  sources_.resize(entries_.size());
  // Offsets 0, 2, 2, 3 give back sources 0, 0, 2.
  for (uint64_t u = 0; u + 1 < offsets_.size(); ++u) {
    std::fill(sources_.begin() + static_cast<ptrdiff_t>(offsets_[u]),
              sources_.begin() + static_cast<ptrdiff_t>(offsets_[u + 1]), u);
  }
  in_source_order_ = true;
  settled_ = false;
}

void GraphProjection::add_entry(uint64_t from, uint64_t to, double weight) {
  reopen();
  // While the flag holds, the last source is the largest so far, so one comparison is enough.
  if (!sources_.empty() && from < sources_.back()) in_source_order_ = false;
  sources_.push_back(from);
  entries_.push_back(Neighbour{to, weight});
}

void GraphProjection::reserve_nodes(size_t count) {
  nodes_.reserve(count);
  index_.reserve(count);
}

void GraphProjection::reserve_entries(size_t count) {
  entries_.reserve(count);
  sources_.reserve(count);
}

void GraphProjection::group_by_source() const {
  const size_t n = nodes_.size();
  offsets_.assign(n + 1, 0);
  // Sources 1, 0, 1 over two nodes give offsets 0, 1, 3, and the entries end up in the order
  // second, first, third.
  for (const uint64_t source : sources_) ++offsets_[source + 1];
  for (size_t u = 0; u < n; ++u) offsets_[u + 1] += offsets_[u];
  if (!in_source_order_) {
    std::vector<uint64_t> next(offsets_.begin(), offsets_.end() - 1);
    std::vector<Neighbour> grouped(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) grouped[next[sources_[i]]++] = entries_[i];
    entries_ = std::move(grouped);
  }
  sources_.clear();
  sources_.shrink_to_fit();
  in_source_order_ = true;
  entries_.shrink_to_fit();
  settled_ = true;
}

uint64_t GraphProjection::held_bytes() const {
  return nodes_.capacity() * sizeof(core::NodeId) + index_.memory_bytes() +
         entries_.capacity() * sizeof(Neighbour) + sources_.capacity() * sizeof(uint64_t) +
         offsets_.capacity() * sizeof(uint64_t);
}

bool GraphProjection::has_negative_weight() const {
  // Entry order does not matter here, so the scan works in either state without grouping.
  for (const Neighbour& entry : entries_) {
    if (entry.weight < 0.0) return true;
  }
  return false;
}

std::vector<std::vector<uint64_t>> undirected_neighbour_sets(const GraphProjection& projection) {
  const size_t n = projection.node_count();
  std::vector<std::vector<uint64_t>> sets(n);
  for (uint64_t u = 0; u < n; ++u) {
    for (const Neighbour& entry : projection.neighbours(u)) {
      if (entry.node == u) continue;
      sets[u].push_back(entry.node);
      sets[entry.node].push_back(u);
    }
  }
  for (std::vector<uint64_t>& set : sets) {
    // Sorting brings repeats together, which unique needs; nodes joined in both directions are
    // listed twice until then.
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    set.shrink_to_fit();
  }
  return sets;
}

}  // namespace zelkra::graph
