// Write methods and commit: each converts its arguments and calls the writer session, which runs
// every check of a write itself. A refused write (ConstraintViolation) becomes ValueError and a
// StorageError RuntimeError at the method entry (errors.cc). A failure part way through a merge
// keeps the rows staged before it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/py/client/client_call.h"
#include "zelkra/py/client_arguments.h"
#include "zelkra/py/client_graph_methods.h"
#include "zelkra/py/convert/property_map_reserve.h"
#include "zelkra/py/convert/record_conversion.h"
#include "zelkra/storage/writer/instrumented_commit.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::py {

namespace {

using storage::WriterSession;

template <class Stage>
void stage(Client& client, Stage&& staging) {
  without_gil([&] { client.with_session(std::forward<Stage>(staging)); });
}

}  // namespace

nb::object upsert_node(Client& client, PyObject* args, PyObject* kwargs) {
  NodeUpsertArgs a = upsert_node_args(args, kwargs);
  stage(client, [&](WriterSession& session) {
    session.upsert_node(a.label, a.id, {std::move(a.properties), 0, {}});
  });
  return nb::none();
}

nb::object upsert_node_with_labels(Client& client, PyObject* args, PyObject* kwargs) {
  LabelledNodeUpsertArgs a = upsert_node_with_labels_args(args, kwargs);
  stage(client, [&](WriterSession& session) {
    session.upsert_node_with_labels(a.labels, a.id, {std::move(a.properties), 0, {}});
  });
  return nb::none();
}

nb::object tombstone_node(Client& client, PyObject* args, PyObject* kwargs) {
  // The label is required but not read: the tombstone covers the identifier, whatever labels.
  const NodeKeyArgs a = node_key_args("tombstone_node", args, kwargs);
  stage(client, [&](WriterSession& session) { session.tombstone_node(a.id); });
  return nb::none();
}

nb::object upsert_edge(Client& client, PyObject* args, PyObject* kwargs) {
  EdgeUpsertArgs a = upsert_edge_args(args, kwargs);
  stage(client, [&](WriterSession& session) {
    session.upsert_edge(a.edge_type, a.src, a.dst, {std::move(a.properties), 0});
  });
  return nb::none();
}

nb::object tombstone_edge(Client& client, PyObject* args, PyObject* kwargs) {
  const EdgeKeyArgs a = tombstone_edge_args(args, kwargs);
  stage(client, [&](WriterSession& session) { session.tombstone_edge(a.edge_type, a.src, a.dst); });
  return nb::none();
}

nb::object merge_nodes(Client& client, PyObject* args, PyObject* kwargs) {
  PropertyMapReserve& kept_maps = client.property_maps();
  MergeNodesArgs a = merge_nodes_args(args, kwargs, &kept_maps);
  const size_t count = a.rows.size();
  without_gil([&] {
    client.with_session(
        [&](WriterSession& session) { session.merge_nodes_in_place(a.label, a.rows); });
    kept_maps.keep(a.rows, a.kept_bytes);
    std::exchange(a.rows, {});  // the maps not kept are freed here, without the interpreter lock
  });
  return unsigned_int(count);
}

nb::object merge_edges(Client& client, PyObject* args, PyObject* kwargs) {
  MergeEdgesArgs a = merge_edges_args(args, kwargs);
  const size_t count = a.rows.size();
  stage(client,
        [&](WriterSession& session) { session.merge_edges(a.edge_type, std::move(a.rows)); });
  return unsigned_int(count);
}

nb::object commit(Client& client) {
  const std::optional<storage::CommitReceipt> receipt = without_gil([&] {
    return client.with_session(
        [](WriterSession& s) { return storage::instrumented_commit_batch(s); });
  });
  if (!receipt) return nb::none();
  return unsigned_int(receipt->last_lsn);
}

nb::object flush(Client& client) {
  without_gil([&] {
    client.with_session([](WriterSession& s) {
      const catalog::Schema schema = s.manifest().manifest.schema;
      s.flush(schema);
    });
  });
  return nb::none();
}

}  // namespace zelkra::py
