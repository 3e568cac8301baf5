// MemtableIndex: derived state kept beside the memtable so that property lookups and node
// counts need not rescan the memtable or the tables on every query.
//
//   generation        names one version of the committed content; moved on by one by every
//                     commit that wrote a node (apply_batch) and every schema change (clear)
//   generation_cache  the node counts of the current generation, once somebody computed them
//   claimants         the claimant map in force (claimant_map.h), replaced as a whole
//   label members     the nodes whose memtable entry carried each label
//                     (memtable_label_members.h), replaced as a whole; unknown (null) from the
//                     start until the owner sets them for the memtable it holds, and after a
//                     batch that came without its members, until the next flush
//   lookup caches     results of property lookups, kept for one generation
//   stats             sixteen counters (memtable_index_stats.h)
//
// Everything that depends on content is stamped with a generation; a result offered for a
// generation that has moved on is refused, so a reader never sees a mixture of two.
//
// Locks, outermost first: `lock_` (held by apply_batch, clear, capture and the flush's claimant
// reset, which all run under the client's writer mutex); then generation_cache_lock_, inside
// which a ClaimantMap's lock (capture) or one MemtableGenerationCache's lock (apply_batch) may
// be taken; the write locks of the two lookup caches and of claimants are taken one at a time.
// Reads on snapshots never take `lock_`. New objects are built before any write lock is taken
// and only handles are swapped under it, so no holder can fail half-way through a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelkra/core/ids/keyed_hash.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/memtable/claimant_map.h"
#include "zelkra/storage/memtable/memtable_index_stats.h"
#include "zelkra/storage/memtable/memtable_label_members.h"
#include "zelkra/storage/memtable/node_label_changes.h"

namespace zelkra::storage {

using NodeCounts = std::unordered_map<std::string, uint64_t, core::KeyedHash>;

// Live node counts of one generation. Invariant: every count lies in [1, total]; a label with
// no live node has no entry.
struct NodeCountMap {
  NodeCounts counts;
  uint64_t total = 0;
};

// The node-count cache of exactly one generation. Snapshots keep the object of their
// generation after the index has moved on.
class MemtableGenerationCache {
 public:
  struct Count {
    bool known = false;
    uint64_t value = 0;
    friend bool operator==(const Count&, const Count&) = default;
  };
  // Without a label the total; with one, its count (0 when it has no entry). Unknown while
  // the cache holds no counts.
  Count node_count(std::optional<std::string_view> label) const;
  // Replaces the content: with the counts when they keep the invariant, with nothing otherwise.
  void store_node_counts(uint64_t total, NodeCounts counts);
  std::shared_ptr<const NodeCountMap> counts() const;

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const NodeCountMap> content_;
};

struct ClaimChange {
  std::optional<IndexKey> old_key;
  core::NodeId node;
  std::optional<IndexKey> new_key;
};

// The claimant changes of one batch, computed against the pairs the commit read from the
// claimant map in force (`tracked`); entries added after that read are dropped at apply.
struct ClaimantDelta {
  std::set<LabelProperty> tracked;
  std::map<LabelProperty, std::vector<ClaimChange>> changes;
  uint64_t entry_count = 0;  // added to claimant_builds
};

// The claims of one stored node version: its label names and, for the properties asked for,
// their index keys.
struct NodeClaims {
  std::set<std::string> labels;
  std::map<std::string, IndexKey> keys;
};

// The result of a property lookup, kept (never read) by the index: index key to the candidate
// nodes of that key. Keys collide, so the reads confirm each candidate's value.
using LookupCandidates = std::unordered_map<IndexKey, std::vector<core::NodeId>, core::KeyedHash>;
using LookupResult = std::shared_ptr<const LookupCandidates>;

class MemtableIndex;

// What a snapshot holds of the index: one generation and the objects of that generation.
struct MemtableIndexCapture {
  uint64_t generation = 0;
  std::shared_ptr<MemtableIndex> index;
  std::shared_ptr<MemtableGenerationCache> counts;
  std::shared_ptr<ClaimantMap> claimants;
  SharedLabelMembers label_members;  // null: unknown
};

class MemtableIndex {
 public:
  // The steps of apply_batch and clear in their order; reported to the step observer.
  enum class Step {
    GenerationMoved,
    LookupCacheEmptied,
    ClaimantsSwapped,
    AnyLabelCacheEmptied,
    CountsInstalled
  };

  // Recovery's choice of starting generation; only equality of generations is ever tested.
  explicit MemtableIndex(uint64_t starting_generation);
  MemtableIndex(const MemtableIndex&) = delete;
  MemtableIndex& operator=(const MemtableIndex&) = delete;

  uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  MemtableIndexStats& stats() noexcept { return stats_; }

  // The claims of one stored node version (a NodeWriteRecord JSON; absent for a tombstone or no
  // entry gives none). `label_names` is the label dictionary in id order; `properties` selects
  // the keys to compute (none: no keys). Throws the record's decoding StorageError, or
  // StorageError::Invariant for a label id outside the dictionary.
  static std::optional<NodeClaims> node_claimant_delta(std::optional<std::string_view> record,
                                                       const core::NodeId& node,
                                                       std::span<const std::string> label_names,
                                                       const std::set<std::string>* properties);

  // After a published commit that wrote a node: moves the generation on, empties the lookup
  // caches, installs the claimant map maintained by `delta` (empty without one) and the node
  // counts derived through `changes` (none without them or when they do not derive), and adds
  // `members` (the batch's node writes) to the label members, which become unknown without them.
  void apply_batch(std::optional<NodeLabelChanges> changes, std::optional<ClaimantDelta> delta,
                   std::optional<std::vector<MemtableLabelMembers::Added>> members = std::nullopt);
  // After a published schema change: moves the generation on, empties the lookup caches and the
  // claimant map; the node counts carry over.
  void clear();
  // After a flush wrote the memtable out: an empty claimant map and no label members; nothing
  // else changes.
  void reset_claimants();
  // The label members of the memtable the session opened with (null: unknown).
  void set_label_members(SharedLabelMembers members);

  static MemtableIndexCapture capture(const std::shared_ptr<MemtableIndex>& index);

  // The claimant map in force.
  std::shared_ptr<ClaimantMap> claimants() const;
  // True when the current generation's cache holds node counts.
  bool has_node_counts() const;

  LookupResult cached_lookup(const std::string& label, const std::string& property,
                             uint64_t generation) const;
  void cache_lookup(std::string label, std::string property, LookupResult result,
                    uint64_t generation);
  LookupResult any_label_lookup(const std::string& property, uint64_t generation) const;
  void cached_any_label_lookup(std::string property, LookupResult result, uint64_t generation);
  void cache_node_count(uint64_t generation, uint64_t total, NodeCounts counts);

  // Test seam: called with `lock_` held after each step of apply_batch and clear.
  void set_step_observer(std::function<void(Step)> observer) { observer_ = std::move(observer); }

 private:
  using LabelLookupTable = std::unordered_map<std::tuple<std::string, uint64_t, std::string>,
                                              LookupResult, core::KeyedHash>;
  using AnyLabelLookupTable =
      std::unordered_map<std::pair<uint64_t, std::string>, LookupResult, core::KeyedHash>;

  // Swaps in empty lookup tables and claimant map `next`, in the order of the steps; the
  // replaced objects go to `retired` so that they are released after `lock_`.
  struct Retired {
    LabelLookupTable lookups;
    AnyLabelLookupTable any_label;
    std::shared_ptr<ClaimantMap> claimants;
  };
  void swap_generation_state(std::shared_ptr<ClaimantMap> next, Retired& retired);
  std::shared_ptr<MemtableGenerationCache> cache_of_locked(uint64_t generation);
  void observe(Step step) {
    if (observer_) observer_(step);
  }

  mutable std::shared_mutex lookup_lock_;
  LabelLookupTable lookup_cache_;
  mutable std::shared_mutex any_label_lock_;
  AnyLabelLookupTable any_label_lookup_cache_;
  mutable std::shared_mutex generation_cache_lock_;
  uint64_t cached_generation_;
  std::shared_ptr<MemtableGenerationCache> generation_cache_;
  mutable std::shared_mutex claimants_lock_;
  std::shared_ptr<ClaimantMap> claimants_;
  SharedLabelMembers label_members_;  // under `lock_`; unknown until set_label_members or a flush
  std::atomic<uint64_t> generation_;
  MemtableIndexStats stats_;
  std::mutex lock_;
  std::function<void(Step)> observer_;
};

}  // namespace zelkra::storage
