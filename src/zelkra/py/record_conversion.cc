#include "zelkra/py/record_conversion.h"

#include <string_view>
#include <unordered_map>

#include "zelkra/py/errors.h"
#include "zelkra/py/property_conversion.h"

namespace zelkra::py {

namespace {

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// The str objects of the names a conversion repeats (dict keys, labels, property names), made
// once per conversion: the records of one read mostly share them. Views point into the records
// and the literals, which outlive the conversion.
class NameStrings {
 public:
  PyObject* get(std::string_view name) {
    auto [it, inserted] = strings_.try_emplace(name);
    if (inserted) it->second = text(name);
    return it->second.ptr();
  }

 private:
  std::unordered_map<std::string_view, nb::object> strings_;
};

void set_item(nb::dict& dict, PyObject* key, const nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) != 0) raise_python_error();
}

nb::dict properties_dict(const core::PropertyMap& properties, NameStrings& names) {
  nb::dict out;
  for (const auto& [name, value] : properties) {
    set_item(out, names.get(name), property_value_to_py(value));
  }
  return out;
}

nb::dict node_dict(const storage::NodeRecord& record, NameStrings& names) {
  nb::list labels;
  for (const std::string& label : record.labels) labels.append(nb::handle(names.get(label)));
  nb::dict out;
  set_item(out, names.get("id"), text(record.id.to_string()));
  set_item(out, names.get("label"),
           names.get(record.labels.empty() ? std::string_view() : *record.labels.begin()));
  set_item(out, names.get("labels"), labels);
  set_item(out, names.get("lsn"), unsigned_int(record.lsn));
  set_item(out, names.get("schema_version"), unsigned_int(record.schema_version));
  set_item(out, names.get("properties"), properties_dict(record.properties, names));
  return out;
}

nb::dict edge_dict(const storage::EdgeRecord& record, NameStrings& names) {
  nb::dict out;
  set_item(out, names.get("edge_type"), names.get(record.edge_type));
  set_item(out, names.get("src"), text(record.src.to_string()));
  set_item(out, names.get("dst"), text(record.dst.to_string()));
  set_item(out, names.get("lsn"), unsigned_int(record.lsn));
  set_item(out, names.get("properties"), properties_dict(record.properties, names));
  return out;
}

// Holds the cyclic collector off while a result is built: its many new containers would
// otherwise trigger repeated full passes over them, and none of them can form a cycle.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

template <class Record, class ToDict>
nb::list records_to_list(const std::vector<Record>& records, ToDict&& to_dict) {
  const CollectorPause pause;
  NameStrings names;
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!out.is_valid()) raise_python_error();
  for (size_t i = 0; i < records.size(); ++i) {
    // PyList_SetItem steals the reference, and cannot fail for an index within the list.
    PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(i),
                   to_dict(records[i], names).release().ptr());
  }
  return out;
}

}  // namespace

nb::object unsigned_int(uint64_t n) {
  nb::object out = nb::steal(PyLong_FromUnsignedLongLong(n));
  if (!out.is_valid()) raise_python_error();
  return out;
}

nb::dict node_record_to_dict(const storage::NodeRecord& record) {
  NameStrings names;
  return node_dict(record, names);
}

nb::dict edge_record_to_dict(const storage::EdgeRecord& record) {
  NameStrings names;
  return edge_dict(record, names);
}

nb::list node_records_to_list(const std::vector<storage::NodeRecord>& records) {
  return records_to_list(records, node_dict);
}

nb::list edge_records_to_list(const std::vector<storage::EdgeRecord>& records) {
  return records_to_list(records, edge_dict);
}

}  // namespace zelkra::py
