// One property of an edge row's overflow cell (a property-map object of tagged values,
// tagged_json.h), read without the general JSON reader when the object is of the form edge
// types loaded with integer properties store: keys without escapes and every value a plain
// integer, no whitespace ({"since":2007}). On 1M nodes / 5M edges the general reader took about
// a quarter of a cold pass over the 3M overflow cells of one type. Any other text is read by
// value_json::property_from_json, whose answer and errors the short read gives alike.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/value/value.h"

namespace zelkra::storage {

// The value of `name` in the overflow object `text`, none when it has no such key. Throws
// core::JsonError as value_json::property_from_json does.
std::optional<core::Value> overflow_property(std::string_view text, std::string_view name);

// The values of `names` in `text` in one pass (found[i] none when it has no key names[i]), true,
// when `text` is of the form read without the general reader; false, `found` all none, for any
// other text, which then needs the general reader. Never throws: the form admits no error.
bool simple_overflow_properties(std::string_view text, std::span<const std::string> names,
                                std::vector<std::optional<core::Value>>& found);

}  // namespace zelkra::storage
