// The text form of the counts that node table settings take from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::sst::nodes {

// A decimal u64 with an optional leading "+": no spaces, no "-", not 0 and within range.
inline std::optional<uint64_t> parse_positive_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto times_ten = core::checked_mul(value, 10);
    const auto next =
        times_ten ? core::checked_add(*times_ten, uint64_t(c - '0')) : std::optional<uint64_t>();
    if (!next) return std::nullopt;
    value = *next;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace zelkra::storage::sst::nodes
