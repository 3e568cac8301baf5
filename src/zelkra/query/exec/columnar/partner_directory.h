// A directory over the ascending nodes of a partner table, for a hop that finds its sources'
// partners there one source at a time. The ids, read as 128-bit numbers (first byte highest),
// are cut into runs of equal width between the least and the greatest, about one node per run,
// and each run's first place is kept: a source is found by reading its run's one or two nodes
// where a binary search over 600k nodes reads twenty, most of them cache misses. Ids spread
// unevenly fill some runs with more nodes, which are then searched by halves: never slower than
// the whole search by more than one lookup in the directory.
//
// ZELKRA_PARTNER_DIRECTORY set to exactly `0` makes the hop search the whole table instead.
// Profile event: "Columnar.partner_directory" (once per table a directory is built for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/graph_reads.h"

namespace zelkra::query::exec::columnar {

inline constexpr const char* kPartnerDirectoryEvent = "Columnar.partner_directory";

bool partner_directory_on(const core::EnvLookup& env);

class PartnerDirectory {
 public:
  // Tables of fewer nodes are searched whole: their search is short.
  static constexpr size_t kLeastNodes = 256;

  explicit PartnerDirectory(const PartnerTable& table);

  // The partners of `node` in the table, ascending; empty when it has none (as PartnerTable::of).
  std::span<const core::NodeId> of(const core::NodeId& node) const;

  // A hop walking sources in no order misses the cache at each step of `of`: its run's entry,
  // then the run's nodes and their offsets. These ask for them ahead, a step at a time, so that
  // the misses of later sources overlap the finds before them: `prefetch_run` some sources
  // ahead, `prefetch_nodes` (which reads the run's entry) for a source nearer, `prefetch_list`
  // (which reads the run's first offset) for a nearer one still.
  void prefetch_run(const core::NodeId& node) const;
  void prefetch_nodes(const core::NodeId& node) const;
  void prefetch_list(const core::NodeId& node) const;

 private:
  // The place of `node` among the table's nodes, or their count when it is not among them.
  size_t find(const core::NodeId& node) const;
  // The first place of `node`'s run, or the count of nodes when it falls in none (or the
  // table is searched whole).
  size_t run_start(const core::NodeId& node) const;

  const PartnerTable& table_;
  unsigned __int128 least_ = 0;
  unsigned __int128 greatest_ = 0;
  unsigned shift_ = 0;
  // Per run: the first place whose node falls in that run or a later one; one entry more, the
  // count of nodes. Empty when the table is searched whole.
  std::vector<uint32_t> starts_;
};

}  // namespace zelkra::query::exec::columnar
