// Helpers of the catalog tests: read a whole document through a codec, capture its error text,
// write a value through a codec.
#pragma once

#include <string>
#include <string_view>

#include "zelkra/catalog/records/record_codec.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/json/json_error.h"

namespace zelkra::catalog::testing {

inline core::Uuid uuid(std::string_view text) { return *core::Uuid::parse(text); }

template <class Codec>
auto read_text(std::string_view text) {
  JsonReader r(text);
  auto value = Codec::read(r);
  r.finish();
  return value;
}

// The reader's error text ("... at line L column C"), or "<read>" when the text reads.
template <class Codec>
std::string read_error(std::string_view text) {
  try {
    read_text<Codec>(text);
  } catch (const core::JsonError& e) {
    return e.what();
  }
  return "<read>";
}

template <class Codec, class V>
std::string write_text(const V& value) {
  std::string out;
  JsonWriter w(out);
  Codec::write(w, value);
  return out;
}

}  // namespace zelkra::catalog::testing
