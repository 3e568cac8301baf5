/*
 * Finds the committed nodes that hold a value under a label and property, scanning the source on a
 * pair's first request and keeping the result for later ones. Stored claims are shared as const,
 * so the lock guards only the table of entries, not the reading of claims.
 */
#include "zelkra/storage/memtable/claimant_map.h"

#include <mutex>

namespace zelkra::storage {

std::vector<core::NodeId> ValueClaims::holders_of(
    const core::Value& wanted,
    const std::function<const core::Value*(const core::NodeId&)>& value_of) const {
  std::vector<core::NodeId> holders;
  const std::optional<IndexKey> key = wanted.index_key();
  // A value without an index key gets an empty answer, as claims_for enters no claim for such
  // values either.
  if (!key) return holders;
  const NodeIdSet* nodes = map_.get(*key);
  if (nodes == nullptr) return holders;
  for (const core::NodeId& node : *nodes) {
    const core::Value* value = value_of(node);
    if (value != nullptr && value->index_equals(wanted)) holders.push_back(node);
  }
  return holders;
}

void ValueClaims::add(const IndexKey& key, const core::NodeId& node) {
  const NodeIdSet* existing = map_.get(key);
  // The stored set is read-only here, so the change is made on a copy that then replaces it.
  NodeIdSet nodes = existing ? *existing : NodeIdSet();
  if (!nodes.insert(node)) return;
  map_.insert_or_assign(key, std::move(nodes));
}

void ValueClaims::remove(const IndexKey& key, const core::NodeId& node) {
  const NodeIdSet* existing = map_.get(key);
  if (existing == nullptr || !existing->contains(node)) return;
  // The check above proved that node is a member, so a set of one holds only it and the key goes
  // too.
  if (existing->size() == 1) {
    map_.erase(key);
    return;
  }
  NodeIdSet nodes = *existing;
  nodes.erase(node);
  map_.insert_or_assign(key, std::move(nodes));
}

bool ClaimantMap::empty() const {
  std::shared_lock guard(lock_);
  return entries_.empty();
}

ClaimantMap::Entries ClaimantMap::entries() const {
  std::shared_lock guard(lock_);
  return entries_;
}

std::shared_ptr<const ValueClaims> ClaimantMap::find(const LabelProperty& pair) const {
  std::shared_lock guard(lock_);
  const auto* claims = entries_.get(pair);
  // The returned pointer shares ownership, so the claims outlive the lock.
  return claims ? *claims : nullptr;
}

std::shared_ptr<const ValueClaims> ClaimantMap::claims_for(const LabelProperty& pair,
                                                           const CommittedNodeSource& source,
                                                           MemtableIndexStats& stats) {
  // find releases its shared lock on return; a shared_mutex cannot be upgraded, so the exclusive
  // lock below must start from none.
  if (auto found = find(pair)) return found;

  // Built without the lock: a read may scan a large memtable while others use the map.
  auto built = std::make_shared<ValueClaims>();
  uint64_t claims = 0;
  source.for_each_node([&](const core::NodeId& id, std::span<const std::string> labels,
                           const core::PropertyMap& properties) {
    bool carries = pair.label.empty();  // the empty label: nodes of any label
    for (const std::string& label : labels) carries = carries || label == pair.label;
    if (!carries) return;
    const auto value = properties.find(pair.property);
    if (value == properties.end()) return;
    if (auto key = value->second.index_key()) {
      built->add(*key, id);
      ++claims;
    }
  });

  std::unique_lock guard(lock_);
  // Another read may have added the pair meanwhile; both describe the same committed rows.
  if (const auto* existing = entries_.get(pair)) return *existing;
  entries_.insert_or_assign(pair, built);
  stats.add(MemtableIndexStats::kClaimantBuilds, 1);
  // Counts claims, not keys: three nodes of which two share a value add 3.
  stats.add(MemtableIndexStats::kClaimantUpdates, claims);
  return built;
}

}  // namespace zelkra::storage
