#include "zelkra/py/property_conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "zelkra/py/argument_conversion.h"
#include "zelkra/py/errors.h"
#include "zelkra/py/python_scalars.h"

namespace zelkra::py {

core::Value py_to_property_value(nb::handle handle) {
  PyObject* object = handle.ptr();
  if (object == Py_None) return core::Value::null();
  if (PyBool_Check(object)) return core::Value::boolean(object == Py_True);
  // Exact str and float take the rule that the full order would reach anyway, without the
  // failed integer and float conversions on the way.
  if (PyUnicode_CheckExact(object)) {
    if (auto v = try_str(object)) return core::Value::str(std::move(*v));
    raise_value_error("unsupported Python value: str");
  }
  if (PyFloat_CheckExact(object)) return core::Value::f64(PyFloat_AsDouble(object));
  if (!PyLong_CheckExact(object) && is_numpy_bool(handle)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) raise_python_error();
    return core::Value::boolean(truth == 1);
  }
  if (const auto v = try_i64(object)) return core::Value::i64(*v);
  if (const auto v = try_f64(object)) return core::Value::f64(*v);
  if (auto v = try_str(object)) return core::Value::str(std::move(*v));
  if (PyBytes_Check(object)) return core::Value::bytes(bytes_of(object));
  if (auto v = try_vec(object)) return core::Value::vec(std::move(*v));
  raise_value_error("unsupported Python value: " + python_type_name(handle));
}

namespace {

// Values whose conversion runs no Python code (no hook, no __index__ or __float__ of a
// subclass), so nothing can change the dict while it is walked.
bool converts_without_python(PyObject* value) {
  return value == Py_None || PyBool_Check(value) || PyUnicode_CheckExact(value) ||
         PyFloat_CheckExact(value) || PyLong_CheckExact(value);
}

// The walk of a dict whose keys are all exact str and values all convert without Python code,
// straight over the dict; none when another key or value is met (the caller then converts
// through a snapshot of the items). The order and the errors are those of the snapshot walk.
std::optional<core::PropertyMap> plain_dict_to_properties(
    PyObject* dict, std::initializer_list<std::string_view> skip) {
  core::PropertyMap properties;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !converts_without_python(value)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) raise_python_error();
    const std::string_view name(data, static_cast<std::size_t>(size));
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    properties.insert_or_assign(std::string(name), py_to_property_value(value));
  }
  return properties;
}

}  // namespace

core::PropertyMap py_dict_to_properties(nb::handle dict,
                                        std::initializer_list<std::string_view> skip) {
  if (PyDict_CheckExact(dict.ptr())) {
    if (auto plain = plain_dict_to_properties(dict.ptr(), skip)) return std::move(*plain);
  }
  core::PropertyMap properties;
  for_each_dict_item(dict, [&](std::string key, PyObject* value) {
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) return;
    properties.insert_or_assign(std::move(key), py_to_property_value(value));
  });
  return properties;
}

nb::object property_value_to_py(const core::Value& value) {
  using Kind = core::Value::Kind;
  const core::Value::Data& data = value.data();
  switch (value.kind()) {
    case Kind::Null:
      return nb::none();
    case Kind::Bool:
      return nb::bool_(std::get<bool>(data));
    case Kind::I64:
      return nb::int_(std::get<int64_t>(data));
    case Kind::F64:
      return nb::float_(std::get<double>(data));
    case Kind::Str: {
      const std::string& s = std::get<std::string>(data);
      return nb::str(s.data(), s.size());
    }
    case Kind::Bytes: {
      const auto& b = std::get<std::vector<uint8_t>>(data);
      return nb::bytes(b.data(), b.size());
    }
    case Kind::Vec:
      return float_list(std::get<std::vector<float>>(data));
    case Kind::VecI8:
      return vec_i8_list(std::get<core::VecI8>(data));
    case Kind::Date:
      return date_to_py(std::get<core::Date>(data).days);
    case Kind::DateTime:
      return datetime_to_py(std::get<core::DateTime>(data).micros);
    case Kind::List: {
      nb::list out;
      for (const core::Value& item : std::get<core::Value::List>(data)) {
        out.append(property_value_to_py(item));
      }
      return out;
    }
    case Kind::Map:
      return properties_to_py(std::get<core::Value::Map>(data));
  }
  raise_runtime_error("zelkra: property value of unknown kind");
}

nb::dict properties_to_py(const core::PropertyMap& properties) {
  nb::dict out;
  for (const auto& [name, value] : properties) {
    out[nb::str(name.data(), name.size())] = property_value_to_py(value);
  }
  return out;
}

}  // namespace zelkra::py
