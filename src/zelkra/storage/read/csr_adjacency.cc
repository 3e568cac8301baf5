/*
 * Builds a compressed adjacency from sorted entries, finds one node's run in it and estimates its
 * memory. from_sorted_entries counts the distinct keys first, reserves the arrays, then fills them
 * in a second pass; find_node depends on the order and the offsets this leaves behind. Sizes are
 * summed with saturating arithmetic, so an enormous weight stays at the maximum instead of
 * wrapping to a small one.
 */
#include "zelkra/storage/read/csr_adjacency.h"

#include <fmt/format.h>

#include "zelkra/core/storage_error.h"

namespace zelkra::storage {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Bytewise order of 16-byte identifiers, compared as two big-endian 64-bit halves.
int compare_ids(const core::NodeId& a, const core::NodeId& b) {
  for (const size_t at : {size_t{0}, size_t{8}}) {
    uint64_t x = 0, y = 0;
    for (size_t i = 0; i < 8; ++i) {
      // The first byte ends up most significant, so comparing the integers gives the bytewise
      // order on a machine of any endianness.
      x = (x << 8) | a.bytes[at + i];
      y = (y << 8) | b.bytes[at + i];
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

Csr Csr::from_sorted_entries(std::string edge_type, uint64_t manifest_version,
                             EdgeDirection direction, std::span<const CsrEntry> entries) {
  // Has to precede the narrowing casts below, which would otherwise cut off large positions
  // without an error.
  if (entries.size() > kCsrMaxEntries) {
    throw core::StorageError::invariant(
        fmt::format("adjacency of {} entries exceeds the {} that 32-bit offsets address",
                    entries.size(), kCsrMaxEntries));
  }
  Csr csr;
  csr.edge_type_ = std::move(edge_type);
  csr.edge_type_.shrink_to_fit();
  csr.manifest_version_ = manifest_version;
  csr.direction_ = direction;
  size_t nodes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Only neighbours are compared, so equal keys must be adjacent; a key that came back later
    // would open a second run, and the search expects one.
    if (i == 0 || entries[i].key != entries[i - 1].key) ++nodes;
  }
  csr.node_ids_.reserve(nodes);
  csr.offsets_.reserve(nodes + 1);
  csr.partners_.reserve(entries.size());
  csr.lsns_.reserve(entries.size());
  csr.tombstones_.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const CsrEntry& e = entries[i];
    if (i == 0) {
      csr.node_ids_.push_back(e.key);
    } else if (e.key != entries[i - 1].key) {
      // Closes the previous node's run and opens this one. Keys 10, 20, 20, 30 add 1 and 3 here,
      // and the end of the build adds 4.
      csr.offsets_.push_back(static_cast<uint32_t>(i));
      csr.node_ids_.push_back(e.key);
    }
    csr.partners_.push_back(e.partner);
    csr.lsns_.push_back(e.lsn);
    csr.tombstones_.push_back(e.tombstone ? 1 : 0);
  }
  if (!entries.empty()) csr.offsets_.push_back(static_cast<uint32_t>(entries.size()));
  return csr;
}

std::optional<CsrPartnerView> Csr::find_node(const core::NodeId& node) const {
  size_t size = node_ids_.size();
  // Returns early because the comparison after the loop reads node_ids_[base] even when the loop
  // never runs.
  if (size == 0) return std::nullopt;
  size_t base = 0;
  while (size > 1) {
    const size_t half = size / 2;
    const size_t mid = base + half;
    if (compare_ids(node_ids_[mid], node) <= 0) base = mid;
    size -= half;
  }
  // The loop settles on the last id not above the node, or on the first id when all are greater,
  // so equality still has to be tested.
  if (compare_ids(node_ids_[base], node) != 0) return std::nullopt;
  const size_t start = offsets_[base];
  const size_t count = offsets_[base + 1] - start;
  return CsrPartnerView{std::span(partners_).subspan(start, count),
                        std::span(lsns_).subspan(start, count),
                        std::span(tombstones_).subspan(start, count)};
}

uint64_t Csr::estimated_bytes(uint64_t edge_type_len, uint64_t root_len) const {
  uint64_t total = 0;
  // Capacities are counted rather than sizes, so reserved but unused room weighs too.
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
