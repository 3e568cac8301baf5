/*
 * Passes property maps from staged rows to later conversions through one list guarded by mutex_.
 * keep prices each map with kept_bytes and moves it in while the budget lasts; take_all empties
 * the list and resets the total. Both change maps_ and bytes_ under the same lock, so bytes_ stays
 * the sum of the prices of the maps held.
 */
#include "zelkra/py/property_map_reserve.h"

#include <optional>
#include <string>
#include <utility>

namespace zelkra::py {

namespace {

// A map node: the entry and the tree's links and colour.
constexpr size_t kNodeBytes = sizeof(core::PropertyMap::value_type) + 4 * sizeof(void*);

// The bytes a map holds, or none when it holds a value that is not worth keeping.
std::optional<size_t> kept_bytes(const core::PropertyMap& properties) {
  size_t bytes = properties.size() * kNodeBytes;
  for (const auto& [name, value] : properties) {
    if (name.capacity() > PropertyMapReserve::kMaxTextBytes) return std::nullopt;
    switch (value.kind()) {
      case core::Value::Kind::Null:
      case core::Value::Kind::Bool:
      case core::Value::Kind::I64:
      case core::Value::Kind::F64:
      case core::Value::Kind::Date:
      case core::Value::Kind::DateTime:
        break;
      case core::Value::Kind::Str: {
        const size_t capacity = std::get<std::string>(value.data()).capacity();
        if (capacity > PropertyMapReserve::kMaxTextBytes) return std::nullopt;
        // Capacity counts, not length, since a short text may still hold a large buffer.
        bytes += capacity;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace

std::vector<core::PropertyMap> PropertyMapReserve::take_all() {
  std::vector<core::PropertyMap> maps;
  const std::lock_guard lock(mutex_);
  maps.swap(maps_);
  bytes_ = 0;
  return maps;
}

void PropertyMapReserve::keep(std::span<storage::NodeUpsertRow> rows) {
  const std::lock_guard lock(mutex_);
  for (storage::NodeUpsertRow& row : rows) {
    // bytes_ never passes the budget, so the subtraction cannot wrap. With less than one node's
    // room left, no non-empty map fits.
    if (kBudgetBytes - bytes_ < kNodeBytes) break;
    if (row.properties.empty()) continue;
    const std::optional<size_t> bytes = kept_bytes(row.properties);
    // A map too large for the remaining room is skipped, as a later, smaller one may still fit.
    if (!bytes || *bytes > kBudgetBytes - bytes_) continue;
    maps_.push_back(std::move(row.properties));
    bytes_ += *bytes;
  }
}

}  // namespace zelkra::py
