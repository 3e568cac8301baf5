#include "zelkra/py/property_conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "zelkra/core/civil_time.h"
#include "zelkra/py/argument_conversion.h"
#include "zelkra/py/errors.h"

namespace zelkra::py {

// Narrowing a double to float rounds to nearest and gives an infinity beyond the float range.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

namespace {

// Each try_* returns nothing, with no Python error left set, when its rule does not apply.

std::optional<int64_t> try_i64(PyObject* object) {
  if (!PyLong_Check(object) && !PyIndex_Check(object)) return std::nullopt;
  nb::object index = nb::steal(PyNumber_Index(object));
  if (!index.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  const long long value = PyLong_AsLongLong(index.ptr());
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

// Floats, objects with __float__ or __index__, and ints within the double range.
std::optional<double> try_f64(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> try_str(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();  // lone surrogates: not text we can store
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Every item through the float conversion, narrowed to 32 bits. Nothing when an item has no
// float conversion or the object cannot be iterated.
std::optional<std::vector<float>> try_vec(PyObject* object) {
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return std::nullopt;
  std::vector<float> out;
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(std::min(size, kMaxPresizeItems)));
  }
  nb::object iterator = nb::steal(PyObject_GetIter(object));
  if (!iterator.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  while (nb::object item = nb::steal(PyIter_Next(iterator.ptr()))) {
    const std::optional<double> value = try_f64(item.ptr());
    if (!value) return std::nullopt;
    out.push_back(static_cast<float>(*value));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

std::vector<uint8_t> bytes_of(PyObject* object) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) != 0) raise_python_error();
  return std::vector<uint8_t>(data, data + size);
}

}  // namespace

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

core::PropertyMap py_dict_to_properties(nb::handle dict,
                                        std::initializer_list<std::string_view> skip) {
  core::PropertyMap properties;
  // A snapshot of the items: a value's conversion hook that changes the dict cannot make this
  // walk read it half-changed.
  nb::object items = nb::steal(PyDict_Items(dict.ptr()));
  if (!items.is_valid()) raise_python_error();
  const Py_ssize_t count = PyList_Size(items.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GetItem(items.ptr(), i);
    std::string key = text_arg(PyTuple_GetItem(item, 0));
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    properties.insert_or_assign(std::move(key), py_to_property_value(PyTuple_GetItem(item, 1)));
  }
  return properties;
}

namespace {

nb::object float_list(const std::vector<float>& values) {
  nb::list out;
  for (const float v : values) out.append(nb::float_(static_cast<double>(v)));
  return out;
}

nb::object vec_i8_list(const core::VecI8& v) {
  nb::list out;
  for (const int8_t code : v.codes) {
    out.append(nb::float_(static_cast<double>(static_cast<float>(code) * v.scale)));
  }
  return out;
}

nb::module_ datetime_module() { return nb::module_::import_("datetime"); }

nb::object date_to_py(int64_t days) {
  const core::CivilDate date = core::civil_from_days(days);
  return datetime_module().attr("date")(date.year, date.month, date.day);
}

nb::object datetime_to_py(int64_t micros) {
  constexpr int64_t kMicrosPerDay = 86'400'000'000;
  int64_t days = micros / kMicrosPerDay;
  int64_t rest = micros % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    days -= 1;
  }
  const core::CivilDate date = core::civil_from_days(days);
  const int64_t seconds = rest / 1'000'000;
  nb::module_ datetime = datetime_module();
  return datetime.attr("datetime")(date.year, date.month, date.day, seconds / 3600,
                                   seconds / 60 % 60, seconds % 60, rest % 1'000'000,
                                   nb::arg("tzinfo") = datetime.attr("timezone").attr("utc"));
}

}  // namespace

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
