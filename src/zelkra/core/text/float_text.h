// Text forms of 32-bit and 64-bit floats. All forms use the shortest decimal digit string that
// reads back to the same value at the float's own width (the nearest such string when several
// have that length); they differ in which magnitudes use plain notation and in the exponent's
// sign:
//
//   form              plain notation for               exponent      non-finite
//   debug             1e-4 <= |x| < 1e16 (both widths)  1e16, 1e-5    NaN, inf, -inf
//   tagged JSON       f64: 1e-5 <= |x| < 1e16          1e+16, 1e-6   null
//                     f32: 1e-6 <= |x| < 1e13
//   catalog JSON      as tagged JSON                   1e16, 1e-6    null
//
// Zero is 0.0 (negative zero -0.0) in every form; a plain value always has a digit after the
// point (100.0), so every written float reads back as a float, never as an integer.
#pragma once

#include <string>

namespace zelkra::core {

void append_float_debug(std::string& out, double value);
void append_float_debug(std::string& out, float value);
std::string float_debug_text(double value);
std::string float_debug_text(float value);

// The tagged value form (property values, write records).
void append_float_tagged_json(std::string& out, double value);
void append_float_tagged_json(std::string& out, float value);

// The catalog document form (manifest and the records nested in it).
void append_float_catalog_json(std::string& out, double value);
void append_float_catalog_json(std::string& out, float value);

}  // namespace zelkra::core
