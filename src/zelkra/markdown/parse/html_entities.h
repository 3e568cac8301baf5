// HTML5 named character references by name.
#pragma once

#include <optional>
#include <string_view>

namespace zelkra::markdown {

// The UTF-8 text of the named reference `name` (no '&', no ';'), or none.
std::optional<std::string_view> named_entity(std::string_view name);

}  // namespace zelkra::markdown
