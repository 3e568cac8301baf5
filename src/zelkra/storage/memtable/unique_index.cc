/*
 * Tracks which nodes hold which unique key for each pair of label and property names. Writes
 * change the live state in place, while pending records keep what is needed to undo them:
 * commit_pending drops the records, rollback_pending applies them. In a complete state a key
 * without holder is free; in a partial one only keys found in `holders` or `released` can be
 * answered. check_with_warmup resolves an unknown key by scanning the label and installing a
 * complete state, and seed_lookup_results adds single facts to a partial one.
 */
#include "zelkra/storage/memtable/unique_index.h"

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {
namespace {

bool applies_to(const ConstraintKey& constraint, std::span<const std::string> labels) {
  // A constraint with an empty label applies to nodes whatever their labels.
  return constraint.label.empty() ||
         std::find(labels.begin(), labels.end(), constraint.label) != labels.end();
}

std::optional<UniqueKey> current_key(const UniqueConstraintState& state, const core::NodeId& n) {
  const auto it = state.keys.find(n);
  if (it == state.keys.end()) return std::nullopt;
  return it->second;
}

// Steps shared by upserts and releases: the first touch of `node` in this batch records its
// key, and each key touched in a state that is not complete records its `released` membership.
void record_prior(const UniqueConstraintState& state, PendingClaims& record,
                  const core::NodeId& node, const std::optional<UniqueKey>& current,
                  const std::optional<UniqueKey>& next) {
  // Later touches must not overwrite the first: for a node going k1, k2, k3 in one batch, rollback
  // needs k1. A rebuilt state is dropped whole on rollback and needs no record.
  if (!record.rebuilt && !record.prior_keys.contains(node)) {
    record.prior_keys.emplace(node, current);
  }
  // A complete state answers without `released`, so its membership need not be restored.
  if (state.complete || record.rebuilt) return;
  // Both keys can change membership: releasing the node may add the current key to `released`, and
  // claiming removes the next one from it.
  for (const auto* key : {&current, &next}) {
    if (*key && !record.released_before.contains(**key)) {
      record.released_before.emplace(**key, state.released.contains(**key));
    }
  }
}

// `holder_of` steps 1 and 2: the state when it can answer for `key`, else null.
const UniqueConstraintState* answering_state(const UniqueIndexState& index,
                                             const ConstraintKey& constraint,
                                             const UniqueKey& key) {
  const auto it = index.constraints.find(constraint);
  if (it == index.constraints.end()) return nullptr;
  const UniqueConstraintState& state = it->second;
  // In a partial state a key in neither set has not been learned yet, which is not the same as
  // free.
  if (!state.complete && !state.holders.contains(key) && !state.released.contains(key)) {
    return nullptr;
  }
  return &state;
}

ConstraintKey constraint_key(const std::string& label, std::span<const std::string> names) {
  return {label, std::vector<std::string>(names.begin(), names.end())};
}

}  // namespace

// Adds `node` as a claimant of `key`. Holders store a single id until a second node claims the
// key, then a set. The node's former key is overwritten in `keys` but not removed from `holders`,
// so a node that has a key must go through release_node first.
void UniqueConstraintState::claim(const core::NodeId& node, UniqueKey key) {
  // A key is either held or known to be free, so claiming it ends its `released` entry.
  released.erase(key);
  auto it = holders.find(key);
  if (it == holders.end()) {
    holders.emplace(key, node);
  } else if (const core::NodeId* one = std::get_if<core::NodeId>(&it->second)) {
    NodeIdHashSet claimants;
    claimants.insert(*one);
    claimants.insert(node);
    it->second = std::move(claimants);
  } else {
    std::get<NodeIdHashSet>(it->second).insert(node);
  }
  keys.insert_or_assign(node, std::move(key));
}

// Undoes the node's claim, if it has one. A set that shrinks to one member goes back to a single
// id, and the key leaves `holders` when its last claimant goes.
void UniqueConstraintState::release_node(const core::NodeId& node) {
  const auto claimed = keys.find(node);
  if (claimed == keys.end()) return;
  UniqueKey key = std::move(claimed->second);
  keys.erase(claimed);
  const auto it = holders.find(key);
  if (it == holders.end()) return;
  if (auto* set = std::get_if<NodeIdHashSet>(&it->second)) {
    set->erase(node);
    if (set->size() == 1) {
      // Copied out first, because the assignment below destroys the set it comes from.
      const core::NodeId last = *set->begin();
      it->second = last;
      return;
    }
    if (!set->empty()) return;
  } else if (std::get<core::NodeId>(it->second) != node) {
    return;  // the key stays with its holder
  }
  holders.erase(it);
  // A partial state has to remember that the key is free, or the next probe would be unknown and
  // cause a scan. A complete state infers it from the missing holder.
  if (!complete) released.insert(std::move(key));
}

UniqueConstraintState* UniqueIndexState::find_constraint(const ConstraintKey& key) {
  const auto it = constraints.find(key);
  return it == constraints.end() ? nullptr : &it->second;
}

PendingClaims& UniqueIndexState::constraint_entry(const ConstraintKey& key) {
  // The lookup creates an empty record when the constraint has none yet.
  return pending_claims[key];
}

// Restores each recorded constraint to its state before the batch. Takes the records by value
// because prior keys are moved out of them.
void rollback_unique_claims(ConstraintStates& constraints, PendingClaimsMap pending) {
  for (auto& [constraint, record] : pending) {
    const auto it = constraints.find(constraint);
    // The state may be gone while its record remains, as after retain_complete; then there is
    // nothing to restore.
    if (it == constraints.end()) continue;
    if (record.rebuilt) {
      // It reflects staged writes being discarded; the next probe warms it again.
      constraints.erase(it);
      continue;
    }
    UniqueConstraintState& state = it->second;
    for (auto& [node, prior] : record.prior_keys) {
      state.release_node(node);
      if (prior) state.claim(node, std::move(*prior));
    }
    // Runs after the claims are restored, because release_node changes `released` itself. If a
    // batch moved a node from k1 to an unknown k2, releasing the node marks k2 as free; the
    // recorded false removes that mark, so k2 is unknown again.
    for (const auto& [key, was_released] : record.released_before) {
      if (was_released) {
        state.released.insert(key);
      } else {
        state.released.erase(key);
      }
    }
  }
}

std::unique_lock<std::mutex> UniqueIndex::acquire() const {
  std::unique_lock guard(mutex_);
  // Tested with the mutex held; the guard unlocks it when the throw unwinds.
  if (poisoned_) throw core::StorageError::invariant("unique index lock");
  return guard;
}

void UniqueIndex::apply_node_upsert(const core::NodeId& node, std::span<const std::string> labels,
                                    const core::PropertyMap& properties) {
  with_state([&](UniqueIndexState& index) {
    // Visits constraints that do not match the new labels too, since a node that lost a label must
    // give up its key there.
    for (auto& [constraint, state] : index.constraints) {
      PendingClaims& record = index.constraint_entry(constraint);
      std::optional<UniqueKey> next;
      if (applies_to(constraint, labels)) {
        next = UniqueKey::from_properties(constraint.names, properties);
      }
      // Has to come before the release, which changes both the node's key and the `released` set
      // being recorded.
      record_prior(state, record, node, current_key(state, node), next);
      state.release_node(node);
      if (next) state.claim(node, std::move(*next));
    }
  });
}

void UniqueIndex::release_node(const core::NodeId& node) {
  with_state([&](UniqueIndexState& index) {
    for (auto& [constraint, state] : index.constraints) {
      PendingClaims& record = index.constraint_entry(constraint);
      // A deletion is recorded like an upsert with no next key.
      record_prior(state, record, node, current_key(state, node), std::nullopt);
      state.release_node(node);
    }
  });
}

UniqueProbe UniqueIndex::holder_of(const std::string& label, std::span<const std::string> names,
                                   const UniqueKey& key,
                                   std::optional<core::NodeId> exclude) const {
  const ConstraintKey constraint = constraint_key(label, names);
  return locked([&](const UniqueIndexState& index) {
    const UniqueConstraintState* state = answering_state(index, constraint, key);
    if (state == nullptr) return UniqueProbe::unknown();
    const auto it = state->holders.find(key);
    if (it == state->holders.end()) return UniqueProbe::free();
    if (const core::NodeId* one = std::get_if<core::NodeId>(&it->second)) {
      // An empty `exclude` equals no node, so the holder is then reported.
      return exclude == *one ? UniqueProbe::free() : UniqueProbe::held(*one);
    }
    // Any claimant other than the excluded node is a conflict: with {A, B} claiming the key and A
    // writing, the answer is held by B.
    for (const core::NodeId& member : std::get<NodeIdHashSet>(it->second)) {
      if (exclude != member) return UniqueProbe::held(member);
    }
    return UniqueProbe::free();
  });
}

std::optional<std::vector<core::NodeId>> UniqueIndex::lookup(const std::string& label,
                                                             std::span<const std::string> names,
                                                             const UniqueKey& key) const {
  const ConstraintKey constraint = constraint_key(label, names);
  return locked([&](const UniqueIndexState& index) -> std::optional<std::vector<core::NodeId>> {
    const UniqueConstraintState* state = answering_state(index, constraint, key);
    // No value means the index cannot tell, while the empty vector below means that the key is
    // known to have no holder.
    if (state == nullptr) return std::nullopt;
    const auto it = state->holders.find(key);
    if (it == state->holders.end()) return std::vector<core::NodeId>{};
    if (const core::NodeId* one = std::get_if<core::NodeId>(&it->second)) {
      return std::vector<core::NodeId>{*one};
    }
    const auto& set = std::get<NodeIdHashSet>(it->second);
    return std::vector<core::NodeId>(set.begin(), set.end());
  });
}

UniqueProbe UniqueIndex::check_with_warmup(
    LabelScanner& scanner, bool has_staged_nodes, const std::string& label,
    std::span<const std::pair<std::string, const core::Value*>> pairs,
    const core::NodeId& writing) {
  const std::optional<NamedUniqueKey> named = named_unique_key(pairs);
  if (!named) return UniqueProbe::unknown();
  const std::vector<std::string>& names = named->names;
  const UniqueKey& key = named->key;

  // The writing node is excluded, so keeping its own key is not reported as a conflict.
  UniqueProbe probe = holder_of(label, names, key, writing);
  if (probe.kind != UniqueProbe::Kind::Unknown) return probe;
  const std::vector<NodeRecord> rows = scanner.scan_label(label);
  install_warmed(label, names, rows, has_staged_nodes);
  // The state just installed is complete, so this probe can answer free or held where the first
  // could not.
  return holder_of(label, names, key, writing);
}

void UniqueIndex::install_warmed(const std::string& label, std::vector<std::string> names,
                                 std::span<const NodeRecord> rows, bool has_staged_nodes) {
  UniqueConstraintState state;
  // The new state is built in a local before the index is touched. Two rows with the same key both
  // become claimants, so existing duplicates are kept.
  for (const NodeRecord& row : rows) {
    if (auto key = UniqueKey::from_properties(names, row.properties)) {
      state.claim(row.id, std::move(*key));
    }
  }
  // From here on a missing key means free, so `rows` must cover all nodes of the label.
  state.complete = true;
  ConstraintKey constraint{label, std::move(names)};
  with_state([&](UniqueIndexState& index) {
    // Removed first because emplace would leave an existing entry in place.
    index.constraints.erase(constraint);
    index.constraints.emplace(constraint, std::move(state));
    if (has_staged_nodes) {
      PendingClaims& record = index.constraint_entry(constraint);
      // The rows may already contain staged writes, so no earlier state can be rebuilt from them.
      // Rollback erases the constraint instead, and the finer records lose their use.
      record.rebuilt = true;
      record.prior_keys.clear();
      record.released_before.clear();
    } else {
      // With nothing staged, the new state is the one to return to, and an older record would undo
      // it wrongly.
      index.pending_claims.erase(constraint);
    }
  });
}

void UniqueIndex::seed_lookup_results(bool has_staged_nodes, const std::string& label,
                                      const std::string& property,
                                      std::span<const std::string> values,
                                      std::span<const std::optional<NodeRecord>> results) {
  const ConstraintKey constraint = constraint_key(label, std::span(&property, 1));
  with_state([&](UniqueIndexState& index) {
    UniqueConstraintState* found = index.find_constraint(constraint);
    // A complete state already answers for each value, so the lookup results add nothing.
    if (found != nullptr && found->complete) return;
    const bool existed = found != nullptr;
    UniqueConstraintState& state = existed ? *found : index.constraints[constraint];
    PendingClaims* record = nullptr;
    if (has_staged_nodes) {
      record = &index.constraint_entry(constraint);
      // A state first created while nodes are staged has no earlier version, so rollback should
      // drop it whole.
      if (!existed) record->rebuilt = true;
    }
    // Only values that have a matching result are used if the two lengths differ.
    const size_t count = std::min(values.size(), results.size());
    for (size_t i = 0; i < count; ++i) {
      const core::Value text = core::Value::str(values[i]);
      const core::Value* parts[] = {&text};
      std::optional<UniqueKey> key = unique_tuple_key(parts);
      // What the state already knows wins over the lookup. It also makes a repeated value
      // harmless, as its first occurrence has put the key in one of the two sets.
      if (!key || state.holders.contains(*key) || state.released.contains(*key)) continue;
      if (results[i]) {
        const core::NodeId& node = results[i]->id;
        if (record != nullptr) record_prior(state, *record, node, current_key(state, node), key);
        // The node may be known under another key, which has to be given up before the new claim.
        state.release_node(node);
        state.claim(node, std::move(*key));
      } else {
        if (record != nullptr && !record->rebuilt && !record->released_before.contains(*key)) {
          // False is the right prior value, since a key already in `released` was skipped above.
          record->released_before.emplace(*key, false);
        }
        state.released.insert(std::move(*key));
      }
    }
  });
}

// The states already contain the batch's writes, so committing just forgets how to undo them.
void UniqueIndex::commit_pending() {
  PendingClaimsMap forgotten;  // released after the lock
  with_state([&](UniqueIndexState& index) { index.pending_claims.swap(forgotten); });
}

void UniqueIndex::rollback_pending() {
  with_state([&](UniqueIndexState& index) {
    PendingClaimsMap taken;
    // Taking the records out leaves the index with none pending, ready for the next batch.
    index.pending_claims.swap(taken);
    rollback_unique_claims(index.constraints, std::move(taken));
  });
}

void UniqueIndex::retain_complete() {
  with_state([&](UniqueIndexState& index) {
    // Partial states hold only the facts gathered so far; dropping one makes its keys unknown
    // until they are seeded or warmed again.
    std::erase_if(index.constraints, [](const auto& entry) { return !entry.second.complete; });
  });
}

void UniqueIndex::clear() {
  // The old maps are swapped into these locals and destroyed on return, after the callback is
  // done, which keeps the work under the lock short.
  ConstraintStates constraints;
  PendingClaimsMap pending;
  with_state([&](UniqueIndexState& index) {
    index.constraints.swap(constraints);
    index.pending_claims.swap(pending);
  });
}

}  // namespace zelkra::storage
