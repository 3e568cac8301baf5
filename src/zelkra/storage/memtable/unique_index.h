// UniqueIndex: the writer session's in-memory knowledge of which node holds which key of a
// unique constraint. It fills lazily, never refuses a write and raises no violation itself:
// writers ask whether a key is free for the node they write, and decide.
//
// A constraint's state is `complete` when it was built from a full scan of the label (a key
// absent from `holders` is then free); otherwise it knows only the claims made since, plus the
// keys given up meanwhile (`released`). Every change made while writes are staged is recorded
// in the constraint's PendingClaims, so that a discarded batch restores the claims exactly;
// a commit forgets the record.
//
// One lock guards all state; it is never held across a wait (a warm-up scans without it). An
// exception thrown while it is held leaves the index unusable: every later call fails with the
// invariant error "unique index lock", as the state may be half-changed.
#pragma once

#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/ids/keyed_hash.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/memtable/unique_key.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::storage {

using NodeIdHashSet = std::unordered_set<core::NodeId, core::KeyedHash>;

// Who claims one key: one node, or a set made when a second node claims it (a set shrinking
// to one member by a release turns back into one node).
using UniqueHolder = std::variant<core::NodeId, NodeIdHashSet>;

// Its entries live in a pool of its own: they outlast the flushes of the memtables written
// beside them, and spread among those writes through the writer thread's heap they would
// leave it in small holes around them once a flush frees the memtable, which slows every later
// allocation of that thread. The pool takes memory in large blocks and frees it with the state.
// Moving a state keeps its pool; states are not assigned.
struct UniqueConstraintState {
  UniqueConstraintState()
      : pool(std::make_unique<std::pmr::unsynchronized_pool_resource>()),
        holders(pool.get()),
        keys(pool.get()),
        released(pool.get()) {}
  UniqueConstraintState(UniqueConstraintState&&) noexcept = default;
  UniqueConstraintState& operator=(UniqueConstraintState&&) = delete;

  // Declared first, so destroyed after the containers that use it.
  std::unique_ptr<std::pmr::unsynchronized_pool_resource> pool;
  std::pmr::unordered_map<UniqueKey, UniqueHolder, core::KeyedHash> holders;
  // The key each node claims.
  std::pmr::unordered_map<core::NodeId, UniqueKey, core::KeyedHash> keys;
  // Given up while not complete.
  std::pmr::unordered_set<UniqueKey, core::KeyedHash> released;
  bool complete = false;

  // `node` claims `key`. It does not give up its previous key: callers release first.
  void claim(const core::NodeId& node, UniqueKey key);
  // `node` gives up its key; a key nobody claims any more goes to `released` while the state
  // is not complete.
  void release_node(const core::NodeId& node);
};

// The rollback record of one constraint for the writes staged since the last commit or discard.
struct PendingClaims {
  // The key each touched node claimed at the batch's first touch, or none.
  std::unordered_map<core::NodeId, std::optional<UniqueKey>, core::KeyedHash> prior_keys;
  // For each key touched while the state was not complete: was it in `released` then?
  std::unordered_map<UniqueKey, bool, core::KeyedHash> released_before;
  // The state was created or rebuilt while node writes were staged: a rollback drops it.
  bool rebuilt = false;
};

using ConstraintStates = std::unordered_map<ConstraintKey, UniqueConstraintState, core::KeyedHash>;
using PendingClaimsMap = std::unordered_map<ConstraintKey, PendingClaims, core::KeyedHash>;

struct UniqueIndexState {
  ConstraintStates constraints;
  PendingClaimsMap pending_claims;

  UniqueConstraintState* find_constraint(const ConstraintKey& key);
  // The pending record of `key`, inserted empty when missing.
  PendingClaims& constraint_entry(const ConstraintKey& key);
};

// The answer of a probe: a node holds the key, the key is free, or the index cannot tell.
struct UniqueProbe {
  enum class Kind : uint8_t { Held, Free, Unknown };
  Kind kind = Kind::Unknown;
  core::NodeId holder;  // Held only

  static UniqueProbe held(const core::NodeId& node) { return {Kind::Held, node}; }
  static UniqueProbe free() { return {Kind::Free, {}}; }
  static UniqueProbe unknown() { return {Kind::Unknown, {}}; }
  friend bool operator==(const UniqueProbe&, const UniqueProbe&) = default;
};

// The scan a warm-up runs: the live nodes carrying a label, memtable and tables merged, with
// the writer's staged writes included. Snapshots taken with staged writes implement it.
class LabelScanner {
 public:
  virtual ~LabelScanner() = default;
  // Throws StorageError.
  virtual std::vector<NodeRecord> scan_label(const std::string& label) = 0;
};

// Undoes the claim changes recorded in `pending` (taken out of the index) on `constraints`.
void rollback_unique_claims(ConstraintStates& constraints, PendingClaimsMap pending);

class UniqueIndex {
 public:
  UniqueIndex() = default;
  UniqueIndex(const UniqueIndex&) = delete;
  UniqueIndex& operator=(const UniqueIndex&) = delete;

  // Records the claims of a node version just staged (labels by name, repeats allowed), in
  // every constraint that has a state; the others see the node at their warm-up.
  void apply_node_upsert(const core::NodeId& node, std::span<const std::string> labels,
                         const core::PropertyMap& properties);
  // The node gives up every key it claims (a staged tombstone or delete).
  void release_node(const core::NodeId& node);

  // Who holds `key` in the constraint (label, names), `exclude` not counted.
  UniqueProbe holder_of(const std::string& label, std::span<const std::string> names,
                        const UniqueKey& key, std::optional<core::NodeId> exclude) const;
  // Every node claiming `key` (empty when free); none when the index cannot tell.
  std::optional<std::vector<core::NodeId>> lookup(const std::string& label,
                                                  std::span<const std::string> names,
                                                  const UniqueKey& key) const;

  // Whether another node than `writing` holds the values of `pairs` (property name and value,
  // in any order) under `label`, warming the constraint through `scanner` when its state
  // cannot answer. The node being written never counts as a holder, so writing a node again
  // with its own value is free. Unknown when the values form no key (a Null, a list, a NaN,
  // no pairs at all). A scan error is thrown and leaves the index as it was.
  UniqueProbe check_with_warmup(LabelScanner& scanner, bool has_staged_nodes,
                                const std::string& label,
                                std::span<const std::pair<std::string, const core::Value*>> pairs,
                                const core::NodeId& writing);
  // Builds a complete state from the label's rows (outside the lock) and installs it,
  // replacing any other. With node writes staged the state reflects them, so the pending record
  // is marked rebuilt (a rollback drops the state); otherwise the record is removed.
  void install_warmed(const std::string& label, std::vector<std::string> names,
                      std::span<const NodeRecord> rows, bool has_staged_nodes);

  // Records what a batched lookup of (label, property) by text values found: results[i] is the
  // node holding values[i], or none when no node does. Each key the constraint's state does not
  // know yet becomes held by that node (which gives up its other key) or released; known keys
  // and complete states stay as they are, and no label is scanned. A state created here starts
  // incomplete. With node writes staged the changes are recorded for a rollback (a state
  // created here is then dropped by it).
  void seed_lookup_results(bool has_staged_nodes, const std::string& label,
                           const std::string& property, std::span<const std::string> values,
                           std::span<const std::optional<NodeRecord>> results);

  // A commit made the staged claims final: forget the pending records.
  void commit_pending();
  // A discard: undo the staged claim changes and forget the records.
  void rollback_pending();
  // After a flush: drop the states that are not complete.
  void retain_complete();
  // After a schema change: no state and no record is left.
  void clear();

  // Runs `f` on the state under the lock (the batched MERGE works on states directly).
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::unique_lock guard = acquire();
    try {
      return std::forward<F>(f)(state_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::unique_lock<std::mutex> acquire() const;
  template <class F>
  decltype(auto) locked(F&& f) const {
    std::unique_lock guard = acquire();
    try {
      return std::forward<F>(f)(state_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  UniqueIndexState state_;
};

}  // namespace zelkra::storage
