/*
 * Finds or adds an edge type's pair of list tables by linear walk, and clears by emptying the
 * tables in place, so slot references outlive a clear.
 */
#include "zelkra/query/exec/snapshot_reads/partner_list_cache.h"

namespace zelkra::query::exec {

std::array<PartnerListCache::Lists, 2>& PartnerListCache::lists_of(const std::string& edge_type) {
  for (auto& [name, lists] : by_type_) {
    if (name == edge_type) return lists;
  }
  return by_type_.emplace_back(edge_type, std::array<Lists, 2>{}).second;
}

void PartnerListCache::clear() {
  for (auto& [name, lists] : by_type_) {
    for (Lists& direction : lists) direction.clear();
  }
  used_bytes_ = 0;
}

}  // namespace zelkra::query::exec
