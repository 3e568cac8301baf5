/*
 * Finds a node's place in a partner table by cutting the id range into runs of equal width and
 * searching only the run the id falls in. The constructor fills starts_, which the lookups and the
 * prefetches share; where it stays empty, find searches the whole table and the prefetches do
 * nothing. The table is held by reference, so it must outlive the directory and keep its nodes
 * unchanged.
 */
#include "zelkra/query/exec/columnar/partner_directory.h"

#include <algorithm>
#include <bit>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/columnar/far_nodes.h"
#include "zelkra/query/exec/columnar/switches.h"

namespace zelkra::query::exec::columnar {

namespace {

// The bits needed to write `v`.
unsigned width_of(unsigned __int128 v) {
  const auto high = static_cast<uint64_t>(v >> 64);
  if (high != 0) return 64 + static_cast<unsigned>(std::bit_width(high));
  return static_cast<unsigned>(std::bit_width(static_cast<uint64_t>(v)));
}

}  // namespace

bool partner_directory_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_PARTNER_DIRECTORY");
}

PartnerDirectory::PartnerDirectory(const PartnerTable& table) : table_(table) {
  const std::span<const core::NodeId> nodes = table.nodes;
  const size_t n = nodes.size();
  // Places are stored in 32 bits, with the node count itself as the last entry, so n has to stay
  // below UINT32_MAX.
  if (n < kLeastNodes || n >= UINT32_MAX) return;
  least_ = kept_id_number(nodes.front());
  greatest_ = kept_id_number(nodes.back());
  // About one node per run: the runs are the greatest power of two not above the nodes.
  const unsigned run_bits = static_cast<unsigned>(std::bit_width(n)) - 1;
  // For 300 nodes run_bits is 8; a range of 20 bits then gives a shift of 12 and 129 to 256 runs,
  // as the range's top bit is set. A range of no more than run_bits bits gives a shift of 0: one
  // id per run.
  const unsigned spread = width_of(greatest_ - least_);
  shift_ = spread > run_bits ? spread - run_bits : 0;
  const auto runs = static_cast<size_t>((greatest_ - least_) >> shift_) + 1;
  starts_.resize(runs + 1);
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    // A run without nodes takes the place of the next node: nodes in runs 0, 0 and 3 give starts_
    // 0, 2, 2, 2, 3, so run 1 is the empty span from 2 to 2.
    const auto run = static_cast<size_t>((kept_id_number(nodes[i]) - least_) >> shift_);
    while (next <= run) starts_[next++] = static_cast<uint32_t>(i);
  }
  while (next <= runs) starts_[next++] = static_cast<uint32_t>(n);
  core::profile::record(kPartnerDirectoryEvent, 0);
}

size_t PartnerDirectory::find(const core::NodeId& node) const {
  const std::span<const core::NodeId> nodes = table_.nodes;
  size_t first = 0;
  size_t last = nodes.size();
  if (!starts_.empty()) {
    const unsigned __int128 number = kept_id_number(node);
    // Tested before subtracting: an id below least_ would wrap round, and one above greatest_
    // could index past starts_.
    if (number < least_ || number > greatest_) return nodes.size();
    const auto run = static_cast<size_t>((number - least_) >> shift_);
    first = starts_[run];
    last = starts_[run + 1];
  }
  const auto it = std::lower_bound(nodes.begin() + static_cast<ptrdiff_t>(first),
                                   nodes.begin() + static_cast<ptrdiff_t>(last), node);
  // Reaching last means absent, and is tested first because last may be the end of the nodes.
  if (it == nodes.begin() + static_cast<ptrdiff_t>(last) || !(*it == node)) return nodes.size();
  return static_cast<size_t>(it - nodes.begin());
}

void PartnerDirectory::prefetch_run(const core::NodeId& node) const {
  if (starts_.empty()) return;
  const unsigned __int128 number = kept_id_number(node);
  if (number < least_ || number > greatest_) return;
  __builtin_prefetch(&starts_[static_cast<size_t>((number - least_) >> shift_)]);
}

size_t PartnerDirectory::run_start(const core::NodeId& node) const {
  if (starts_.empty()) return table_.nodes.size();
  const unsigned __int128 number = kept_id_number(node);
  if (number < least_ || number > greatest_) return table_.nodes.size();
  return starts_[static_cast<size_t>((number - least_) >> shift_)];
}

void PartnerDirectory::prefetch_nodes(const core::NodeId& node) const {
  const size_t first = run_start(node);
  if (first >= table_.nodes.size()) return;
  __builtin_prefetch(&table_.nodes[first]);
  __builtin_prefetch(&table_.offsets[first]);
}

void PartnerDirectory::prefetch_list(const core::NodeId& node) const {
  const size_t first = run_start(node);
  if (first >= table_.nodes.size()) return;
  const uint64_t at = table_.offsets[first];
  // Where the lists from this place on are empty, the offset equals the partner count and there is
  // no element to address.
  if (at < table_.partners.size()) __builtin_prefetch(&table_.partners[at]);
}

std::span<const core::NodeId> PartnerDirectory::of(const core::NodeId& node) const {
  const size_t i = find(node);
  if (i == table_.nodes.size()) return {};
  return table_.partners.subspan(table_.offsets[i], table_.offsets[i + 1] - table_.offsets[i]);
}

}  // namespace zelkra::query::exec::columnar
