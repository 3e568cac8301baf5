// Binds the positional and keyword arguments of a call to a method's parameters, with the
// interpreter's own wording for every refusal. Every parameter may be given by position or by
// keyword; the first `required` parameters must be given, the others may be absent.
//
//   missing      "{name} missing 1 required positional argument: 'a'"
//                "{name} missing 3 required positional arguments: 'a', 'b', and 'c'"
//   too many     "{name} takes 2 positional arguments but 3 were given"
//                "{name} takes from 1 to 2 positional arguments but 3 were given"
//   unknown      "{name} got an unexpected keyword argument 'x'"
//   repeated     "{name} got multiple values for argument 'a'"
//
// {name} is the class, a dot, the method and "()": "Client.upsert_node()".
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace zelkra::py {

inline constexpr std::size_t kMaxParameters = 8;

struct ArgSpec {
  std::string_view class_name;
  std::string_view method;
  std::array<const char*, kMaxParameters> params{};
  std::size_t count = 0;
  std::size_t required = 0;

  constexpr ArgSpec(std::string_view class_name, std::string_view method,
                    std::initializer_list<const char*> names, std::size_t required)
      : class_name(class_name), method(method), required(required) {
    for (const char* n : names) params[count++] = n;
  }
};

// Borrowed references into the call's tuple and dict, one per parameter in declaration order;
// nullptr for an absent parameter. Valid for the duration of the call.
struct BoundArgs {
  std::array<PyObject*, kMaxParameters> values{};

  PyObject* operator[](std::size_t i) const { return values[i]; }
  // Absent or None: the parameter takes its default.
  bool is_default(std::size_t i) const { return values[i] == nullptr || values[i] == Py_None; }
};

// `args` is a tuple; `kwargs` a dict or nullptr. Throws nb::python_error (TypeError).
BoundArgs bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

}  // namespace zelkra::py
