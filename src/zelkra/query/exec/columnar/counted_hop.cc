#include "zelkra/query/exec/columnar/counted_hop.h"

#include <algorithm>
#include <optional>
#include <string>

namespace zelkra::query::exec::columnar {

bool counted_hop_on(const core::EnvLookup& env) {
  const std::optional<std::string> value = env("ZELKRA_COLUMNAR_COUNTED_HOP");
  return !value || *value != "0";
}

uint64_t occurrences(std::span<const core::NodeId> partners, const core::NodeId& partner) {
  const auto [first, last] = std::equal_range(partners.begin(), partners.end(), partner);
  return static_cast<uint64_t>(last - first);
}

}  // namespace zelkra::query::exec::columnar
