/*
 * Turns the raw positional and keyword objects of a client call into plain C++ structs that
 * storage code can use without touching Python. A converter binds the call against the method's
 * entry in the client method table, then reads the bound values by position, so the indexes used
 * here must follow the parameter order of that table. Small helpers check and convert one argument
 * each and attach its name to a failure. The merge converters also walk a list of dicts, splitting
 * each row into its identifiers and a property map. All of it handles Python objects, so the
 * caller must hold the interpreter lock throughout.
 */
#include "zelkra/py/client_arguments.h"

#include <fmt/format.h>

#include "zelkra/py/calls/arg_parser.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/client_methods.h"
#include "zelkra/py/convert/argument_conversion.h"
#include "zelkra/py/convert/property_conversion.h"
#include "zelkra/py/convert/row_property_converter.h"

namespace zelkra::py {

namespace {

// The table entry supplies the parameter list, so the positions passed to the helpers below count
// parameters in that entry, however the caller spelled the call.
BoundArgs bind(std::string_view method, PyObject* args, PyObject* kwargs) {
  return bind_arguments(client_method(method).args, args, kwargs);
}

// The result is an owned string, so it outlives the Python object. `name` serves the error message
// and does not select the argument; `i` does.
std::string text(const BoundArgs& bound, std::size_t i, const char* name) {
  return convert_argument(name, [&] { return text_arg(bound[i]); });
}

// The handle owns no reference: it is usable only while the call's own arguments keep the dict
// alive.
nb::handle dict(const BoundArgs& bound, std::size_t i, const char* name) {
  return convert_argument(name, [&] { return dict_arg(bound[i]); });
}

nb::handle list(const BoundArgs& bound, std::size_t i, const char* name) {
  return convert_argument(name, [&] { return list_arg(bound[i]); });
}

// The fallback is returned before any conversion, so it needs no Python object behind it.
uint64_t u64(const BoundArgs& bound, std::size_t i, const char* name, uint64_t fallback) {
  if (bound.is_default(i)) return fallback;
  return convert_argument(name, [&] { return u64_arg(bound[i]); });
}

bool flag(const BoundArgs& bound, std::size_t i, const char* name, bool fallback) {
  if (bound.is_default(i)) return fallback;
  return convert_argument(name, [&] { return bool_arg(bound[i]); });
}

// Item `i` of a merge's row list, which must be a dict. The list may shrink while rows are
// converted (a value's conversion hook runs Python code): the caller stops at its current end.
nb::object row_dict(nb::handle rows, Py_ssize_t i) {
  // PyList_GetItem returns a borrowed reference. Taking our own keeps the row alive even if a
  // conversion hook removes it from the list while it is being converted.
  nb::object row = nb::borrow(PyList_GetItem(rows.ptr(), i));
  if (!row.is_valid()) raise_python_error();
  if (!PyDict_Check(row.ptr())) raise_value_error(fmt::format("row #{} is not a dict", i));
  return row;
}

// The row's entry under `key`, or an invalid object when absent; lookup errors propagate.
nb::object row_entry(nb::handle row, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(row.ptr(), key);
  // A null result means either an absent key or a failed lookup, such as a key comparison that
  // raised; only the error indicator tells them apart.
  if (value == nullptr && PyErr_Occurred()) raise_python_error();
  return nb::borrow(value);
}

template <class ConvertRow>
void for_each_row(nb::handle rows, ConvertRow&& convert_row) {
  const Py_ssize_t start_length = PyList_Size(rows.ptr());
  // The length is read again on each turn. With three rows, if converting row 0 shrinks the list
  // to one, the loop ends at i = 1 instead of indexing past the end. The starting length caps the
  // loop too, so rows appended meanwhile are not visited and cannot keep it running.
  for (Py_ssize_t i = 0; i < start_length && i < PyList_Size(rows.ptr()); ++i) {
    convert_row(i, row_dict(rows, i));
  }
}

}  // namespace

NodeUpsertArgs upsert_node_args(PyObject* args, PyObject* kwargs) {
  const BoundArgs bound = bind("upsert_node", args, kwargs);
  NodeUpsertArgs out;
  out.label = text(bound, 0, "label");
  const std::string id = text(bound, 1, "id");
  // Checked before the id is parsed: a call with id "x" and properties 3 reports the TypeError for
  // properties, not the invalid UUID.
  const nb::handle properties = dict(bound, 2, "properties");
  out.id = parse_uuid_arg(id);
  out.properties = py_dict_to_properties(properties);
  return out;
}

LabelledNodeUpsertArgs upsert_node_with_labels_args(PyObject* args, PyObject* kwargs) {
  const BoundArgs bound = bind("upsert_node_with_labels", args, kwargs);
  LabelledNodeUpsertArgs out;
  out.labels = convert_argument("labels", [&] { return labels_arg(bound[0]); });
  const std::string id = text(bound, 1, "id");
  const nb::handle properties = dict(bound, 2, "properties");
  out.id = parse_uuid_arg(id);
  out.properties = py_dict_to_properties(properties);
  return out;
}

NodeKeyArgs node_key_args(std::string_view method, PyObject* args, PyObject* kwargs) {
  const BoundArgs bound = bind(method, args, kwargs);
  NodeKeyArgs out;
  out.label = text(bound, 0, "label");
  // Parsing at once keeps the order of failures, because no later argument is left to type-check.
  out.id = parse_uuid_arg(text(bound, 1, "id"));
  return out;
}

EdgeUpsertArgs upsert_edge_args(PyObject* args, PyObject* kwargs) {
  const BoundArgs bound = bind("upsert_edge", args, kwargs);
  EdgeUpsertArgs out;
  out.edge_type = text(bound, 0, "edge_type");
  const std::string src = text(bound, 1, "src");
  const std::string dst = text(bound, 2, "dst");
  const nb::handle properties = dict(bound, 3, "properties");
  // With both ends malformed, src is the one reported.
  out.src = parse_uuid_arg(src);
  out.dst = parse_uuid_arg(dst);
  out.properties = py_dict_to_properties(properties);
  return out;
}

EdgeKeyArgs tombstone_edge_args(PyObject* args, PyObject* kwargs) {
  const BoundArgs bound = bind("tombstone_edge", args, kwargs);
  EdgeKeyArgs out;
  out.edge_type = text(bound, 0, "edge_type");
  const std::string src = text(bound, 1, "src");
  const std::string dst = text(bound, 2, "dst");
  out.src = parse_uuid_arg(src);
  out.dst = parse_uuid_arg(dst);
  return out;
}

EdgeEndArgs edge_end_args(std::string_view method, PyObject* args, PyObject* kwargs) {
  const ClientMethod& spec = client_method(method);
  const BoundArgs bound = bind_arguments(spec.args, args, kwargs);
  EdgeEndArgs out;
  out.edge_type = text(bound, 0, "edge_type");
  // The parameter name comes from the table because it differs by method: src for out_edges, dst
  // for in_edges.
  out.node = parse_uuid_arg(text(bound, 1, spec.args.params[1]));
  return out;
}

std::string name_arg(std::string_view method, PyObject* args, PyObject* kwargs) {
  const ClientMethod& spec = client_method(method);
  const BoundArgs bound = bind_arguments(spec.args, args, kwargs);
  // The table names the single parameter, label or edge_type, so the error matches the method
  // called.
  return text(bound, 0, spec.args.params[0]);
}

MergeNodesArgs merge_nodes_args(PyObject* args, PyObject* kwargs, PropertyMapReserve* reserve) {
  const BoundArgs bound = bind("merge_nodes", args, kwargs);
  MergeNodesArgs out;
  out.label = text(bound, 0, "label");
  const nb::handle rows = list(bound, 1, "rows");
  out.rows.reserve(static_cast<std::size_t>(PyList_Size(rows.ptr())));
  // Interned once, as the keys of merge_edges.
  static PyObject* const id_key = PyUnicode_InternFromString("id");
  if (id_key == nullptr) raise_python_error();
  RowPropertyConverter properties({"id"}, reserve);
  if (reserve != nullptr) out.kept_bytes.reserve(out.rows.capacity());
  // Here the checks run row by row: a bad property value in row 0 is reported before a missing id
  // in row 1. An exception discards the rows gathered so far.
  for_each_row(rows, [&](Py_ssize_t i, const nb::object& row) {
    const nb::object id = row_entry(row, id_key);
    if (!id.is_valid()) {
      raise_value_error(fmt::format("row #{} is missing the required 'id' key (UUID string)", i));
    }
    if (!PyUnicode_Check(id.ptr())) {
      raise_value_error(fmt::format("row #{} 'id' is not a string", i));
    }
    // The id is parsed before the row's properties are converted, so a malformed id wins over a
    // bad property value in the same row. `id` holds a reference while the text view is read.
    const core::NodeId node_id = parse_uuid_arg(text_view_arg(id));
    out.rows.push_back(NodeRow{node_id, properties.convert(row)});
    // Read straight after convert, since it describes the latest row only; this keeps kept_bytes
    // index for index with rows.
    if (reserve != nullptr) out.kept_bytes.push_back(properties.last_kept_bytes());
  });
  return out;
}

MergeEdgesArgs merge_edges_args(PyObject* args, PyObject* kwargs) {
  const BoundArgs bound = bind("merge_edges", args, kwargs);
  MergeEdgesArgs out;
  out.edge_type = text(bound, 0, "edge_type");
  const nb::handle rows = list(bound, 1, "rows");
  out.rows.reserve(static_cast<std::size_t>(PyList_Size(rows.ptr())));
  // Interned once: a lookup with an interned key finds the row's own key by identity.
  static PyObject* const src_key = PyUnicode_InternFromString("src");
  static PyObject* const dst_key = PyUnicode_InternFromString("dst");
  if (src_key == nullptr || dst_key == nullptr) raise_python_error();
  RowPropertyConverter properties({"src", "dst"});
  for_each_row(rows, [&](Py_ssize_t i, const nb::object& row) {
    const nb::object src = row_entry(row, src_key);
    if (!src.is_valid()) raise_value_error(fmt::format("row #{} is missing 'src'", i));
    const nb::object dst = row_entry(row, dst_key);
    if (!dst.is_valid()) raise_value_error(fmt::format("row #{} is missing 'dst'", i));
    // Views of the row's own texts, which the row keeps alive until the identifiers are parsed.
    const std::string_view src_text = text_view_arg(src);
    const std::string_view dst_text = text_view_arg(dst);
    // Both texts are type-checked before either is parsed, so src "x" with dst 5 fails on the type
    // of dst.
    const core::NodeId src_id = parse_uuid_arg(src_text);
    const core::NodeId dst_id = parse_uuid_arg(dst_text);
    out.rows.push_back(EdgeRow{src_id, dst_id, properties.convert(row)});
  });
  return out;
}

ParquetLoadArgs parquet_load_args(std::string_view method, PyObject* args, PyObject* kwargs) {
  const ClientMethod& spec = client_method(method);
  const BoundArgs bound = bind_arguments(spec.args, args, kwargs);
  ParquetLoadArgs out;
  out.name = text(bound, 0, spec.args.params[0]);
  out.path = text(bound, 1, "path");
  out.commit_every = u64(bound, 2, "commit_every", 0);
  return out;
}

VaultLoadArgs load_vault_args(PyObject* args, PyObject* kwargs) {
  const BoundArgs bound = bind("load_vault", args, kwargs);
  VaultLoadArgs out;
  out.path = text(bound, 0, "path");
  // An omitted argument leaves the struct's own default in place.
  if (!bound.is_default(1)) out.label = text(bound, 1, "label");
  if (!bound.is_default(2)) out.edge_type = text(bound, 2, "edge_type");
  // The struct's current value is passed as the fallback, so the defaults stay in one place. For
  // example, path plus prune=True changes only those two fields and leaves commit_every at 1000.
  out.commit_every = u64(bound, 3, "commit_every", out.commit_every);
  out.prune = flag(bound, 4, "prune", out.prune);
  out.placeholders = flag(bound, 5, "placeholders", out.placeholders);
  return out;
}

}  // namespace zelkra::py
