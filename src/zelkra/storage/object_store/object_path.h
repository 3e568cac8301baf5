// ObjectPath: the key of an object in a store. A sequence of non-empty parts joined by '/',
// each part already encoded: the part "." is written "%2E", ".." is "%2E%2E", and every
// control byte (0x00-0x1F, 0x7F), every byte from 0x80 up, the space and each of
//   " # % * / < > ? [ \ ] ^ ` { | } ~
// is written '%' and two upper-case hexadecimal digits. A path built through this type can
// therefore never contain an empty, "." or ".." part, and a part never contains '/'.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkra::storage {

class ObjectPath {
 public:
  // The empty path: the root of the store (a listing prefix that selects everything).
  ObjectPath() = default;

  // Splits `text` at every '/', drops empty pieces and encodes each piece.
  static ObjectPath from_text(std::string_view text);
  // Accepts text that is already in encoded form (as listed back from a store): nullopt when a
  // part is empty, "." or "..", or holds a byte that the encoding never leaves unescaped
  // (any escape byte other than '%').
  static std::optional<ObjectPath> parse_encoded(std::string_view text);
  // Encodes one raw part (may be empty; the result is empty then).
  static std::string encode_part(std::string_view raw);

  const std::string& text() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  std::vector<std::string_view> parts() const;
  // The path with one more raw part (encoded; an empty part is dropped).
  ObjectPath child(std::string_view raw_part) const;
  // True when `prefix` is empty or this path lies strictly below it, part by part
  // ("a/b" is below "a", "ab" is not; a path is not below itself).
  bool is_below(const ObjectPath& prefix) const noexcept;

  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
  friend auto operator<=>(const ObjectPath& a, const ObjectPath& b) { return a.text_ <=> b.text_; }

 private:
  explicit ObjectPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace zelkra::storage
