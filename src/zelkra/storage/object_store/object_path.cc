/*
 * Turns raw text into encoded keys and takes encoded keys apart again. must_escape is the single
 * rule for bytes, shared by the encoder and by the parser that checks listed keys, so the two
 * cannot drift apart. The other methods rely on the result: since parts are never empty and hold
 * no raw slash, a '/' in the stored text is always a boundary.
 */
#include "zelkra/storage/object_store/object_path.h"

namespace zelkra::storage {
namespace {

bool must_escape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;  // space included
  switch (c) {
    case '"':
    case '#':
    case '%':
    case '*':
    case '/':
    case '<':
    case '>':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ObjectPath::encode_part(std::string_view raw) {
  // Dots pass must_escape, so these two names need a check of the whole part; "..." is an ordinary
  // name and stays as it is.
  if (raw == ".") return "%2E";
  if (raw == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  // The byte must be unsigned: 0xC3 then gives the indices 12 and 3, hence "%C3", where a negative
  // char would index outside kHex.
  for (unsigned char c : raw) {
    if (must_escape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ObjectPath ObjectPath::from_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t pos = 0;
  // The bound includes text.size(), where substr yields an empty piece that is skipped; the step
  // past the last piece lands on size + 1 and ends the loop.
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view piece = text.substr(pos, slash - pos);
    if (!piece.empty()) {
      if (!out.empty()) out += '/';
      out += encode_part(piece);
    }
    pos = slash + 1;
  }
  return ObjectPath(std::move(out));
}

std::optional<ObjectPath> ObjectPath::parse_encoded(std::string_view text) {
  if (text.empty()) return ObjectPath();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(pos, slash - pos);
    // The loop also visits the position after a final slash, so "a/" is refused for its empty last
    // part.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    for (unsigned char c : part) {
      if (c != '%' && must_escape(c)) return std::nullopt;
    }
    pos = slash + 1;
  }
  return ObjectPath(std::string(text));
}

// The views point into this path's own text and must not outlive it.
std::vector<std::string_view> ObjectPath::parts() const {
  std::vector<std::string_view> out;
  std::string_view rest = text_;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

ObjectPath ObjectPath::child(std::string_view raw_part) const {
  if (raw_part.empty()) return *this;
  std::string out = text_;
  if (!out.empty()) out += '/';
  // A slash inside the part is encoded, not split on as in from_text: "b/c" becomes "b%2Fc".
  out += encode_part(raw_part);
  return ObjectPath(std::move(out));
}

bool ObjectPath::is_below(const ObjectPath& prefix) const noexcept {
  if (prefix.empty()) return !text_.empty();
  const std::string& p = prefix.text_;
  // The size test comes first and keeps the index of the boundary byte inside the text.
  return text_.size() > p.size() && text_.compare(0, p.size(), p) == 0 && text_[p.size()] == '/';
}

}  // namespace zelkra::storage
