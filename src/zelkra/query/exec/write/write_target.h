// WriteTarget: what the write steps of a Cypher statement ask of the writer, and nothing more.
// Every write is staged (nothing commits here); the steps read the statement's own writes
// through snapshot_with_staged() and the staged lookups, and check unique keys through the
// session's unique index before they stage a node.
//
//   views          snapshot(), snapshot_with_staged(), manifest(), edge_type_names()
//   own writes     staged_node(), staged_edge(), has_staged_nodes()
//   constraints    unique_violation(), declares_unique_key(), unique_key_holders()
//   index lookups  batch_lookup_nodes_by_property(), seed_unique_lookup_results()
//   staging        upsert_node(), upsert_edge(), tombstone_node(), tombstone_edge()
//
// A handle on the statement's storage::WriterSession, passed by value: copies refer to the same
// session, and its members are const because none changes the handle. Each call forwards to
// the session directly, with no virtual dispatch (write_target.cc is the one file of the write
// steps that knows the session). Storage failures pass through as core::StorageError.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/record/edge_record.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::storage {
class Snapshot;
class WriterSession;
}  // namespace zelkra::storage

namespace zelkra::query::exec::write {

class WriteTarget {
 public:
  // Implicit: the write steps take the caller's session wherever they take a target.
  WriteTarget(storage::WriterSession& session) : session_(&session) {}

  // ---- views ----

  // The committed data, without the statement's writes.
  std::unique_ptr<storage::Snapshot> snapshot() const;
  // The statement's own view: the committed data with every write staged so far.
  std::unique_ptr<storage::Snapshot> snapshot_with_staged() const;
  // The manifest the writes are checked against (schema, constraints, vector definitions).
  const catalog::Manifest& manifest() const;
  // Every edge type the writer knows (schema, committed and staged data), ascending.
  std::vector<std::string> edge_type_names() const;

  // ---- the statement's own writes ----

  // What the statement has staged for a node (an edge): none when it staged nothing there;
  // otherwise the staged version, itself none when the staged write is a deletion.
  std::optional<std::optional<storage::NodeRecord>> staged_node(core::NodeId id) const;
  std::optional<std::optional<storage::EdgeRecord>> staged_edge(std::string_view edge_type,
                                                                core::NodeId src,
                                                                core::NodeId dst) const;
  // Whether a node write (upsert or deletion) is staged.
  bool has_staged_nodes() const;

  // ---- constraints and index lookups ----

  // The message of the first unique constraint that writing `properties` under `labels` as
  // node `writing` would break; none when it may be written. Stages nothing.
  std::optional<std::string> unique_violation(std::span<const std::string> labels,
                                              const core::PropertyMap& properties,
                                              core::NodeId writing) const;
  // Whether `label` declares `property` a unique key on its own.
  bool declares_unique_key(std::string_view label, std::string_view property) const;
  // The nodes that hold the values of `pairs` as a unique key of `label`, staged writes
  // included; none when the values form no unique key.
  std::optional<std::vector<core::NodeId>> unique_key_holders(
      const std::string& label,
      std::span<const std::pair<std::string, const core::Value*>> pairs) const;
  // The node of `label` whose `property` holds each text, staged writes included, one answer
  // per text in order; seeds the unique index when the property is a unique key.
  std::vector<std::optional<storage::NodeRecord>> batch_lookup_nodes_by_property(
      const std::string& label, const std::string& property,
      std::span<const std::string> values) const;
  // Seeds the unique index with the answers of a batched lookup over the committed data.
  void seed_unique_lookup_results(
      const std::string& label, const std::string& property, std::span<const std::string> values,
      std::span<const std::optional<storage::NodeRecord>> results) const;

  // ---- staging ----

  // Stages the node with exactly `labels`. A unique constraint that the write would break
  // fails with ExecError::constraint_violation, and nothing is staged.
  void upsert_node(std::span<const std::string> labels, core::NodeId id,
                   const core::NodeWriteRecord& record) const;
  void upsert_edge(std::string_view edge_type, core::NodeId src, core::NodeId dst,
                   const core::EdgeWriteRecord& record) const;
  void tombstone_node(core::NodeId id) const;
  void tombstone_edge(std::string_view edge_type, core::NodeId src, core::NodeId dst) const;

 private:
  storage::WriterSession* session_;
};

}  // namespace zelkra::query::exec::write
