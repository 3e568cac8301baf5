/*
 * Finds whether a tuple is new by hashing its cells' kinds and payloads, then comparing it cell by
 * cell with kept tuples of that hash, so a collision alone never drops a distinct row.
 */
#include "zelkra/query/exec/columnar/distinct_cells.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string>
#include <string_view>

#include "zelkra/query/exec/columnar/switches.h"

namespace zelkra::query::exec::columnar {
namespace {

// The payload bits of a scalar cell; a Float's as its identity text writes them (0.0 and -0.0
// alike).
uint64_t payload_of(const cells::Cell& c) {
  switch (c.kind) {
    case cells::CellKind::Bool:
      return c.b ? 1 : 0;
    case cells::CellKind::Int:
      return static_cast<uint64_t>(c.i);
    case cells::CellKind::Float:
      // Both zeros equal 0 and give the same bits; any other float, NaN included, matches only its
      // own bit pattern.
      return c.f == 0 ? uint64_t{0} : std::bit_cast<uint64_t>(c.f);
    default:
      return 0;
  }
}

bool same_cell(const cells::Cell& a, const cells::Cell& b) {
  // Payloads alone would confuse kinds: true and Integer 1 both give 1.
  if (a.kind != b.kind) return false;
  return a.kind == cells::CellKind::Text ? a.s == b.s : payload_of(a) == payload_of(b);
}

}  // namespace

bool distinct_cells_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_DISTINCT_CELLS");
}

bool distinct_far_cells_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_DISTINCT_FAR_CELLS");
}

std::optional<bool> DistinctCells::first(std::span<const cells::Cell> row) {
  uint64_t h = 0x6A09E667F3BCC909ull;
  for (const cells::Cell& c : row) {
    if (c.kind == cells::CellKind::Other) return std::nullopt;
    const uint64_t part =
        c.kind == cells::CellKind::Text ? std::hash<std::string_view>()(c.s) : payload_of(c);
    h = mix_hash(h ^ (part + static_cast<uint64_t>(c.kind) * 0x9E3779B97F4A7C15ull));
  }
  const auto found = places_.find_or_add(h, [&](uint32_t t) {
    for (size_t i = 0; i < width_; ++i) {
      // Tuple t starts at t * width_: with width 2, tuple 3 is cells 6 and 7.
      if (!same_cell(kept_[t * width_ + i], row[i])) return false;
    }
    return true;
  });
  // Appending exactly when a place is added keeps place numbers and kept tuples in step.
  if (found.second) kept_.insert(kept_.end(), row.begin(), row.end());
  return found.second;
}

}  // namespace zelkra::query::exec::columnar
