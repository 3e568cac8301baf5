/*
 * Sizes, searches and weighs the compressed adjacency arrays. reserve_exactly readies them before
 * from_sorted_entries fills them in one pass; find_node then turns a node id into views of its
 * run, and estimated_bytes reports what holding the result costs. The views point into the Csr's
 * own vectors, so they are valid only while that Csr lives.
 */
#include "zelkra/storage/read/adjacency/csr_adjacency.h"

#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"

namespace zelkra::storage {
namespace {

using core::saturating_add;

using core::saturating_mul;

// Bytewise order of 16-byte identifiers, compared as two big-endian 64-bit halves.
int compare_ids(const core::NodeId& a, const core::NodeId& b) {
  for (const size_t at : {size_t{0}, size_t{8}}) {
    uint64_t x = 0, y = 0;
    for (size_t i = 0; i < 8; ++i) {
      x = (x << 8) | a.bytes[at + i];
      y = (y << 8) | b.bytes[at + i];
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

void Csr::reserve_exactly(size_t nodes, size_t entries) {
  // Checked before any array is reserved; from_sorted_entries narrows entry positions to uint32_t
  // and relies on this bound.
  if (entries > kCsrMaxEntries) {
    throw core::StorageError::invariant(
        fmt::format("adjacency of {} entries exceeds the {} that 32-bit offsets address", entries,
                    kCsrMaxEntries));
  }
  node_ids_.reserve(nodes);
  offsets_.reserve(nodes + 1);
  partners_.reserve(entries);
  lsns_.reserve(entries);
  tombstones_.reserve(entries);
}

std::optional<CsrPartnerView> Csr::find_node(const core::NodeId& node) const {
  size_t size = node_ids_.size();
  if (size == 0) return std::nullopt;
  size_t base = 0;
  while (size > 1) {
    const size_t half = size / 2;
    const size_t mid = base + half;
    // A node that is present stays within [base, base + size). With ids 10, 20, 30 and node 20,
    // base moves to 1, then 30 proves too great and size falls to 1.
    if (compare_ids(node_ids_[mid], node) <= 0) base = mid;
    size -= half;
  }
  if (compare_ids(node_ids_[base], node) != 0) return std::nullopt;
  // The closing offset makes base + 1 a valid index for the last node too.
  const size_t start = offsets_[base];
  const size_t count = offsets_[base + 1] - start;
  return CsrPartnerView{std::span(partners_).subspan(start, count),
                        std::span(lsns_).subspan(start, count),
                        std::span(tombstones_).subspan(start, count)};
}

uint64_t Csr::estimated_bytes(uint64_t edge_type_len, uint64_t root_len) const {
  uint64_t total = 0;
  for (const uint64_t part :
       {saturating_mul(node_ids_.capacity(), 16), saturating_mul(offsets_.capacity(), 4),
        saturating_mul(partners_.capacity(), 16), saturating_mul(lsns_.capacity(), 8),
        static_cast<uint64_t>(tombstones_.capacity()), static_cast<uint64_t>(edge_type_.capacity()),
        uint64_t{280}, edge_type_len, root_len, uint64_t{192}}) {
    total = saturating_add(total, part);
  }
  return total;
}

}  // namespace zelkra::storage
