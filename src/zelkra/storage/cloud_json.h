// The small JSON reader and writer that the Google Cloud Storage client needs: response
// bodies, service-account key files and the parts of a JSON Web Token. Values are kept as a
// tree; numbers keep their text. Nesting deeper than 64 levels is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkra::storage {

struct CloudJson {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  std::string text;  // String: the decoded text; Number: as written; Bool: "true"/"false"
  std::vector<CloudJson> items;
  std::vector<std::pair<std::string, CloudJson>> members;

  // The member `name` of an object (the last one when repeated), or null.
  const CloudJson* find(std::string_view name) const;
  // The text of member `name` when it is a string or a number, else empty.
  std::string text_of(std::string_view name) const;
};

// nullopt when `text` is not one complete JSON value.
std::optional<CloudJson> parse_cloud_json(std::string_view text);
// `text` as a JSON string literal.
std::string json_quote(std::string_view text);

}  // namespace zelkra::storage
