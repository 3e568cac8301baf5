#include "zelkra/py/convert/property_map_reserve.h"

#include <algorithm>
#include <utility>

namespace zelkra::py {

std::vector<core::PropertyMap> PropertyMapReserve::take_all() {
  std::vector<core::PropertyMap> maps;
  const std::lock_guard lock(mutex_);
  maps.swap(maps_);
  bytes_ = 0;
  return maps;
}

void PropertyMapReserve::keep(std::span<storage::NodeUpsertRow> rows,
                              std::span<const uint32_t> kept_bytes) {
  const std::lock_guard lock(mutex_);
  // Room for every map at once: moving a map on a regrowth touches its tree.
  maps_.reserve(maps_.size() + std::min(rows.size(), kBudgetBytes / kNodeBytes));
  for (size_t i = 0; i < rows.size() && i < kept_bytes.size(); ++i) {
    if (kept_bytes[i] == 0 || rows[i].properties.empty()) continue;
    if (kept_bytes[i] > kBudgetBytes - bytes_) break;
    maps_.push_back(std::move(rows[i].properties));
    bytes_ += kept_bytes[i];
  }
}

}  // namespace zelkra::py
