// Conversions of single method arguments. Each raises the TypeError of a wrong Python type as
// "'{type}' object cannot be converted to '{target}'" with the given type's qualified name and
// the expected Python type ("PyString", "PyDict", "PyList", "Sequence"); the call mechanism
// prefixes it with the parameter name (convert_argument, errors.h).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::py {

namespace nb = nanobind;

// The most items a sequence's reported length reserves up front: the length only presizes, and a
// sequence may report far more than it yields.
inline constexpr Py_ssize_t kMaxPresizeItems = 1 << 16;

// "'int' object cannot be converted to 'PyString'"
[[noreturn]] void raise_downcast_error(nb::handle object, const char* target);

// A str (or subclass) as UTF-8; a str with lone surrogates raises UnicodeEncodeError.
std::string text_arg(nb::handle object);
// The same check and text without a copy: a view of the str's UTF-8 form, valid while the str
// lives.
std::string_view text_view_arg(nb::handle object);

// Any UUID text form; ValueError "invalid UUID '{text}': {reason}" otherwise.
core::NodeId parse_uuid_arg(std::string_view text);

// Calls `visit` with each item of `dict`, the key as a text argument (text_arg). The items are
// snapshotted first: a value's conversion hook that changes the dict cannot make this walk read
// it half-changed.
void for_each_dict_item(nb::handle dict,
                        const std::function<void(std::string key, PyObject* value)>& visit);

// A dict or subclass (only the type is checked here).
nb::handle dict_arg(nb::handle object);
// A list or subclass; a tuple is refused.
nb::handle list_arg(nb::handle object);

// A sequence of str that is not itself a str; items in their given order.
std::vector<std::string> labels_arg(nb::handle object);

// A Python int or anything with __index__; OverflowError (unprefixed) when negative or beyond
// 64 bits, TypeError when there is no integer conversion. bool counts as 0 and 1.
uint64_t u64_arg(nb::handle object);

// A bool or a numpy boolean scalar; integers and everything else are refused.
bool bool_arg(nb::handle object);

// True for numpy's boolean scalar type (module numpy, type name bool_ or bool).
bool is_numpy_bool(nb::handle object);

// The type's __qualname__ and __name__, as messages name it.
std::string python_type_qualname(nb::handle object);
std::string python_type_name(nb::handle object);

}  // namespace zelkra::py
