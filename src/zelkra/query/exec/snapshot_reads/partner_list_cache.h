// The sorted partner lists that one read view has built, kept for the view's life. The multiway
// join asks for the partners of a bound node once per binding below it (the partners of `a` once
// for every `b` of a triangle), and each answer merges the memtable view with the adjacency or the
// edge tables; the snapshot under the view never changes, so an answer stays right.
//
// Memory is bounded: every list is charged its ids plus a fixed overhead, and an insertion that
// would pass the budget empties the cache first (the join's working set then refills it); a
// list larger than the whole budget is handed back without being kept. Not thread-safe, like
// the read view that owns it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/exec/node_id_table.h"

namespace zelkra::query::exec {

class PartnerListCache {
 public:
  // 32 MiB: about two million partner ids.
  static constexpr size_t kDefaultBudgetBytes = size_t{32} << 20;
  // What one kept list costs beside its ids: the table entry, the key and the vector.
  static constexpr size_t kEntryOverheadBytes = 80;

  // What a kept list of `ids` partners is charged.
  static constexpr size_t cost_of(size_t ids) {
    return ids * sizeof(core::NodeId) + kEntryOverheadBytes;
  }

  explicit PartnerListCache(size_t budget_bytes = kDefaultBudgetBytes)
      : budget_bytes_(budget_bytes) {}

  using List = std::shared_ptr<const std::vector<core::NodeId>>;

  // The kept list of (edge_type, node, incoming), else `build()`'s answer (a vector), kept
  // when it fits. A list handed out stays valid after the cache drops it.
  template <class Build>
  List get_or_build(const std::string& edge_type, core::NodeId node, bool incoming, Build&& build) {
    Lists& lists = lists_of(edge_type)[incoming ? 1 : 0];
    if (const auto* kept = lists.find(node)) return kept->second;
    auto partners = std::make_shared<const std::vector<core::NodeId>>(build());
    const size_t cost = cost_of(partners->size());
    if (cost > budget_bytes_) return partners;
    if (cost > budget_bytes_ - used_bytes_) clear();
    used_bytes_ += cost;
    // `lists` may have been emptied, never destroyed: the per-type slots stay.
    lists.try_emplace(node, partners);
    return partners;
  }

  // Empties the cache first when `bytes` more would pass the budget, so that lists read ahead
  // together and kept one by one next are not split by an emptying halfway through them.
  void make_room(size_t bytes) {
    if (bytes <= budget_bytes_ && bytes > budget_bytes_ - used_bytes_) clear();
  }

  // Whether the list of (edge_type, node, incoming) is kept.
  bool contains(const std::string& edge_type, core::NodeId node, bool incoming) {
    return lists_of(edge_type)[incoming ? 1 : 0].find(node) != nullptr;
  }

  size_t used_bytes() const { return used_bytes_; }

 private:
  using Lists = NodeIdTable<List>;

  // The outgoing and incoming lists of one edge type; a query names few types, so a linear walk.
  std::array<Lists, 2>& lists_of(const std::string& edge_type);
  void clear();

  size_t budget_bytes_;
  size_t used_bytes_ = 0;
  std::vector<std::pair<std::string, std::array<Lists, 2>>> by_type_;
};

}  // namespace zelkra::query::exec
