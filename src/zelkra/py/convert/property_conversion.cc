/*
 * Converts property values and whole property dicts between Python objects and core::Value. A dict
 * comes in by one of two walks: py_dict_to_properties first has plain_dict_to_properties read an
 * exact dict in place, and starts over through for_each_dict_item when that walk meets a key or
 * value that is not plain. plain_property_value decides what is plain and assign_plain_value
 * stores it, while the snapshot walk converts with py_to_property_value. Going out,
 * property_value_to_py and properties_to_py call each other for nested maps.
 */
#include "zelkra/py/convert/property_conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "zelkra/py/calls/errors.h"
#include "zelkra/py/convert/argument_conversion.h"
#include "zelkra/py/convert/python_scalars.h"

namespace zelkra::py {

namespace {

[[noreturn]] void raise_unsupported_str() { raise_value_error("unsupported Python value: str"); }

// An exact str's UTF-8 form, owned by the str; lone surrogates are refused as try_str does.
std::string_view exact_str_view(PyObject* object) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    // The interpreter's encoding error is cleared because the ValueError raised next takes its
    // place.
    PyErr_Clear();
    raise_unsupported_str();
  }
  return {data, static_cast<size_t>(size)};
}

// An exact int within 64 bits, read without the __index__ round of the general rule; a larger
// one goes on to that rule (the float conversion, or the refusal).
std::optional<core::Value> exact_int_value(PyObject* object) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  // Overflow sets no Python error, so there is nothing to clear. 9223372036854775807 still becomes
  // an I64; one more sets overflow and returns none.
  if (overflow != 0) return std::nullopt;
  if (value == -1 && PyErr_Occurred()) raise_python_error();
  return core::Value::i64(value);
}

}  // namespace

std::optional<PlainPropertyValue> plain_property_value(PyObject* object) {
  // The exact checks turn away subclasses of str, int and float, whose own methods could run
  // during a conversion. Such objects reach the final nullopt.
  if (PyUnicode_CheckExact(object)) return exact_str_view(object);
  if (PyLong_CheckExact(object)) {
    if (auto v = exact_int_value(object)) return std::move(*v);
    // An int beyond 64 bits is still plain: the general rule takes it and turns 2**63 into the F64
    // 9223372036854775808.0.
    return py_to_property_value(object);
  }
  if (PyFloat_CheckExact(object)) return core::Value::f64(PyFloat_AsDouble(object));
  if (object == Py_None) return core::Value::null();
  if (PyBool_Check(object)) return core::Value::boolean(object == Py_True);
  return std::nullopt;
}

void assign_plain_value(core::Value& slot, PlainPropertyValue&& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    if (auto* held = std::get_if<std::string>(&slot.data())) {
      // Copies into the string already held, which allocates only when its capacity is too small.
      // The str behind the view must still be alive at this point.
      held->assign(*text);
    } else {
      slot = core::Value::str(std::string(*text));
    }
  } else {
    // The variant has just two alternatives, so with the text ruled out this get cannot throw.
    // Whatever the slot held before is replaced.
    slot = std::move(std::get<core::Value>(value));
  }
}

core::Value py_to_property_value(nb::handle handle) {
  PyObject* object = handle.ptr();
  if (object == Py_None) return core::Value::null();
  if (PyBool_Check(object)) return core::Value::boolean(object == Py_True);
  // Exact str, float and int take the rule that the full order would reach anyway, without the
  // failed conversions on the way.
  if (PyUnicode_CheckExact(object)) return core::Value::str(std::string(exact_str_view(object)));
  if (PyFloat_CheckExact(object)) return core::Value::f64(PyFloat_AsDouble(object));
  if (PyLong_CheckExact(object)) {
    // An int too large for 64 bits leaves this branch without returning and goes on to try_i64 and
    // try_f64 below. Being an exact int, it also skips the numpy test.
    if (auto v = exact_int_value(object)) return std::move(*v);
  } else if (is_numpy_bool(handle)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) raise_python_error();
    return core::Value::boolean(truth == 1);
  }
  if (const auto v = try_i64(object)) return core::Value::i64(*v);
  if (const auto v = try_f64(object)) return core::Value::f64(*v);
  if (auto v = try_str(object)) return core::Value::str(std::move(*v));
  // Must come before try_vec: bytes is a sequence of integers too, so b"\x01\x02" could otherwise
  // pass for a vector of 1.0 and 2.0.
  if (PyBytes_Check(object)) return core::Value::bytes(bytes_of(object));
  if (auto v = try_vec(object)) return core::Value::vec(std::move(*v));
  raise_value_error("unsupported Python value: " + python_type_name(handle));
}

namespace {

// The walk of a dict whose keys are all exact str and values all convert without Python code,
// straight over the dict; none when another key or value is met (the caller then converts
// through a snapshot of the items). The order and the errors are those of the snapshot walk.
std::optional<core::PropertyMap> plain_dict_to_properties(PyObject* dict,
                                                          std::span<const std::string_view> skip) {
  core::PropertyMap properties;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  // PyDict_Next lends out key and value and requires that the dict does not change during the
  // walk. That holds because the body converts only objects that run no Python code.
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    // A key with lone surrogates raises here instead of returning none; the snapshot walk would
    // fail on it with the same error in text_arg.
    if (data == nullptr) raise_python_error();
    const std::string_view name(data, static_cast<std::size_t>(size));
    // Skipping comes before the conversion, so the value of a skipped key is never looked at and
    // cannot cause an error.
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    std::optional<PlainPropertyValue> converted = plain_property_value(value);
    if (!converted) return std::nullopt;
    // The entry is created only once its value is converted. Exact str keys of one dict are
    // distinct, so each slot is new, and the text is copied out of the Python str here.
    assign_plain_value(properties[std::string(name)], std::move(*converted));
  }
  return properties;
}

}  // namespace

core::PropertyMap py_dict_to_properties(nb::handle dict,
                                        std::initializer_list<std::string_view> skip) {
  // The span points at the list's own array, which lives until the call is over, so no copy is
  // needed.
  return py_dict_to_properties(dict, std::span(skip.begin(), skip.size()));
}

core::PropertyMap py_dict_to_properties(nb::handle dict, std::span<const std::string_view> skip) {
  if (PyDict_CheckExact(dict.ptr())) {
    // Only a missing result leads to the second walk; an empty map counts as a result, and an
    // error ends the conversion. The second walk starts at the first entry again: for {"a": 1,
    // "b": [0.5]} the list stops the first walk, and "a" is converted twice.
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
  // The kind and the alternative held must agree, since std::get throws on a mismatch.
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
  // The switch has no default, which lets a compiler point out a kind without a case; a value
  // outside the listed kinds falls through to this error.
  raise_runtime_error("zelkra: property value of unknown kind");
}

// Serves a whole property map as well as a Map value nested inside one. The dict keeps insertion
// order, so it repeats the order in which the map is walked.
nb::dict properties_to_py(const core::PropertyMap& properties) {
  nb::dict out;
  for (const auto& [name, value] : properties) {
    out[nb::str(name.data(), name.size())] = property_value_to_py(value);
  }
  return out;
}

}  // namespace zelkra::py
