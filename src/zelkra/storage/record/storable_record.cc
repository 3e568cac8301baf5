/*
 * Refuses property values, property names, edge types and labels that stored JSON could not give
 * back, and serialises node and edge records only once their properties have passed.
 * check_storable_properties hands each value to a ValueCheck, which recurses through lists and
 * maps carrying the number of levels already open above it. A refusal is an exception, so the
 * first fault found ends the check and no JSON is written.
 */
#include "zelkra/storage/record/storable_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage {

namespace {

using core::CoreError;
using core::StorageError;
using core::Value;

// The name goes into the message only when it is valid UTF-8; a broken one is replaced by a
// placeholder so that its raw bytes stay out of the error text.
[[noreturn]] void refuse(std::string_view property, std::string_view why) {
  throw StorageError::core(CoreError::type(fmt::format(
      "property `{}` cannot be stored: {}",
      core::is_valid_utf8(property) ? property : std::string_view("<not UTF-8>"), why)));
}

constexpr std::string_view kNonFinite =
    "{} is not finite; stored JSON has no form for NaN or infinity";

class ValueCheck {
 public:
  explicit ValueCheck(std::string_view property) : property_(property) {}

  // The stored depth of `v`; refuses as soon as the running depth passes the limit, so the
  // walk never descends further than the limit whatever the value's own nesting.
  int depth(const Value& v, int above) {
    switch (v.kind()) {
      case Value::Kind::F64:
        if (!std::isfinite(*v.get_if<double>())) refuse(property_, fmt::format(kNonFinite, "F64"));
        return 0;
      case Value::Kind::Str:
        check_text(*v.get_if<std::string>(), "a text value");
        return 0;
      case Value::Kind::Vec:
        for (float f : *v.get_if<std::vector<float>>()) {
          if (!std::isfinite(f)) refuse(property_, fmt::format(kNonFinite, "a vector element"));
        }
        return enter(above, 1);
      case Value::Kind::VecI8:
        if (!std::isfinite(v.get_if<core::VecI8>()->scale)) {
          refuse(property_, fmt::format(kNonFinite, "an int8 vector scale"));
        }
        return enter(above, 3);
      case Value::Kind::Date:
      case Value::Kind::DateTime:
        return enter(above, 1);
      case Value::Kind::Bytes:
        return enter(above, 2);
      // Each list adds 2 for its own object and array before its items are looked at, so an empty
      // list counts too. Inside 62 nested lists an item starts at 124: a Vec there makes 125 and
      // passes, Bytes make 126 and are refused.
      case Value::Kind::List: {
        const int here = enter(above, 2);
        int deepest = 0;
        for (const Value& item : *v.get_if<Value::List>()) {
          deepest = std::max(deepest, depth(item, above + 2));
        }
        return here + deepest;
      }
      case Value::Kind::Map: {
        const int here = enter(above, 2);
        int deepest = 0;
        for (const auto& [name, item] : *v.get_if<Value::Map>()) {
          check_text(name, "a map key");
          deepest = std::max(deepest, depth(item, above + 2));
        }
        return here + deepest;
      }
      case Value::Kind::Null:
      case Value::Kind::Bool:
      case Value::Kind::I64:
        return 0;
    }
    // A kind without a case above would land here and pass unchecked at depth 0, so a new kind
    // needs its own case.
    return 0;
  }

 private:
  int enter(int above, int levels) const {
    if (above + levels > kMaxStoredValueDepth) {
      refuse(property_, fmt::format("the value nests more than {} levels deep in its stored form, "
                                    "which could not be read back",
                                    kMaxStoredValueDepth));
    }
    return levels;
  }
  void check_text(std::string_view text, std::string_view what) const {
    if (auto bad = core::find_utf8_error(text)) {
      refuse(property_, fmt::format("{} is not UTF-8 ({})", what, bad->description()));
    }
  }

  // Borrowed: the name must outlive the check, as the map key does in check_storable_properties.
  std::string_view property_;
};

}  // namespace

void check_storable_properties(const core::PropertyMap& properties) {
  for (const auto& [name, value] : properties) {
    if (auto bad = core::find_utf8_error(name)) {
      refuse(name, fmt::format("its name is not UTF-8 ({})", bad->description()));
    }
    // Starts at 0 because the limit of 125 already leaves out the two levels the record puts
    // around the value. The name was checked first, so ValueCheck can quote it.
    ValueCheck(name).depth(value, 0);
  }
}

void check_storable_name(std::string_view what, std::string_view name) {
  if (name.empty()) {
    throw StorageError::core(CoreError::schema(fmt::format("{} must be non-empty", what)));
  }
  if (auto bad = core::find_utf8_error(name)) {
    throw StorageError::core(
        CoreError::type(fmt::format("{} is not UTF-8 ({})", what, bad->description())));
  }
}

std::string storable_node_json(const core::NodeWriteRecord& record) {
  check_storable_properties(record.properties);
  return core::NodeWriteRecord::to_json(record);
}

// The check comes before the first write, so a refused record leaves `out` as it was.
void storable_node_json(const core::NodeWriteRecord& record, std::string& out) {
  check_storable_properties(record.properties);
  core::NodeWriteRecord::to_json(record, out);
}

std::string storable_edge_json(const core::EdgeWriteRecord& record) {
  check_storable_properties(record.properties);
  return core::EdgeWriteRecord::to_json(record);
}

}  // namespace zelkra::storage
