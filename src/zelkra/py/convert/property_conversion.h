// Property values between Python and the system.
//
// Python to Value, first matching rule wins:
//   None -> Null; bool (or numpy bool) -> Bool; int or __index__ fitting 64 bits -> I64;
//   anything with a float conversion (also ints too large for I64) -> F64; str -> Str;
//   bytes -> Bytes; any other sequence of floats (list, tuple, range, bytearray, ...) -> Vec;
//   otherwise ValueError "unsupported Python value: {type name}".
// Bool comes before the integers so True stays a boolean; str comes after the floats, which
// never parse text, so "1.5" stays text.
//
// Value to Python: Null None, Bool bool, I64 int, F64 float, Str str, Bytes bytes,
// Vec and VecI8 list of float (VecI8: code * scale in 32-bit arithmetic), Date datetime.date,
// DateTime aware datetime.datetime in UTC, List list, Map dict in name order.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "zelkra/core/value/value.h"

namespace zelkra::py {

namespace nb = nanobind;

core::Value py_to_property_value(nb::handle object);

// A value as a walk straight over a dict reads it: a str's text as a view of the str's UTF-8
// form, valid while the str lives; any other value converted.
using PlainPropertyValue = std::variant<core::Value, std::string_view>;

// The value of an object whose conversion runs no Python code (None, bool, an exact int, float
// or str), with py_to_property_value's result and errors; none, with nothing converted, for any
// other object.
std::optional<PlainPropertyValue> plain_property_value(PyObject* object);

// Stores a plain value in `slot`, reusing the room of the text it holds for a text.
void assign_plain_value(core::Value& slot, PlainPropertyValue&& value);

// Entries in the dict's order; keys must be str (TypeError of the text conversion otherwise),
// values go through py_to_property_value. The first failing entry ends the conversion. Keys
// listed in `skip` are left out (the identifier entries of a merge row).
core::PropertyMap py_dict_to_properties(nb::handle dict,
                                        std::initializer_list<std::string_view> skip = {});
core::PropertyMap py_dict_to_properties(nb::handle dict, std::span<const std::string_view> skip);

// Raises the interpreter's ValueError for a date or datetime outside its year range.
nb::object property_value_to_py(const core::Value& value);

nb::dict properties_to_py(const core::PropertyMap& properties);

}  // namespace zelkra::py
