/*
 * Converts single values between Python objects and C++ types through the CPython API. Inbound
 * attempts clear the Python error they meet and return nullopt, so a caller can go on to another
 * rule, whereas bytes_of raises. A float vector is built by passing each item through the scalar
 * double conversion. Outbound, day and microsecond counts are split into civil fields and handed
 * to Python's datetime classes.
 */
#include "zelkra/py/convert/python_scalars.h"

#include <algorithm>
#include <limits>

#include "zelkra/core/value/civil_time.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/convert/argument_conversion.h"

namespace zelkra::py {

// Narrowing a double to float rounds to nearest and gives an infinity beyond the float range.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

std::optional<int64_t> try_i64(PyObject* object) {
  // bool is a subclass of int, so True passes here and yields 1; a caller that tells them apart
  // must test for bool first.
  if (!PyLong_Check(object) && !PyIndex_Check(object)) return std::nullopt;
  nb::object index = nb::steal(PyNumber_Index(object));
  if (!index.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  const long long value = PyLong_AsLongLong(index.ptr());
  // -1 is both a valid result and the failure mark, so only a pending error, such as overflow past
  // 64 bits, means failure.
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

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

std::optional<std::vector<float>> try_vec(PyObject* object) {
  // A str is itself a sequence, so it is refused by type. A bytes object passes, and its items are
  // read as numbers. Sets and generators are not sequences.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return std::nullopt;
  std::vector<float> out;
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) {
    PyErr_Clear();
  } else {
    // The length is only a hint: the cap bounds the memory reserved up front, and longer input
    // still grows the vector.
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
  // PyIter_Next returns null both at the end and on an error, so a failed iteration must not pass
  // for a shorter vector.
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

namespace {

nb::module_ datetime_module() { return nb::module_::import_("datetime"); }

}  // namespace

nb::object date_to_py(int64_t days) {
  const core::CivilDate date = core::civil_from_days(days);
  return datetime_module().attr("date")(date.year, date.month, date.day);
}

nb::object datetime_to_py(int64_t micros) {
  constexpr int64_t kMicrosPerDay = 86'400'000'000;
  int64_t days = micros / kMicrosPerDay;
  int64_t rest = micros % kMicrosPerDay;
  // Division truncates toward zero, so a negative remainder borrows a day: -1 gives day -1 and
  // 86,399,999,999 microseconds, which is 23:59:59.999999.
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

}  // namespace zelkra::py
