// The converted arguments of the Client methods that stage and read graph data.
//
// Each converter binds the call's arguments by the method table (client_methods.h), then
// converts them in three passes so that the first failure is the one the caller expects:
//   1. type checks and text copies in declaration order (TypeError "argument '{name}': ...");
//   2. UUID parsing in declaration order (ValueError "invalid UUID '{text}': {reason}");
//   3. property dicts and merge rows (ValueError, or TypeError for a non-str key, unprefixed).
// Conversion finishes before any storage work starts, so a failure stages nothing.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/writer/commit/write_batch.h"

namespace zelkra::py {

class PropertyMapReserve;

// upsert_node(label, id, properties)
struct NodeUpsertArgs {
  std::string label;
  core::NodeId id;
  core::PropertyMap properties;
};
NodeUpsertArgs upsert_node_args(PyObject* args, PyObject* kwargs);

// upsert_node_with_labels(labels, id, properties): labels in the order given, repeats kept.
struct LabelledNodeUpsertArgs {
  std::vector<std::string> labels;
  core::NodeId id;
  core::PropertyMap properties;
};
LabelledNodeUpsertArgs upsert_node_with_labels_args(PyObject* args, PyObject* kwargs);

// tombstone_node(label, id) and lookup_node(label, id)
struct NodeKeyArgs {
  std::string label;
  core::NodeId id;
};
NodeKeyArgs node_key_args(std::string_view method, PyObject* args, PyObject* kwargs);

// upsert_edge(edge_type, src, dst, properties)
struct EdgeUpsertArgs {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  core::PropertyMap properties;
};
EdgeUpsertArgs upsert_edge_args(PyObject* args, PyObject* kwargs);

// tombstone_edge(edge_type, src, dst)
struct EdgeKeyArgs {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
};
EdgeKeyArgs tombstone_edge_args(PyObject* args, PyObject* kwargs);

// out_edges(edge_type, src) and in_edges(edge_type, dst): the node at the given end.
struct EdgeEndArgs {
  std::string edge_type;
  core::NodeId node;
};
EdgeEndArgs edge_end_args(std::string_view method, PyObject* args, PyObject* kwargs);

// scan_label(label), scan_edge_type(edge_type), scan_label_arrow(label): the one text argument.
std::string name_arg(std::string_view method, PyObject* args, PyObject* kwargs);

// merge_nodes(label, rows): each row a dict with a str "id"; its other entries are properties.
// Row failures: ValueError "row #{i} is not a dict", "row #{i} is missing the required 'id' key
// (UUID string)", "row #{i} 'id' is not a string"; rows count from zero.
using NodeRow = storage::NodeUpsertRow;
struct MergeNodesArgs {
  std::string label;
  std::vector<NodeRow> rows;
  // Per row, the bytes its property map holds when a client may keep the map for later rows
  // (property_map_reserve.h), or 0 when it may not. Filled only when a reserve is given.
  std::vector<uint32_t> kept_bytes;
};
// `reserve`: the kept maps that the rows' properties are made from (property_map_reserve.h).
MergeNodesArgs merge_nodes_args(PyObject* args, PyObject* kwargs,
                                PropertyMapReserve* reserve = nullptr);

// merge_edges(edge_type, rows): each row a dict with "src" and "dst"; the other entries are
// properties. Row failures: "row #{i} is not a dict", "row #{i} is missing 'src'" (or 'dst');
// a "src" or "dst" that is not a str raises the text conversion's TypeError.
using EdgeRow = storage::EdgeUpsertRow;
struct MergeEdgesArgs {
  std::string edge_type;
  std::vector<EdgeRow> rows;
};
MergeEdgesArgs merge_edges_args(PyObject* args, PyObject* kwargs);

// load_parquet_nodes(label, path, commit_every=0), load_parquet_edges(edge_type, path, ...)
struct ParquetLoadArgs {
  std::string name;  // label or edge type
  std::string path;
  uint64_t commit_every = 0;
};
ParquetLoadArgs parquet_load_args(std::string_view method, PyObject* args, PyObject* kwargs);

// load_vault(path, label="Note", edge_type="LINKS_TO", commit_every=1000, prune=False,
//            placeholders=False)
struct VaultLoadArgs {
  std::string path;
  std::string label = "Note";
  std::string edge_type = "LINKS_TO";
  uint64_t commit_every = 1000;
  bool prune = false;
  bool placeholders = false;
};
VaultLoadArgs load_vault_args(PyObject* args, PyObject* kwargs);

}  // namespace zelkra::py
