// Write methods and commit. A unique-constraint failure is carried out of the storage work as
// its text and raised as ValueError once the interpreter lock is back; a StorageError travels
// as the exception and becomes RuntimeError at the method entry. A failure part way through a
// merge keeps the rows staged before it.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/py/client_arguments.h"
#include "zelkra/py/client_call.h"
#include "zelkra/py/client_graph_methods.h"
#include "zelkra/py/errors.h"
#include "zelkra/py/record_conversion.h"
#include "zelkra/storage/writer/unique_constraint_check.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::py {

namespace {

using storage::WriterSession;

// The text of a unique-constraint violation, or nothing when the staging went through.
using StageFailure = std::optional<std::string>;

template <class Stage>
void stage(Client& client, Stage&& staging) {
  const StageFailure failure =
      without_gil([&] { return client.with_session(std::forward<Stage>(staging)); });
  if (failure) raise_value_error(*failure);
}

// The names of the label's unique properties in the current schema, in definition order.
std::vector<std::string> unique_properties(const WriterSession& session, const std::string& label) {
  std::vector<std::string> names;
  const catalog::Schema& schema = session.manifest().manifest.schema;
  const auto def = schema.labels.find(label);
  if (def == schema.labels.end()) return names;
  for (const catalog::PropertyDef& property : def->second.properties) {
    if (property.unique) names.push_back(property.name);
  }
  return names;
}

}  // namespace

nb::object upsert_node(Client& client, PyObject* args, PyObject* kwargs) {
  NodeUpsertArgs a = upsert_node_args(args, kwargs);
  stage(client, [&](WriterSession& session) -> StageFailure {
    const std::string labels[] = {a.label};
    if (auto failure = storage::enforce_unique_constraints(session, labels, a.properties, a.id)) {
      return failure;
    }
    session.upsert_node(a.label, a.id, {std::move(a.properties), 0, {}});
    return std::nullopt;
  });
  return nb::none();
}

nb::object upsert_node_with_labels(Client& client, PyObject* args, PyObject* kwargs) {
  LabelledNodeUpsertArgs a = upsert_node_with_labels_args(args, kwargs);
  stage(client, [&](WriterSession& session) -> StageFailure {
    if (auto failure = storage::enforce_unique_constraints(session, a.labels, a.properties, a.id)) {
      return failure;
    }
    session.upsert_node_with_labels(a.labels, a.id, {std::move(a.properties), 0, {}});
    return std::nullopt;
  });
  return nb::none();
}

nb::object tombstone_node(Client& client, PyObject* args, PyObject* kwargs) {
  // The label is required but not read: the tombstone covers the identifier, whatever labels.
  const NodeKeyArgs a = node_key_args("tombstone_node", args, kwargs);
  stage(client, [&](WriterSession& session) -> StageFailure {
    session.tombstone_node(a.id);
    return std::nullopt;
  });
  return nb::none();
}

nb::object upsert_edge(Client& client, PyObject* args, PyObject* kwargs) {
  EdgeUpsertArgs a = upsert_edge_args(args, kwargs);
  stage(client, [&](WriterSession& session) -> StageFailure {
    session.upsert_edge(a.edge_type, a.src, a.dst, {std::move(a.properties), 0});
    return std::nullopt;
  });
  return nb::none();
}

nb::object tombstone_edge(Client& client, PyObject* args, PyObject* kwargs) {
  const EdgeKeyArgs a = tombstone_edge_args(args, kwargs);
  stage(client, [&](WriterSession& session) -> StageFailure {
    session.tombstone_edge(a.edge_type, a.src, a.dst);
    return std::nullopt;
  });
  return nb::none();
}

nb::object merge_nodes(Client& client, PyObject* args, PyObject* kwargs) {
  MergeNodesArgs a = merge_nodes_args(args, kwargs);
  stage(client, [&](WriterSession& session) -> StageFailure {
    const std::vector<std::string> unique = unique_properties(session, a.label);
    // (property, debug text of the value) -> the row's node that last carried it.
    std::map<std::pair<std::string, std::string>, core::NodeId> in_batch;
    const std::string labels[] = {a.label};
    for (NodeRow& row : a.rows) {
      if (auto failure =
              storage::enforce_unique_constraints(session, labels, row.properties, row.id)) {
        return failure;
      }
      for (const std::string& name : unique) {
        const auto value = row.properties.find(name);
        if (value == row.properties.end()) continue;
        std::string debug = value->second.debug();
        const auto [seen, inserted] = in_batch.try_emplace({name, debug}, row.id);
        if (!inserted && seen->second != row.id) {
          return fmt::format(
              "{}.{} = {} appears on two ids in the same merge_nodes batch (unique constraint)",
              a.label, name, debug);
        }
        seen->second = row.id;
      }
      session.upsert_node(a.label, row.id, {std::move(row.properties), 0, {}});
    }
    return std::nullopt;
  });
  return unsigned_int(a.rows.size());
}

nb::object merge_edges(Client& client, PyObject* args, PyObject* kwargs) {
  MergeEdgesArgs a = merge_edges_args(args, kwargs);
  stage(client, [&](WriterSession& session) -> StageFailure {
    for (EdgeRow& row : a.rows) {
      session.upsert_edge(a.edge_type, row.src, row.dst, {std::move(row.properties), 0});
    }
    return std::nullopt;
  });
  return unsigned_int(a.rows.size());
}

nb::object commit(Client& client) {
  const std::optional<storage::CommitReceipt> receipt = without_gil(
      [&] { return client.with_session([](WriterSession& s) { return s.commit_batch(); }); });
  if (!receipt) return nb::none();
  return unsigned_int(receipt->last_lsn);
}

}  // namespace zelkra::py
