// The scalar conversions that the property and Cypher-parameter conversions share, both ways.
//
// Inbound, each try_* returns nothing, with no Python error left set, when its rule does not
// apply, so that the caller can try the next rule of its order.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/value/value.h"

namespace zelkra::py {

namespace nb = nanobind;

// An int or anything with __index__ that fits 64 signed bits.
std::optional<int64_t> try_i64(PyObject* object);
// Floats, objects with __float__ or __index__, and ints within the double range.
std::optional<double> try_f64(PyObject* object);
// A str (or subclass) as UTF-8; nothing for lone surrogates.
std::optional<std::string> try_str(PyObject* object);
// Every item through the float conversion, narrowed to 32 bits. Nothing when an item has no
// float conversion or the object cannot be iterated.
std::optional<std::vector<float>> try_vec(PyObject* object);
// The bytes of a bytes object (or subclass); the interpreter's error otherwise.
std::vector<uint8_t> bytes_of(PyObject* object);

// Outbound: a list of floats (each widened exactly), a VecI8 as code * scale in 32-bit
// arithmetic, a day count as datetime.date, microseconds as an aware datetime in UTC. Dates
// outside the interpreter's range raise its ValueError.
nb::object float_list(const std::vector<float>& values);
nb::object vec_i8_list(const core::VecI8& v);
nb::object date_to_py(int64_t days);
nb::object datetime_to_py(int64_t micros);

}  // namespace zelkra::py
