/*
 * Converts query parameters from Python into RuntimeValue trees, and result values back into
 * Python objects. Going in, py_to_cypher_param tries its rules in a fixed order and, for a list or
 * dict, calls list_to_list or dict_to_map, which call it again for each element. Going out,
 * runtime_value_to_py switches on the kind and recurses in the same way through values_list,
 * properties_dict, node_dict and rel_dict. Both directions hold a RecursionGuard while they
 * descend into a container. row_to_dict puts the converted values of one result row under their
 * column names.
 */
#include "zelkra/py/convert/cypher_value_conversion.h"

#include <optional>
#include <utility>

#include "zelkra/core/value/civil_time.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/convert/argument_conversion.h"
#include "zelkra/py/convert/python_scalars.h"

namespace zelkra::py {

namespace {

using query::exec::RuntimeValue;

// Nested lists and dicts convert recursively: the interpreter's recursion limit bounds the depth
// (RecursionError), so no nesting exhausts the thread's stack.
class RecursionGuard {
 public:
  // When the limit is hit the constructor throws, so the destructor does not run and a refused
  // entry is not left a second time.
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) raise_python_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  // A copy would leave the recursive call twice for one entry and upset the interpreter's depth
  // count.
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

int field(nb::handle object, const char* name) { return nb::cast<int>(object.attr(name)); }

int64_t calendar_days(nb::handle date) {
  return core::days_from_civil(field(date, "year"), static_cast<uint32_t>(field(date, "month")),
                               static_cast<uint32_t>(field(date, "day")));
}

// DateTime of a datetime in UTC, Date of any other date; nothing for other objects.
std::optional<RuntimeValue> try_date_or_datetime(nb::handle object) {
  const nb::module_ datetime = nb::module_::import_("datetime");
  // datetime.datetime is a subclass of datetime.date, so this one check lets both through; the
  // next one tells them apart.
  if (!nb::isinstance(object, datetime.attr("date"))) return std::nullopt;
  const int64_t days = calendar_days(object);
  if (nb::isinstance(object, datetime.attr("datetime")) &&
      object.attr("tzinfo").equal(datetime.attr("timezone").attr("utc"))) {
    // The day number is scaled to seconds and the time of day added: 01:02:03.000004 adds 3600 +
    // 120 + 3 = 3723 seconds, and the 4 microseconds join after the scaling below. Since days is
    // an int64_t, the sum is formed in 64 bits.
    const int64_t seconds = days * 86'400 + field(object, "hour") * 3600 +
                            field(object, "minute") * 60 + field(object, "second");
    return RuntimeValue::datetime(seconds * 1'000'000 + field(object, "microsecond"));
  }
  return RuntimeValue::date(static_cast<int32_t>(days));
}

// An int, or an object with an integer index conversion (numpy integers), that try_i64 refused:
// its value lies outside the signed 64-bit range.
bool is_integer_beyond_64_bits(PyObject* object) {
  if (!PyLong_Check(object) && !PyIndex_Check(object)) return false;
  nb::object index = nb::steal(PyNumber_Index(object));
  // An __index__ that raises counts as no integer. Its error is dropped so that the float rule and
  // those after it still get their turn.
  if (!index.is_valid()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

RuntimeValue::Map dict_to_map(nb::handle dict) {
  RuntimeValue::Map map;
  for_each_dict_item(dict, [&](std::string key, PyObject* value) {
    // If two keys give the same text, which str subclasses with their own equality make possible,
    // the later entry wins. An error from a nested value leaves the walk and discards the partly
    // built map.
    map.insert_or_assign(std::move(key), py_to_cypher_param(value));
  });
  return map;
}

RuntimeValue::List list_to_list(nb::handle list) {
  // A snapshot of the items, for the same reason as the dict's.
  nb::object items = nb::steal(PySequence_List(list.ptr()));
  if (!items.is_valid()) raise_python_error();
  const Py_ssize_t count = PyList_Size(items.ptr());
  RuntimeValue::List out;
  out.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The item is borrowed from the snapshot, which holds it until the loop ends; a conversion
    // hook that shrinks the original list cannot free it.
    out.push_back(py_to_cypher_param(PyList_GetItem(items.ptr(), i)));
  }
  return out;
}

// Passing the length keeps a text with an embedded NUL character whole.
nb::object text(const std::string& s) { return nb::str(s.data(), s.size()); }

// Serves nodes, relationships and plain maps alike. Nested values go back through
// runtime_value_to_py, which is where the depth is counted.
nb::dict properties_dict(const RuntimeValue::Map& properties) {
  nb::dict out;
  for (const auto& [name, value] : properties) out[text(name)] = runtime_value_to_py(value);
  return out;
}

nb::dict node_dict(const query::exec::NodeValue& node) {
  nb::dict out;
  out["_kind"] = "node";
  out["id"] = text(node.id.to_string());
  // The emptiness test comes first because begin() of an empty container must not be dereferenced.
  out["label"] = node.labels.empty() ? nb::str("") : text(*node.labels.begin());
  nb::list labels;
  for (const std::string& label : node.labels) labels.append(text(label));
  out["labels"] = labels;
  out["properties"] = properties_dict(node.properties);
  return out;
}

nb::dict rel_dict(const query::exec::RelValue& rel) {
  nb::dict out;
  out["_kind"] = "rel";
  out["edge_type"] = text(rel.edge_type);
  out["src"] = text(rel.src.to_string());
  out["dst"] = text(rel.dst.to_string());
  out["properties"] = properties_dict(rel.properties);
  return out;
}

nb::list values_list(const RuntimeValue::List& items) {
  nb::list out;
  for (const RuntimeValue& item : items) out.append(runtime_value_to_py(item));
  return out;
}

}  // namespace

RuntimeValue py_to_cypher_param(nb::handle handle) {
  PyObject* object = handle.ptr();
  if (object == Py_None) return RuntimeValue::null();
  // Must come before the integer rules: Python's bool is a subclass of int, so True would
  // otherwise arrive as the Integer 1.
  if (PyBool_Check(object)) return RuntimeValue::boolean(object == Py_True);
  if (PyUnicode_CheckExact(object)) {
    if (auto v = try_str(object)) return RuntimeValue::string(std::move(*v));
    // An exact str that try_str refuses ends here, since no later rule could give it a better
    // reading.
    raise_value_error("unsupported Python value for Cypher parameter: str");
  }
  if (PyFloat_CheckExact(object)) return RuntimeValue::floating(PyFloat_AsDouble(object));
  // Tested before the numeric rules so that a numpy boolean stays a Bool. An exact int skips the
  // test, which has to look up the type's module.
  if (!PyLong_CheckExact(object) && is_numpy_bool(handle)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) raise_python_error();
    return RuntimeValue::boolean(truth == 1);
  }
  if (const auto v = try_i64(object)) return RuntimeValue::integer(*v);
  // Cypher integers are 64-bit: a larger int would become a rounded float and compare, add
  // and match as another number than the one given, so it is refused.
  if (is_integer_beyond_64_bits(object)) {
    // The check has to stand before try_f64: the double nearest to 2**63 + 1 is 2**63, so the
    // parameter would silently change its value.
    raise_value_error("unsupported Python value for Cypher parameter: " + python_type_name(handle) +
                      " outside the 64-bit integer range");
  }
  if (const auto v = try_f64(object)) return RuntimeValue::floating(*v);
  // An exact str has returned or raised above, so this rule is there for str subclasses.
  if (auto v = try_str(object)) return RuntimeValue::string(std::move(*v));
  if (PyBytes_Check(object)) return RuntimeValue::bytes(bytes_of(object));
  if (auto v = try_date_or_datetime(handle)) return std::move(*v);
  if (PyList_Check(object)) {
    // The guard lives until the whole list is converted, so each level of nesting holds one entry;
    // scalars return earlier and take none.
    const RecursionGuard guard(" while converting a Cypher parameter");
    return RuntimeValue::list(list_to_list(handle));
  }
  if (PyDict_Check(object)) {
    const RecursionGuard guard(" while converting a Cypher parameter");
    return RuntimeValue::map(dict_to_map(handle));
  }
  // Whatever matched no rule ends here, a tuple for instance: only list and its subclasses become
  // a List.
  raise_value_error("unsupported Python value for Cypher parameter: " + python_type_name(handle));
}

// Top-level parameters follow the same walk as a nested Map, so key checks and value rules are
// identical.
query::exec::Params py_dict_to_cypher_params(nb::handle dict) { return dict_to_map(dict); }

nb::object runtime_value_to_py(const RuntimeValue& value) {
  using Kind = RuntimeValue::Kind;
  switch (value.kind()) {
    case Kind::Null:
      return nb::none();
    case Kind::Bool:
      return nb::bool_(*value.get_if<bool>());
    case Kind::Integer:
      return nb::int_(*value.get_if<int64_t>());
    case Kind::Float:
      return nb::float_(*value.get_if<double>());
    case Kind::String:
      return text(*value.get_if<std::string>());
    case Kind::Bytes: {
      const auto& b = *value.get_if<std::vector<uint8_t>>();
      return nb::bytes(b.data(), b.size());
    }
    case Kind::Date:
      return date_to_py(value.get_if<core::Date>()->days);
    case Kind::DateTime:
      return datetime_to_py(value.get_if<core::DateTime>()->micros);
    case Kind::Vector:
      return float_list(*value.get_if<std::vector<float>>());
    case Kind::Vector8:
      return vec_i8_list(*value.get_if<core::VecI8>());
    default:
      break;
  }
  // The scalar kinds and the vectors have returned above without touching the depth count; the
  // kinds handled below can hold further values and recurse.
  const RecursionGuard guard(" while converting a Cypher value");
  switch (value.kind()) {
    case Kind::List:
      return values_list(*value.get_if<RuntimeValue::List>());
    case Kind::Map:
      return properties_dict(*value.get_if<RuntimeValue::Map>());
    case Kind::Node:
      return node_dict(*value.as_node());
    case Kind::Rel:
      return rel_dict(*value.as_rel());
    case Kind::Path:
      return values_list(value.get_if<RuntimeValue::Path>()->elements);
    default:
      raise_runtime_error("zelkra: Cypher value of unknown kind");
  }
}

nb::dict row_to_dict(const query::exec::Row& row, const std::vector<std::string>& columns) {
  nb::dict out;
  // A column missing from the row still gets its key, so all rows of a result have the same keys.
  // A name listed twice yields a single entry.
  for (const std::string& column : columns) {
    const auto found = row.find(column);
    out[text(column)] = found == row.end() ? nb::none() : runtime_value_to_py(found->second);
  }
  return out;
}

// Entry i belongs to columns[i]; row_to_dict relies on that position and does not compare the
// names.
std::vector<nb::object> column_keys(const std::vector<std::string>& columns) {
  std::vector<nb::object> keys;
  keys.reserve(columns.size());
  for (const std::string& column : columns) keys.push_back(text(column));
  return keys;
}

// One index walks both vectors without a length check, so keys needs at least columns.size()
// entries in the same order. With columns "a" and "b", the value found under "b" is stored under
// keys[1].
nb::dict row_to_dict(const query::exec::Row& row, const std::vector<std::string>& columns,
                     const std::vector<nb::object>& keys) {
  nb::dict out;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto found = row.find(columns[i]);
    out[keys[i]] = found == row.end() ? nb::none() : runtime_value_to_py(found->second);
  }
  return out;
}

}  // namespace zelkra::py
