/*
 * Keeps node counts, claimant maps, label members and lookup results in step with the committed
 * content. A commit or schema change runs under `lock_`: it moves the generation on, swaps in new
 * state piece by piece and lets the old state go after the lock. Results computed outside that
 * lock come back with the generation they were computed for and are refused once it has passed.
 * The helpers at the top derive the next counts and claims from the current ones, so that a batch
 * need not force a recount or a rebuild.
 */
#include "zelkra/storage/memtable/memtable_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"

namespace zelkra::storage {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Zero counts fail as well as counts above the total. With a total of 3, {A: 3} passes while {A:
// 4} and {A: 0} fail; an empty map passes with any total.
bool counts_consistent(const NodeCounts& counts, uint64_t total) {
  for (const auto& [label, count] : counts) {
    if (count == 0 || count > total) return false;
  }
  return true;
}

// The counts of the next generation: `counts` with every change applied in order; none when a
// step breaks the invariant (a label count below zero or above the total, a total out of range).
// Each label id finds its count once; counts that reach zero are dropped at the end.
std::optional<NodeCountMap> derive_node_counts(NodeCountMap counts,
                                               const NodeLabelChanges& changes) {
  const std::vector<std::string>& names = changes.label_names();
  std::vector<uint64_t*> slots(names.size(), nullptr);  // references stay valid on rehash
  // Without `create`, a label that has no entry gives null and is looked up again next time. Ids
  // index `slots` unchecked, so they must be below the number of label names.
  auto slot = [&](uint32_t id, bool create) -> uint64_t* {
    if (slots[id] == nullptr) {
      if (create) {
        slots[id] = &counts.counts.try_emplace(names[id], 0).first->second;
      } else if (auto it = counts.counts.find(names[id]); it != counts.counts.end()) {
        slots[id] = &it->second;
      }
    }
    return slots[id];
  };
  // The binary search needs each side's ids in ascending order. An absent side contains nothing.
  auto contains = [](const NodeLabelChanges::Side& side, uint32_t id) {
    return side && std::binary_search(side->begin(), side->end(), id);
  };
  // An absent `before` means the node is new, an absent `after` that it is gone. A node going from
  // labels {0, 1} to {1, 2} leaves the total alone, lowers label 0, skips label 1 and raises label
  // 2.
  for (size_t i = 0; i < changes.size(); ++i) {
    const NodeLabelChanges::Side before = changes.before(i);
    const NodeLabelChanges::Side after = changes.after(i);
    if (before && !after) {
      if (counts.total == 0) return std::nullopt;
      --counts.total;
    } else if (!before && after) {
      if (counts.total == kMaxU64) return std::nullopt;
      ++counts.total;
    }
    if (before) {
      for (uint32_t id : *before) {
        if (contains(after, id)) continue;
        uint64_t* count = slot(id, false);
        if (count == nullptr || *count == 0) return std::nullopt;
        --*count;
      }
    }
    if (after) {
      for (uint32_t id : *after) {
        if (contains(before, id)) continue;
        uint64_t* count = slot(id, true);
        if (*count == kMaxU64) return std::nullopt;
        ++*count;
      }
    }
  }
  // Erasing has to wait until here because `slots` points into the map, and a count that reached
  // zero may rise again later in the batch. The comparison with the total waits too, as a removal
  // lowers the total before the label counts.
  std::erase_if(counts.counts, [](const auto& entry) { return entry.second == 0; });
  for (const auto& [label, count] : counts.counts) {
    if (count > counts.total) return std::nullopt;
  }
  return counts;
}

// The claims of `claims` with one pair's changes applied in order; unchanged paths are shared.
std::shared_ptr<const ValueClaims> apply_claim_changes(const ValueClaims& claims,
                                                       const std::vector<ClaimChange>& list) {
  auto next = std::make_shared<ValueClaims>(claims);
  for (const ClaimChange& change : list) {
    // Remove comes before add so that a change whose old and new keys are equal leaves the node in
    // place; the other order would drop it.
    if (change.old_key) next->remove(*change.old_key, change.node);
    if (change.new_key) next->add(*change.new_key, change.node);
  }
  return next;
}

// The claimant map after a batch: the entries the commit tracked, maintained by its changes.
// Entries added after the commit read the map do not reflect the batch and are dropped.
std::shared_ptr<ClaimantMap> maintained_claimants(const ClaimantMap& current,
                                                  const ClaimantDelta& delta) {
  const ClaimantMap::Entries entries = current.entries();
  if (entries.empty()) return std::make_shared<ClaimantMap>();
  ClaimantMap::Entries next;
  // If the map holds pairs A, B and C, the commit tracked A and B, and only A changed, the result
  // has new claims for A, the same object for B and no C.
  for (const auto& [pair, claims] : entries) {
    if (!delta.tracked.contains(pair)) continue;
    const auto changes = delta.changes.find(pair);
    next.insert_or_assign(pair, changes == delta.changes.end()
                                    ? claims
                                    : apply_claim_changes(*claims, changes->second));
  }
  return std::make_shared<ClaimantMap>(std::move(next));
}

// Comparing with `kMaxU64 - b` avoids the wraparound that testing the sum would run into: for a =
// kMaxU64 - 1 and b = 3 the test is true and the result is kMaxU64.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

}  // namespace

MemtableGenerationCache::Count MemtableGenerationCache::node_count(
    std::optional<std::string_view> label) const {
  std::shared_lock guard(lock_);
  if (!content_) return {};
  if (!label) return {true, content_->total};
  const auto it = content_->counts.find(std::string(*label));
  return {true, it == content_->counts.end() ? 0 : it->second};
}

void MemtableGenerationCache::store_node_counts(uint64_t total, NodeCounts counts) {
  std::shared_ptr<const NodeCountMap> next;
  if (counts_consistent(counts, total)) {
    next = std::make_shared<const NodeCountMap>(NodeCountMap{std::move(counts), total});
  }
  std::unique_lock guard(lock_);
  content_.swap(next);  // the previous content is released after the lock
}

// The handle stays usable after the lock is released: the content is const, and a later store
// replaces the object instead of changing it.
std::shared_ptr<const NodeCountMap> MemtableGenerationCache::counts() const {
  std::shared_lock guard(lock_);
  return content_;
}

// The claimant map starts empty but not null, since apply_batch dereferences it without a test.
MemtableIndex::MemtableIndex(uint64_t starting_generation)
    : cached_generation_(starting_generation),
      generation_cache_(std::make_shared<MemtableGenerationCache>()),
      claimants_(std::make_shared<ClaimantMap>()),
      generation_(starting_generation) {}

std::optional<NodeClaims> MemtableIndex::node_claimant_delta(
    std::optional<std::string_view> record, const core::NodeId& node,
    std::span<const std::string> label_names, const std::set<std::string>* properties) {
  if (!record) return std::nullopt;
  core::NodeWriteRecord decoded = core::NodeWriteRecord::from_json(*record);
  NodeClaims claims;
  for (uint32_t id : decoded.labels) {
    if (id >= label_names.size()) {
      throw core::StorageError::invariant(
          fmt::format("memtable claimant delta for node {} references unknown label id {}",
                      node.to_string(), id));
    }
    claims.labels.insert(label_names[id]);
  }
  if (properties != nullptr) {
    for (const auto& [name, value] : decoded.properties) {
      if (!properties->contains(name)) continue;
      // A selected property whose value has no index key is left out, so in the result it looks
      // the same as a property the node does not have.
      if (auto key = value.index_key()) claims.keys.emplace(name, std::move(*key));
    }
  }
  return claims;
}

// The caller must hold `lock_` and have moved the generation on already. Otherwise a result for
// the old generation could still pass the stores' test and enter a table just emptied.
void MemtableIndex::swap_generation_state(std::shared_ptr<ClaimantMap> next, Retired& retired) {
  // Built before the write locks: constructing a table draws a fresh hashing key.
  LabelLookupTable empty_lookups;
  AnyLabelLookupTable empty_any_label;
  {
    std::unique_lock guard(lookup_lock_);
    lookup_cache_.swap(empty_lookups);
  }
  retired.lookups = std::move(empty_lookups);
  observe(Step::LookupCacheEmptied);
  {
    std::unique_lock guard(claimants_lock_);
    claimants_.swap(next);
  }
  retired.claimants = std::move(next);
  observe(Step::ClaimantsSwapped);
  {
    std::unique_lock guard(any_label_lock_);
    any_label_lookup_cache_.swap(empty_any_label);
  }
  retired.any_label = std::move(empty_any_label);
  observe(Step::AnyLabelCacheEmptied);
}

void MemtableIndex::apply_batch(std::optional<NodeLabelChanges> changes,
                                std::optional<ClaimantDelta> delta,
                                std::optional<std::vector<MemtableLabelMembers::Added>> members) {
  // Locals are destroyed in reverse order, so these three have to stay declared above
  // `index_guard` for the old objects to outlive the lock.
  Retired retired;  // released after `lock_`
  std::shared_ptr<MemtableGenerationCache> retired_cache;
  SharedLabelMembers retired_members;
  std::unique_lock index_guard(lock_);
  // Built before anything changes: a failure leaves the index as it was.
  SharedLabelMembers next_members;
  // Both parts are needed: once the members are unknown, a batch cannot make them known again,
  // because nodes written earlier would be absent from them.
  if (members && label_members_) {
    next_members =
        std::make_shared<const MemtableLabelMembers>(label_members_->with_added(*members));
  }
  // Stays the current generation until the increment below, as only apply_batch and clear move it
  // and both hold `lock_`.
  const uint64_t g = generation();

  std::optional<NodeCountMap> current;
  {
    std::shared_lock guard(generation_cache_lock_);
    if (cached_generation_ == g && generation_cache_) {
      // Copies the counts, since snapshots of g may share the const original while the derivation
      // changes its own copy in place.
      if (auto counts = generation_cache_->counts()) current = *counts;
    }
  }

  std::shared_ptr<ClaimantMap> next_claimants;
  if (delta) {
    stats_.add(MemtableIndexStats::kClaimantBuilds, delta->entry_count);
    uint64_t change_count = 0;
    for (const auto& [pair, list] : delta->changes) {
      change_count = saturating_add(change_count, list.size());
    }
    stats_.add(MemtableIndexStats::kClaimantUpdates, change_count);
    // Reads the map in force now, which may have gained entries since the commit looked at it;
    // `tracked` sorts those out.
    next_claimants = maintained_claimants(*claimants(), *delta);
  } else {
    // Without a delta nothing tells which claims the batch changed, so no entry can be carried
    // over.
    next_claimants = std::make_shared<ClaimantMap>();
  }

  // The generation moves on before any cache is emptied, so a result computed for g that
  // arrives from now on fails the generation test of the stores.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  observe(Step::GenerationMoved);
  swap_generation_state(std::move(next_claimants), retired);

  auto next_cache = std::make_shared<MemtableGenerationCache>();
  // When either part is absent or the derivation fails, the new cache stays empty and the counts
  // are unknown until cache_node_count supplies them.
  if (current && changes) {
    if (auto derived = derive_node_counts(std::move(*current), *changes)) {
      next_cache->store_node_counts(derived->total, std::move(derived->counts));
    }
  }
  {
    std::unique_lock guard(generation_cache_lock_);
    // Number and cache change under one lock, so has_node_counts and cache_of_locked cannot pair
    // the new number with the old cache.
    cached_generation_ = g + 1;
    generation_cache_.swap(next_cache);
  }
  retired_cache = std::move(next_cache);
  observe(Step::CountsInstalled);
  // A null `next_members` makes the members unknown from here on.
  retired_members = std::exchange(label_members_, std::move(next_members));
}

void MemtableIndex::clear() {
  Retired retired;
  std::unique_lock index_guard(lock_);
  const uint64_t g = generation();
  // The same cache object goes on to serve g + 1, so snapshots of g and later captures share it.
  std::shared_ptr<MemtableGenerationCache> kept;
  {
    std::shared_lock guard(generation_cache_lock_);
    if (cached_generation_ == g) kept = generation_cache_;
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
  observe(Step::GenerationMoved);
  swap_generation_state(std::make_shared<ClaimantMap>(), retired);
  // A schema change changes no data: the counts of g are those of g + 1.
  if (!kept) kept = std::make_shared<MemtableGenerationCache>();
  {
    std::unique_lock guard(generation_cache_lock_);
    cached_generation_ = g + 1;
    generation_cache_.swap(kept);
  }
  observe(Step::CountsInstalled);
  // `kept` is declared after the guard and would be destroyed before it; the explicit unlock lets
  // go of the lock first.
  index_guard.unlock();
}

void MemtableIndex::reset_claimants() {
  auto next = std::make_shared<ClaimantMap>();
  // Empty but not null: the members are known to be none, so the next batch that brings its own
  // can extend them.
  SharedLabelMembers members = std::make_shared<const MemtableLabelMembers>();
  std::unique_lock index_guard(lock_);
  {
    std::unique_lock guard(claimants_lock_);
    claimants_.swap(next);
  }
  label_members_.swap(members);
  index_guard.unlock();
}

void MemtableIndex::set_label_members(SharedLabelMembers members) {
  std::unique_lock index_guard(lock_);
  label_members_.swap(members);
  index_guard.unlock();
}

// Under generation_cache_lock_ held for writing: the cache object of `generation`, created and
// installed when the one in place belongs to another generation.
std::shared_ptr<MemtableGenerationCache> MemtableIndex::cache_of_locked(uint64_t generation) {
  if (cached_generation_ != generation || !generation_cache_) {
    cached_generation_ = generation;
    generation_cache_ = std::make_shared<MemtableGenerationCache>();
  }
  return generation_cache_;
}

MemtableIndexCapture MemtableIndex::capture(const std::shared_ptr<MemtableIndex>& index) {
  MemtableIndexCapture captured;
  // Held across all the reads, so no apply_batch or clear can run in between and the parts belong
  // to one generation.
  std::unique_lock index_guard(index->lock_);
  captured.generation = index->generation();
  {
    // A write lock, because cache_of_locked may install a new cache.
    std::unique_lock guard(index->generation_cache_lock_);
    captured.counts = index->cache_of_locked(captured.generation);
    std::shared_lock claimants_guard(index->claimants_lock_);
    captured.claimants = index->claimants_;
  }
  captured.label_members = index->label_members_;
  index_guard.unlock();
  captured.index = index;
  return captured;
}

std::shared_ptr<ClaimantMap> MemtableIndex::claimants() const {
  std::shared_lock guard(claimants_lock_);
  return claimants_;
}

bool MemtableIndex::has_node_counts() const {
  std::shared_lock guard(generation_cache_lock_);
  // While apply_batch has moved the generation but the cache in place still belongs to the
  // previous one, the answer is false.
  return cached_generation_ == generation() && generation_cache_ &&
         generation_cache_->counts() != nullptr;
}

LookupResult MemtableIndex::cached_lookup(const std::string& label, const std::string& property,
                                          uint64_t generation) const {
  std::shared_lock guard(lookup_lock_);
  // The generation is part of the key, so a result stored for 7 cannot answer a lookup for 8. Null
  // means that nothing is cached.
  const auto it = lookup_cache_.find({label, generation, property});
  return it == lookup_cache_.end() ? nullptr : it->second;
}

void MemtableIndex::cache_lookup(std::string label, std::string property, LookupResult result,
                                 uint64_t generation) {
  // Turns away late results without taking the lock. If a result for 7 passes here and the
  // generation then moves to 8, it either enters the table before the swap and is thrown out with
  // it, or gets the lock later and fails the second test.
  if (generation != this->generation()) return;
  std::unique_lock guard(lookup_lock_);
  // Tested again under the lock: apply_batch moves the generation before it empties the table.
  if (generation != this->generation()) return;
  lookup_cache_.insert_or_assign({std::move(label), generation, std::move(property)},
                                 std::move(result));
}

LookupResult MemtableIndex::any_label_lookup(const std::string& property,
                                             uint64_t generation) const {
  std::shared_lock guard(any_label_lock_);
  const auto it = any_label_lookup_cache_.find({generation, property});
  return it == any_label_lookup_cache_.end() ? nullptr : it->second;
}

// Stores what any_label_lookup finds. The two tests work as in cache_lookup, here against the
// emptying of this table.
void MemtableIndex::cached_any_label_lookup(std::string property, LookupResult result,
                                            uint64_t generation) {
  if (generation != this->generation()) return;
  std::unique_lock guard(any_label_lock_);
  if (generation != this->generation()) return;
  any_label_lookup_cache_.insert_or_assign({generation, std::move(property)}, std::move(result));
}

void MemtableIndex::cache_node_count(uint64_t generation, uint64_t total, NodeCounts counts) {
  if (generation != this->generation()) return;
  std::shared_ptr<MemtableGenerationCache> cache;
  {
    std::unique_lock guard(generation_cache_lock_);
    // Without this second test a late caller could make cache_of_locked replace the new
    // generation's cache with an empty one for the old generation.
    if (generation != this->generation()) return;
    cache = cache_of_locked(generation);
  }
  // Runs outside the index's lock. If a batch moves the generation on just before, the counts land
  // in the old generation's object, not in the one the batch installs.
  cache->store_node_counts(total, std::move(counts));
}

}  // namespace zelkra::storage
