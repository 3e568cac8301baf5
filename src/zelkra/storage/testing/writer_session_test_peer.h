// The tests' access to what WriterSession keeps private: the low-level staging steps, the
// staged reads, rollback and catalog changes that no production caller uses yet, and the
// session's state.
//
//   test_peer(*session).poisoned();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/writer/constraints/unique_constraint_check.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

class WriterSessionTestPeer {
 public:
  explicit WriterSessionTestPeer(WriterSession& session) : s_(session) {}

  // ---- staging steps and staged reads ----

  uint64_t take_lsn() { return s_.take_lsn(); }
  void encode_write_op(MemKey key, SharedBytes payload, uint64_t lsn) {
    s_.encode_write_op(std::move(key), std::move(payload), lsn);
  }
  std::optional<StagedNode> lookup_staged_node(core::NodeId id) const {
    return s_.lookup_staged_node(id);
  }
  std::optional<StagedEdge> lookup_staged_edge(std::string_view edge_type, core::NodeId src,
                                               core::NodeId dst) const {
    return s_.lookup_staged_edge(edge_type, src, dst);
  }
  void discard_staged() { s_.discard_staged(); }
  std::vector<std::string> edge_type_names() const { return s_.edge_type_names(); }
  void publish_catalog_change(catalog::Schema schema) {
    s_.publish_catalog_change(std::move(schema));
  }
  // The session's unique check as it runs before staging; none when the write passes.
  std::optional<std::string> unique_violation(std::span<const std::string> labels,
                                              const core::PropertyMap& properties,
                                              core::NodeId writing) {
    const UniqueCheckScope scope{s_.manifest_,     s_.store_,      s_.memtable_view_,
                                 s_.staged_,       s_.label_dict_, s_.has_staged_nodes_,
                                 *s_.unique_index_};
    return enforce_unique_constraints(scope, labels, properties, writing);
  }

  // ---- state ----

  const WriterIdentity& identity() const { return s_.identity_; }
  const catalog::LabelDict& label_dict() const { return s_.label_dict_; }
  const MemtableMap& memtable() const { return s_.memtable_; }
  const MemtableMap& staged() const { return s_.staged_; }
  const WriteBatch& batch() const { return s_.batch_; }
  bool has_staged_nodes() const { return s_.has_staged_nodes_; }
  bool poisoned() const { return s_.commit_state_.poisoned; }
  uint64_t next_lsn() const { return s_.next_lsn_; }
  uint64_t next_wal_seq() const { return s_.commit_state_.next_wal_seq; }
  uint64_t committed_wal_seq() const { return s_.committed_wal_seq_; }
  uint64_t commits_since_snapshot() const { return s_.commits_since_snapshot_; }
  const std::shared_ptr<MemtableIndex>& memtable_index() const { return s_.memtable_index_; }
  const std::shared_ptr<UniqueIndex>& unique_index() const { return s_.unique_index_; }
  void set_snapshot_every(uint64_t every) { s_.snapshot_every_ = every; }
  // Returns once the hints queued by earlier commits and flushes are written or dropped.
  void wait_for_hints() { s_.hints_->wait(); }

 private:
  WriterSession& s_;
};

inline WriterSessionTestPeer test_peer(WriterSession& session) {
  return WriterSessionTestPeer(session);
}

}  // namespace zelkra::storage
