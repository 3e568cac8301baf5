/*
 * Matches the arguments of a call to a parameter table and reports mismatches as TypeError.
 * bind_arguments fills one slot per parameter, first by position and then by keyword, and looks
 * for missing ones last. That order decides which error a call with several faults gets: an excess
 * of positions comes first, then a bad keyword, then missing arguments.
 */
#include "zelkra/py/calls/arg_parser.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "zelkra/py/calls/errors.h"

namespace zelkra::py {

namespace {

std::string full_name(const ArgSpec& spec) {
  return fmt::format("{}.{}()", spec.class_name, spec.method);
}

// 'a' | 'a' and 'b' | 'a', 'b', and 'c'
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Commas appear only from three names on: for the third of three this adds "," and then "
      // and ", while two names get " and " alone.
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

[[noreturn]] void raise_too_many(const ArgSpec& spec, std::size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (spec.required == spec.count) {
    raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                 full_name(spec), spec.count, given, verb));
  }
  raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                               full_name(spec), spec.required, spec.count, given, verb));
}

// The parameter index of a keyword, or spec.count when no parameter has that name.
std::size_t parameter_index(const ArgSpec& spec, PyObject* key) {
  // The key must be a str object, which the caller checks first.
  for (std::size_t i = 0; i < spec.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, spec.params[i]) == 0) return i;
  }
  return spec.count;
}

}  // namespace

BoundArgs bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  BoundArgs bound;
  const Py_ssize_t positional = PyTuple_Size(args);
  // A negative size means the call failed with a Python error already set.
  if (positional < 0) raise_python_error();
  // Must precede the loop below: it keeps the index under spec.count, and so inside the fixed
  // array of slots.
  if (static_cast<std::size_t>(positional) > spec.count) raise_too_many(spec, positional);
  for (Py_ssize_t i = 0; i < positional; ++i) bound.values[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A key that is not a str gets the same result as an unknown name, so both share one error.
      const std::size_t i = PyUnicode_Check(key) ? parameter_index(spec, key) : spec.count;
      if (i == spec.count) {
        // Formatted by the interpreter: a keyword with lone surrogates has no UTF-8 form.
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                     full_name(spec).c_str(), key);
        raise_python_error();
      }
      // Dict keys are unique, so a filled slot was taken by position: with a first parameter 'a',
      // the call (1, a=2) fills slot 0 and then finds it occupied.
      if (bound.values[i] != nullptr) {
        raise_type_error(fmt::format("{} got multiple values for argument '{}'", full_name(spec),
                                     spec.params[i]));
      }
      bound.values[i] = value;
    }
  }

  std::vector<const char*> missing;
  for (std::size_t i = 0; i < spec.required; ++i) {
    // Only an absent argument counts as missing; an explicit None is a filled slot and passes.
    if (bound.values[i] == nullptr) missing.push_back(spec.params[i]);
  }
  if (!missing.empty()) {
    raise_type_error(fmt::format("{} missing {} required positional argument{}: {}",
                                 full_name(spec), missing.size(), missing.size() == 1 ? "" : "s",
                                 quoted_list(missing)));
  }
  return bound;
}

}  // namespace zelkra::py
