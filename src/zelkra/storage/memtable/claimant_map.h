// The claimant map of the memtable index: for each (label, property) pair that a read asked
// about, which committed memtable nodes carry the label (any label when it is empty) and hold
// which property value, the value given by its index key (Value::index_key).
//
// Keys are lossy (integers beyond 2^53 and texts share key space with other values), so a set
// of claimants is a list of candidates: `ValueClaims::holders_of` confirms each against the
// node's real value before answering.
//
// Entries are built from committed rows only (`CommittedNodeSource`). Staged writes never
// enter: the commit maintains the entries for the rows it makes committed, and a discarded
// batch has nothing to take back.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/containers/persistent_hash_map.h"
#include "zelkra/core/containers/persistent_set.h"
#include "zelkra/core/ids/keyed_hash.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/memtable/memtable_index_stats.h"

namespace zelkra::storage {

using IndexKey = std::string;  // bytes of Value::index_key
using NodeIdSet = core::PersistentSet<core::NodeId>;

struct LabelProperty {
  std::string label;
  std::string property;
  auto operator<=>(const LabelProperty&) const = default;
};
inline void hash_append(core::SipHasher& h, const LabelProperty& p) {
  core::hash_append(h, p.label);
  core::hash_append(h, p.property);
}

// The claims of one (label, property) pair: index key to the nodes holding it. Immutable once
// shared; a change copies only the paths to the changed key and set, sharing all else with the
// earlier version. No key maps to an empty set.
class ValueClaims {
 public:
  ValueClaims() = default;

  size_t key_count() const noexcept { return map_.size(); }
  // The candidates claiming `key`; null when none.
  const NodeIdSet* candidates(const IndexKey& key) const { return map_.get(key); }
  // The nodes whose property really equals `wanted` (Value::index_equals): the candidates of
  // its key, each confirmed through `value_of` (the node's current value, or null).
  std::vector<core::NodeId> holders_of(
      const core::Value& wanted,
      const std::function<const core::Value*(const core::NodeId&)>& value_of) const;

  void add(const IndexKey& key, const core::NodeId& node);
  // Removes `node` from the set of `key`, dropping the key when its set becomes empty.
  void remove(const IndexKey& key, const core::NodeId& node);

  template <class F>
  void for_each(F&& visit) const {
    for (const auto& [key, nodes] : map_) visit(key, nodes);
  }

 private:
  core::PersistentHashMap<IndexKey, NodeIdSet, core::KeyedHash> map_;
};

// The committed memtable's live nodes (tombstones left out), decoded. Implemented over the
// committed memtable view only, never over a view that includes staged writes.
class CommittedNodeSource {
 public:
  using Visit = std::function<void(const core::NodeId&, std::span<const std::string> labels,
                                   const core::PropertyMap& properties)>;
  virtual ~CommittedNodeSource() = default;
  // Calls `visit` once per live node; throws StorageError when a row cannot be decoded.
  virtual void for_each_node(const Visit& visit) const = 0;
};

// The map from (label, property) to its claims. Readers may add entries to the map object they
// captured (under its lock); the commit builds a new map object instead of editing this one.
class ClaimantMap {
 public:
  using Entries =
      core::PersistentHashMap<LabelProperty, std::shared_ptr<const ValueClaims>, core::KeyedHash>;

  ClaimantMap() = default;
  explicit ClaimantMap(Entries entries) : entries_(std::move(entries)) {}

  bool empty() const;
  // A structural copy of the entries (nothing duplicated).
  Entries entries() const;
  std::shared_ptr<const ValueClaims> find(const LabelProperty& pair) const;

  // The claims of `pair`: the entry when present, otherwise built by one pass over `source`
  // and added. A build adds 1 to claimant_builds and the number of claims to claimant_updates.
  // A failing source adds nothing and throws its error.
  std::shared_ptr<const ValueClaims> claims_for(const LabelProperty& pair,
                                                const CommittedNodeSource& source,
                                                MemtableIndexStats& stats);

 private:
  mutable std::shared_mutex lock_;
  Entries entries_;
};

}  // namespace zelkra::storage
