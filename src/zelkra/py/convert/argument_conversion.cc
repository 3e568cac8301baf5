/*
 * Checks single Python arguments and unpacks them into C++ values through the interpreter's C API.
 * A failed type check goes through raise_downcast_error, while a failed interpreter call leaves
 * its own error set for raise_python_error. text_view_arg is the base of the text handling:
 * text_arg copies its view, and the dict walk and labels_arg call text_arg for each str. New
 * references go straight into nb::object through nb::steal, so they are released when an error is
 * thrown too. dict_arg and list_arg return the handle they were given, which owns nothing, so the
 * caller keeps the object alive.
 */
#include "zelkra/py/convert/argument_conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zelkra/core/ids/uuid.h"
#include "zelkra/py/calls/errors.h"

namespace zelkra::py {

std::string python_type_qualname(nb::handle object) {
  nb::object name = nb::steal(PyType_GetQualName(Py_TYPE(object.ptr())));
  if (!name.is_valid()) raise_python_error();
  // The std::string result copies the characters before the temporary str that owns them is
  // destroyed.
  return nb::str(name).c_str();
}

std::string python_type_name(nb::handle object) {
  nb::object name = nb::steal(PyType_GetName(Py_TYPE(object.ptr())));
  if (!name.is_valid()) raise_python_error();
  return nb::str(name).c_str();
}

void raise_downcast_error(nb::handle object, const char* target) {
  nb::object name = nb::steal(PyType_GetQualName(Py_TYPE(object.ptr())));
  if (!name.is_valid()) raise_python_error();
  // Formatted by the interpreter: a __qualname__ may hold lone surrogates, which have no UTF-8
  // form.
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.ptr(), target);
  // PyErr_Format only sets the error; this call throws it, which also keeps the promise of
  // [[noreturn]].
  raise_python_error();
}

std::string text_arg(nb::handle object) { return std::string(text_view_arg(object)); }

std::string_view text_view_arg(nb::handle object) {
  if (!PyUnicode_Check(object.ptr())) raise_downcast_error(object, "PyString");
  Py_ssize_t size = 0;
  // The UTF-8 buffer is cached in the str and freed with it, so nothing is released here. The
  // separate size keeps embedded NUL characters.
  const char* data = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
  if (data == nullptr) raise_python_error();
  return std::string_view(data, static_cast<std::size_t>(size));
}

core::NodeId parse_uuid_arg(std::string_view text) {
  std::string reason;
  const std::optional<core::Uuid> uuid = core::Uuid::parse(text, &reason);
  if (!uuid) raise_value_error(fmt::format("invalid UUID '{}': {}", text, reason));
  return core::NodeId::from_uuid(*uuid);
}

void for_each_dict_item(nb::handle dict,
                        const std::function<void(std::string key, PyObject* value)>& visit) {
  nb::object items = nb::steal(PyDict_Items(dict.ptr()));
  if (!items.is_valid()) raise_python_error();
  const Py_ssize_t count = PyList_Size(items.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    // All references here are borrowed: the snapshot list holds the tuple, and the tuple holds key
    // and value. A visitor that keeps the value past the walk must take its own reference.
    PyObject* item = PyList_GetItem(items.ptr(), i);
    visit(text_arg(PyTuple_GetItem(item, 0)), PyTuple_GetItem(item, 1));
  }
}

nb::handle dict_arg(nb::handle object) {
  if (!PyDict_Check(object.ptr())) raise_downcast_error(object, "PyDict");
  return object;
}

nb::handle list_arg(nb::handle object) {
  if (!PyList_Check(object.ptr())) raise_downcast_error(object, "PyList");
  return object;
}

std::vector<std::string> labels_arg(nb::handle object) {
  // A str is itself a sequence of one-character strs, so without this check "ab" would turn into
  // the labels "a" and "b".
  if (PyUnicode_Check(object.ptr())) raise_type_error("a str cannot be taken as a list of labels");
  if (!PySequence_Check(object.ptr())) raise_downcast_error(object, "Sequence");
  std::vector<std::string> labels;
  const Py_ssize_t size = PySequence_Size(object.ptr());
  if (size < 0) {
    PyErr_Clear();  // the length only presizes the list
  } else {
    // A reported length of 1,000,000 reserves 65,536 places; the vector grows by itself if more
    // items really come.
    labels.reserve(static_cast<std::size_t>(std::min(size, kMaxPresizeItems)));
  }
  nb::object iterator = nb::steal(PyObject_GetIter(object.ptr()));
  if (!iterator.is_valid()) raise_python_error();
  while (nb::object item = nb::steal(PyIter_Next(iterator.ptr()))) {
    labels.push_back(text_arg(item));
  }
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells a
  // complete list from a broken-off one.
  if (PyErr_Occurred()) raise_python_error();
  return labels;
}

uint64_t u64_arg(nb::handle object) {
  nb::object index = nb::steal(PyNumber_Index(object.ptr()));
  if (!index.is_valid()) raise_python_error();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  // The largest value, 18446744073709551615, has the same bits as the error mark -1, so it is a
  // failure only when an error is also set.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_python_error();
  return value;
}

// Goes by the type's module and name, so numpy need not be imported. A failed module lookup counts
// as "no", and its error is cleared so that none stays pending for the caller.
bool is_numpy_bool(nb::handle object) {
  PyTypeObject* type = Py_TYPE(object.ptr());
  nb::object module =
      nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module.is_valid()) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.ptr()) ||
      PyUnicode_CompareWithASCIIString(module.ptr(), "numpy") != 0) {
    return false;
  }
  const std::string name = python_type_name(object);
  return name == "bool_" || name == "bool";
}

bool bool_arg(nb::handle object) {
  // True and False are singletons, so identity gives the value; a numpy scalar is another object
  // and needs the truth test below.
  if (PyBool_Check(object.ptr())) return object.ptr() == Py_True;
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object.ptr());
    if (truth < 0) raise_python_error();
    return truth == 1;
  }
  raise_downcast_error(object, "PyBool");
}

}  // namespace zelkra::py
