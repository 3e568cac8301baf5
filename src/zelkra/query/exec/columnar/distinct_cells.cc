#include "zelkra/query/exec/columnar/distinct_cells.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string>
#include <string_view>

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
      return c.f == 0 ? uint64_t{0} : std::bit_cast<uint64_t>(c.f);
    default:
      return 0;
  }
}

bool same_cell(const cells::Cell& a, const cells::Cell& b) {
  if (a.kind != b.kind) return false;
  return a.kind == cells::CellKind::Text ? a.s == b.s : payload_of(a) == payload_of(b);
}

uint64_t mix_cell_hash(uint64_t h) {
  h ^= h >> 31;
  h *= 0x7FB5D329728EA185ull;
  h ^= h >> 27;
  h *= 0x81DADEF4BC2DD44Dull;
  return h ^ (h >> 33);
}

}  // namespace

bool distinct_cells_on(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_DISTINCT_CELLS");
  return !raw || *raw != "0";
}

std::optional<bool> DistinctCells::first(std::span<const cells::Cell> row) {
  uint64_t h = 0x6A09E667F3BCC909ull;
  for (const cells::Cell& c : row) {
    if (c.kind == cells::CellKind::Other) return std::nullopt;
    const uint64_t part =
        c.kind == cells::CellKind::Text ? std::hash<std::string_view>()(c.s) : payload_of(c);
    h = mix_cell_hash(h ^ (part + static_cast<uint64_t>(c.kind) * 0x9E3779B97F4A7C15ull));
  }
  if ((hashes_.size() + 1) * 2 > table_.size()) grow();
  const size_t mask = table_.size() - 1;
  for (size_t at = h & mask;; at = (at + 1) & mask) {
    const uint32_t slot = table_[at];
    if (slot == 0) {
      table_[at] = static_cast<uint32_t>(hashes_.size() + 1);
      hashes_.push_back(h);
      kept_.insert(kept_.end(), row.begin(), row.end());
      return true;
    }
    const size_t t = slot - 1;
    if (hashes_[t] != h) continue;
    bool same = true;
    for (size_t i = 0; i < width_ && same; ++i) same = same_cell(kept_[t * width_ + i], row[i]);
    if (same) return false;
  }
}

void DistinctCells::grow() {
  std::vector<uint32_t> bigger(std::max<size_t>(256, table_.size() * 2), 0);
  const size_t mask = bigger.size() - 1;
  for (size_t i = 0; i < hashes_.size(); ++i) {
    size_t at = hashes_[i] & mask;
    while (bigger[at] != 0) at = (at + 1) & mask;
    bigger[at] = static_cast<uint32_t>(i + 1);
  }
  table_ = std::move(bigger);
}

}  // namespace zelkra::query::exec::columnar
