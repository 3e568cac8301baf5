/*
 * Reads JSON text into a CloudJson tree by recursive descent and writes strings back as JSON
 * literals. One cursor moves forward through the text: value() looks at the next character and
 * hands over to the reader for that kind, and object() and array() call value() again for what
 * they contain. A false from any reader ends the whole parse, and parse_cloud_json then drops the
 * partly filled tree. Lookups work on the finished tree alone.
 */
#include "zelkra/storage/cloud_json.h"

#include <cstdint>

namespace zelkra::storage {
namespace {

// Holds a view of the text, not a copy, so the text must outlive the parser. The cursor is not
// moved back on failure; a parser that returned false is finished.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  bool parse_document(CloudJson& out) {
    if (!value(out, 0)) return false;
    // Blanks may follow the value, but anything else there fails the parse, so "{} {}" is refused.
    skip_blanks();
    return pos_ == s_.size();
  }

 private:
  void skip_blanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // The caller must have the cursor within the text, since substr throws when it starts past the
  // end. A word cut short by the end compares unequal and fails.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The outermost value has depth 0 and each container passes depth + 1, so a value at depth 64 is
  // still read and one at 65 fails. This bounds the recursion.
  bool value(CloudJson& out, int depth) {
    if (depth > 64) return false;
    skip_blanks();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.type = CloudJson::Type::String;
      return string(out.text);
    }
    if (c == 't' || c == 'f') {
      out.type = CloudJson::Type::Bool;
      out.text = c == 't' ? "true" : "false";
      return literal(out.text);
    }
    if (c == 'n') {
      out.type = CloudJson::Type::Null;
      return literal("null");
    }
    // The longest run of these characters is kept as text, so a 64-bit integer such as
    // 18446744073709551615 loses no digits to a double.
    const size_t start = pos_;
    while (pos_ < s_.size() &&
           std::string_view("+-0123456789.eE").find(s_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    // An empty run means the character starts no value at all. This also refuses the ']' after a
    // trailing comma, as in "[1,]".
    if (pos_ == start) return false;
    out.type = CloudJson::Type::Number;
    out.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  // Entered with the cursor on '{'. The empty object is settled before the loop, so after a comma
  // a quoted name is required and {"a":1,} fails. Repeated names are all kept, in the order read.
  bool object(CloudJson& out, int depth) {
    out.type = CloudJson::Type::Object;
    ++pos_;
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
    for (;;) {
      skip_blanks();
      std::string name;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string(name)) return false;
      skip_blanks();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      CloudJson member;
      if (!value(member, depth + 1)) return false;
      out.members.emplace_back(std::move(name), std::move(member));
      skip_blanks();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') return ++pos_, true;
      if (s_[pos_++] != ',') return false;
    }
  }

  bool array(CloudJson& out, int depth) {
    out.type = CloudJson::Type::Array;
    ++pos_;
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
    for (;;) {
      CloudJson item;
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      skip_blanks();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ']') return ++pos_, true;
      if (s_[pos_++] != ',') return false;
    }
  }

  // Writes one code point as one to four bytes, six bits in each byte after the first. For example
  // 0x20AC takes the third branch and gives E2 82 AC.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(uint32_t& out) {
    // Checked once for all four digits, so the reads in the loop need no bounds test.
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Entered with the cursor on the opening quote; decoded text is appended to out. Running out of
  // input before the closing quote is a failure.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Runs to the end instead of stopping at the first match, which is how the last duplicate wins.
// The pointer leads into members, so it is valid only while this object lives and members is
// unchanged.
const CloudJson* CloudJson::find(std::string_view name) const {
  const CloudJson* found = nullptr;
  for (const auto& [n, v] : members) {
    if (n == name) found = &v;
  }
  return found;
}

std::string CloudJson::text_of(std::string_view name) const {
  const CloudJson* v = find(name);
  // An absent member and an empty string give the same result; a caller that must tell them apart
  // needs find().
  if (v == nullptr || (v->type != Type::String && v->type != Type::Number)) return {};
  return v->text;
}

std::optional<CloudJson> parse_cloud_json(std::string_view text) {
  CloudJson out;
  if (!Parser(text).parse_document(out)) return std::nullopt;
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up are not negative: they would otherwise pass the
  // test below 0x20 and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace zelkra::storage
