/*
 * Forwards the write steps' requests to the writer session behind the handle. Most calls pass
 * arguments and results through unchanged; the others adapt storage types to what the query layer
 * expects. Staged lookups turn the session's variant into nested optionals that keep "nothing
 * staged" apart from "deletion staged", and staging a node turns a storage constraint violation
 * into an execution error. The handle keeps a plain pointer to the session, so the session must
 * outlive every copy of it.
 */
#include "zelkra/query/exec/write/write_target.h"

#include <variant>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/writer/constraints/constraint_violation.h"
#include "zelkra/storage/writer/staged_property_lookup.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {

std::unique_ptr<storage::Snapshot> WriteTarget::snapshot() const { return session_->snapshot(); }

std::unique_ptr<storage::Snapshot> WriteTarget::snapshot_with_staged() const {
  return session_->snapshot_with_staged();
}

const catalog::Manifest& WriteTarget::manifest() const { return session_->manifest().manifest; }

std::vector<std::string> WriteTarget::edge_type_names() const {
  return session_->edge_type_names();
}

std::optional<std::optional<storage::NodeRecord>> WriteTarget::staged_node(core::NodeId id) const {
  std::optional<storage::StagedNode> staged = session_->lookup_staged_node(id);
  // Outer optional empty: the statement has not touched this node, so the caller has to look at
  // the committed data.
  if (!staged) return std::nullopt;
  auto* record = std::get_if<storage::StagedNodeRecord>(&*staged);
  // The staged write is not a record but a deletion. The explicit inner optional matters: a plain
  // nullopt here would empty the outer one and make a deleted node look untouched.
  if (record == nullptr) return std::optional<storage::NodeRecord>();
  // `staged` is a local object, so its labels and properties can be moved out instead of copied.
  return std::optional<storage::NodeRecord>(
      storage::NodeRecord{record->id, std::move(record->labels), std::move(record->properties),
                          record->lsn, record->schema_version});
}

std::optional<std::optional<storage::EdgeRecord>> WriteTarget::staged_edge(
    std::string_view edge_type, core::NodeId src, core::NodeId dst) const {
  std::optional<storage::StagedEdge> staged = session_->lookup_staged_edge(edge_type, src, dst);
  if (!staged) return std::nullopt;
  auto* record = std::get_if<storage::StagedEdgeRecord>(&*staged);
  // As for nodes, a present outer optional with an empty inner one means a staged deletion; an
  // edge is found by its type and both endpoints.
  if (record == nullptr) return std::optional<storage::EdgeRecord>();
  return std::optional<storage::EdgeRecord>(
      storage::EdgeRecord{std::move(record->edge_type), record->src, record->dst,
                          std::move(record->properties), record->lsn});
}

bool WriteTarget::has_staged_nodes() const { return session_->has_staged_nodes(); }

std::optional<std::string> WriteTarget::unique_violation(std::span<const std::string> labels,
                                                         const core::PropertyMap& properties,
                                                         core::NodeId writing) const {
  return session_->unique_violation(labels, properties, writing);
}

bool WriteTarget::declares_unique_key(std::string_view label, std::string_view property) const {
  // The qualifier is needed: inside the class an unqualified call would find this member, not the
  // storage function that takes the schema.
  return storage::declares_unique_key(manifest().schema, label, property);
}

std::optional<std::vector<core::NodeId>> WriteTarget::unique_key_holders(
    const std::string& label,
    std::span<const std::pair<std::string, const core::Value*>> pairs) const {
  return session_->unique_key_holders(label, pairs);
}

std::vector<std::optional<storage::NodeRecord>> WriteTarget::batch_lookup_nodes_by_property(
    const std::string& label, const std::string& property,
    std::span<const std::string> values) const {
  return session_->batch_lookup_nodes_by_property(label, property, values);
}

void WriteTarget::seed_unique_lookup_results(
    const std::string& label, const std::string& property, std::span<const std::string> values,
    std::span<const std::optional<storage::NodeRecord>> results) const {
  session_->seed_unique_lookup_results(label, property, values, results);
}

void WriteTarget::upsert_node(std::span<const std::string> labels, core::NodeId id,
                              const core::NodeWriteRecord& record) const {
  try {
    // The session checks the constraints itself while staging, so a write can fail here even if
    // the caller did not ask unique_violation() first.
    session_->upsert_node_with_labels(labels, id, record);
  } catch (const storage::ConstraintViolation& e) {
    // Only this exception type is translated, keeping its text; others reach the caller unchanged.
    throw plan::ExecError::constraint_violation(e.what());
  }
}

void WriteTarget::upsert_edge(std::string_view edge_type, core::NodeId src, core::NodeId dst,
                              const core::EdgeWriteRecord& record) const {
  session_->upsert_edge(edge_type, src, dst, record);
}

void WriteTarget::tombstone_node(core::NodeId id) const { session_->tombstone_node(id); }

void WriteTarget::tombstone_edge(std::string_view edge_type, core::NodeId src,
                                 core::NodeId dst) const {
  session_->tombstone_edge(edge_type, src, dst);
}

}  // namespace zelkra::query::exec::write
