// The bodies of the Client methods that stage, commit and read graph data. Each converts its
// arguments with the interpreter lock held, does its storage work under the writer mutex with
// the lock released (Client::with_session inside without_gil), and builds its result after
// both the mutex and the snapshot are gone.
//
// Writes (client_writes.cc) stage only; a later commit makes them durable. Reads
// (client_reads.cc) see committed data only: what the memtable and the manifest's tables hold.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "zelkra/py/client/client.h"

namespace zelkra::py {

namespace nb = nanobind;

nb::object upsert_node(Client& client, PyObject* args, PyObject* kwargs);
nb::object upsert_node_with_labels(Client& client, PyObject* args, PyObject* kwargs);
nb::object tombstone_node(Client& client, PyObject* args, PyObject* kwargs);
nb::object upsert_edge(Client& client, PyObject* args, PyObject* kwargs);
nb::object tombstone_edge(Client& client, PyObject* args, PyObject* kwargs);
nb::object merge_nodes(Client& client, PyObject* args, PyObject* kwargs);
nb::object merge_edges(Client& client, PyObject* args, PyObject* kwargs);
// Bulk loads (client_loaders.cc): the number of rows read from the file and staged.
nb::object load_parquet_nodes(Client& client, PyObject* args, PyObject* kwargs);
nb::object load_parquet_edges(Client& client, PyObject* args, PyObject* kwargs);
// load_vault(path, ...): the vault load report as a dict of its twenty counters; notes and
// links the load left out, and front-matter numbers kept as text, are reported as RuntimeWarning.
nb::object load_vault(Client& client, PyObject* args, PyObject* kwargs);
// The last LSN of the committed batch, or None with nothing staged.
nb::object commit(Client& client);
// Commits, then writes the memtable into level-0 tables; returns None.
nb::object flush(Client& client);
nb::object compact(Client& client);
nb::object acompact(Client& client);

nb::object lookup_node(Client& client, PyObject* args, PyObject* kwargs);
nb::object out_edges(Client& client, PyObject* args, PyObject* kwargs);
nb::object in_edges(Client& client, PyObject* args, PyObject* kwargs);
nb::object scan_label(Client& client, PyObject* args, PyObject* kwargs);
nb::object scan_edge_type(Client& client, PyObject* args, PyObject* kwargs);
nb::object scan_label_arrow(Client& client, PyObject* args, PyObject* kwargs);

// Cypher (client_cypher.cc): cypher returns a QueryResult, acypher an asyncio future of one.
nb::object cypher(Client& client, PyObject* args, PyObject* kwargs);
nb::object acypher(Client& client, PyObject* args, PyObject* kwargs);

}  // namespace zelkra::py
