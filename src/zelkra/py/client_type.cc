#include "zelkra/py/client_type.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/py/calls/arg_parser.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/client/client.h"
#include "zelkra/py/client/client_call.h"
#include "zelkra/py/client_graph_methods.h"
#include "zelkra/py/client_methods.h"
#include "zelkra/py/convert/argument_conversion.h"

namespace zelkra::py {

namespace {

PyTypeObject* client_type_object = nullptr;

// cache_stats' result: a tuple of the four cache figures, as it has always been, with the
// search fallback count and the projection cache's figures as named fields outside the tuple
// (as os.stat_result keeps its extra fields), so callers that unpack four values keep working.
PyTypeObject* cache_stats_type() {
  static PyTypeObject* type = [] {
    static PyStructSequence_Field fields[] = {
        {"hits", "object-bytes cache hits"},
        {"misses", "object-bytes cache misses"},
        {"inserts", "object-bytes cache inserts"},
        {"usage_bytes", "bytes the object-bytes cache holds"},
        {"search_fallbacks",
         "searches that read the nodes because a search object was damaged or missing"},
        {"projection_builds", "graph projections built by algorithm calls in this process"},
        {"projection_hits", "algorithm calls in this process served a kept projection"},
        {nullptr, nullptr}};
    static PyStructSequence_Desc desc{"zelkra.CacheStats", nullptr, fields, 4};
    PyTypeObject* made = PyStructSequence_NewType(&desc);
    if (made == nullptr) raise_python_error();
    return made;
  }();
  return type;
}

nb::object cache_stats(Client& client) {
  const std::array<uint64_t, 7> stats = client.cache_stats();
  PyObject* result = PyStructSequence_New(cache_stats_type());
  if (result == nullptr) raise_python_error();
  nb::object owned = nb::steal(result);
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(stats.size()); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(stats[static_cast<size_t>(i)]);
    if (item == nullptr) raise_python_error();
    PyStructSequence_SetItem(result, i, item);
  }
  return owned;
}

nb::object namespace_prefix(Client& client) { return nb::str(client.namespace_prefix().c_str()); }

nb::object store_repr(Client& client) { return nb::str(client.store_repr().c_str()); }

// Method tables store every entry as a PyCFunction; METH_KEYWORDS tells the interpreter the
// entry takes the keyword dictionary too.
PyCFunction with_keywords(PyCFunctionWithKeywords entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// The methods this build registers. Adding one is a line here; its name, parameters, text
// signature and doc come from the method table (client_methods.cc), whose order the class keeps.
struct MethodEntry {
  std::string_view name;
  PyCFunction entry;
};
const MethodEntry kEntries[] = {
    {"upsert_node", with_keywords(keyword_entry<&upsert_node>)},
    {"upsert_node_with_labels", with_keywords(keyword_entry<&upsert_node_with_labels>)},
    {"tombstone_node", with_keywords(keyword_entry<&tombstone_node>)},
    {"upsert_edge", with_keywords(keyword_entry<&upsert_edge>)},
    {"load_parquet_nodes", with_keywords(keyword_entry<&load_parquet_nodes>)},
    {"load_parquet_edges", with_keywords(keyword_entry<&load_parquet_edges>)},
    {"load_vault", with_keywords(keyword_entry<&load_vault>)},
    {"tombstone_edge", with_keywords(keyword_entry<&tombstone_edge>)},
    {"commit", no_argument_entry<&commit>},
    {"flush", no_argument_entry<&flush>},
    {"compact", no_argument_entry<&compact>},
    {"acompact", no_argument_entry<&acompact>},
    {"lookup_node", with_keywords(keyword_entry<&lookup_node>)},
    {"out_edges", with_keywords(keyword_entry<&out_edges>)},
    {"in_edges", with_keywords(keyword_entry<&in_edges>)},
    {"scan_label", with_keywords(keyword_entry<&scan_label>)},
    {"scan_edge_type", with_keywords(keyword_entry<&scan_edge_type>)},
    {"merge_nodes", with_keywords(keyword_entry<&merge_nodes>)},
    {"merge_edges", with_keywords(keyword_entry<&merge_edges>)},
    {"scan_label_arrow", with_keywords(keyword_entry<&scan_label_arrow>)},
    {"cypher", with_keywords(keyword_entry<&cypher>)},
    {"acypher", with_keywords(keyword_entry<&acypher>)},
    {"cache_stats", no_argument_entry<&cache_stats>},
    {"namespace_prefix", no_argument_entry<&namespace_prefix>},
    {"store_repr", no_argument_entry<&store_repr>},
};

std::vector<PyMethodDef>& method_defs() {
  static std::vector<PyMethodDef> defs = [] {
    std::vector<PyMethodDef> out;
    for (const ClientMethod& method : client_methods()) {
      for (const MethodEntry& e : kEntries) {
        if (e.name != method.name()) continue;
        const int flags = method.takes_arguments() ? METH_VARARGS | METH_KEYWORDS : METH_NOARGS;
        out.push_back(PyMethodDef{method.args.method.data(), e.entry, flags, method.doc});
      }
    }
    out.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return out;
  }();
  return defs;
}

// Client(uri, cache_bytes=None): converts the arguments, opens the namespace without the
// interpreter lock, and only then allocates the Python object (of the requested type, so that a
// subclass gets its own layout).
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  try {
    const BoundArgs bound = bind_arguments(client_constructor_args(), args, kwargs);
    const std::string uri = convert_argument("uri", [&] { return text_arg(bound[0]); });
    const uint64_t cache_bytes =
        bound.is_default(1) ? Client::kDefaultCacheBytes
                            : convert_argument("cache_bytes", [&] { return u64_arg(bound[1]); });
    std::optional<Client> client;
    without_gil([&] { client.emplace(Client::open(uri, cache_bytes)); });
    nb::object self = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type)));
    new (nb::inst_ptr<Client>(self)) Client(std::move(*client));
    nb::inst_mark_ready(self);
    return self.release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace

Client& borrow_client(PyObject* self) {
  if (client_type_object == nullptr || !PyObject_TypeCheck(self, client_type_object) ||
      !nb::inst_ready(self)) {
    raise_downcast_error(self, "Client");
  }
  return *nb::inst_ptr<Client>(self);
}

void register_client_type(nb::module_& module) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&client_new)},
      // The instance is complete once __new__ returns; __init__ is object's, which ignores the
      // arguments because __new__ is overridden.
      {Py_tp_init, PyType_GetSlot(&PyBaseObject_Type, Py_tp_init)},
      {Py_tp_methods, method_defs().data()},
      {0, nullptr},
  };
  nb::class_<Client> cls(module, "Client", nb::type_slots(slots), kClientDoc);
  cls.attr("__module__") = "zelkra";
  client_type_object = reinterpret_cast<PyTypeObject*>(cls.ptr());
}

}  // namespace zelkra::py
