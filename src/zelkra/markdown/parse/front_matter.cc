/*
 * Reads YAML text into a property map by letting yaml-cpp push parse events into a builder, which
 * keeps a stack of open containers and places each finished node in its parent. The entry point
 * checks the byte size first, reads once, and on a repeated key repairs the text and reads once
 * more. Nulls and entries with non-text keys drop out on the way. A broken limit is thrown from
 * the event handler, passes the YAML error handling and ends as the error text of the result,
 * while malformed YAML just gives no mapping.
 */
#include "zelkra/markdown/parse/front_matter.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::markdown {

namespace {

using core::Value;

// An empty string is no number, so a lone "+" or "0x" ends up as text.
bool is_digits(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<int64_t> parse_int(std::string_view s, int base) {
  const std::string text(s);
  // strtoll reports overflow through errno but does not clear it on success, so it is reset here:
  // 9223372036854775808 then gives ERANGE and no value.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, base);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// A core-schema real: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_real(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && dec(s[i])) ++i, ++frac_digits;
  }
  // "." has no digit on either side and is no real; "1." and ".5" are.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool is_special_real(std::string_view s) {
  std::string_view t = s;
  // The sign goes with infinity only: the not-a-number spellings are compared with the unstripped
  // text, so "-.nan" stays ordinary text.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  return t == ".inf" || t == ".Inf" || t == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN";
}

// A plain scalar resolved by the core schema. An integer or real that no property value holds
// (outside the 64-bit range, or not finite: the dot spellings of infinity and not-a-number, or
// an exponent past the double range) is kept as its source text, marked so the loader can say so.
struct Resolved {
  // None stands for null.
  std::optional<Value> value;
  bool source_text = false;
};

Resolved as_source_text(const std::string& s) { return {Value::str(s), true}; }

Resolved resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return {};
  if (s == "true" || s == "True" || s == "TRUE") return {Value::boolean(true)};
  if (s == "false" || s == "False" || s == "FALSE") return {Value::boolean(false)};
  const std::string_view v(s);
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Integers are tried before reals because a run of digits is also a core real, and "12" would
  // become 12.0. The sign is skipped for the test but passed on to parse_int: "-12" gives -12, and
  // "007" gives 7.
  if (is_digits(digits, dec)) {
    if (auto i = parse_int(v, 10)) return {Value::i64(*i)};
    return as_source_text(s);
  }
  if (v.starts_with("0o") && is_digits(v.substr(2), oct)) {
    if (auto i = parse_int(v.substr(2), 8)) return {Value::i64(*i)};
    return as_source_text(s);
  }
  // "0x1F" gives 31. The prefix must come first, so "-0x1F" is text.
  if (v.starts_with("0x") && is_digits(v.substr(2), hex)) {
    if (auto i = parse_int(v.substr(2), 16)) return {Value::i64(*i)};
    return as_source_text(s);
  }
  if (is_core_real(v)) {
    const double d = std::strtod(s.c_str(), nullptr);
    if (!std::isfinite(d)) return as_source_text(s);
    return {Value::f64(d)};
  }
  if (is_special_real(v)) return as_source_text(s);
  return {Value::str(s)};
}

// Has no base class, so the YAML handlers in read_once let it through to read_front_matter.
struct LimitBroken {
  std::string message;
};

// Builds the first document's values from the reader's events.
class ValueBuilder final : public YAML::EventHandler {
 public:
  bool done = false;
  // Set for a repeat at any depth; read_once then discards everything built.
  bool duplicated_key = false;
  bool has_root = false;
  std::optional<Value> root;
  // The top-level key of every value kept as its source text, once per value.
  std::vector<std::string> text_keys;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { done = true; }

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    finish(std::nullopt, 1, anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // finish records an anchor only once its node is complete, so an alias met inside that node
    // finds nothing here.
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw LimitBroken{"front matter uses an anchor inside its own node"};
    }
    // An alias costs as many values as the node it repeats, and the cost is checked before the
    // value is copied. This stops short texts whose nested aliases multiply into huge values.
    count(it->second.second);
    finish(it->second.first, it->second.second, 0);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    count(1);
    Resolved r;
    // yaml-cpp gives untagged quoted and block scalars the tag "!", so a quoted "true" stays text.
    // A scalar with some other tag is resolved as if it were plain.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      r.value = Value::str(value);
    } else {
      r = resolve_plain(value);
    }
    if (r.source_text) {
      if (!stack_.empty() && stack_.back().is_map && stack_.back().expecting_key) {
        r.value.reset();  // a number as a key: the entry is left out as for any non-text key
      } else if (!stack_.empty() && stack_.front().is_map && stack_.front().key) {
        // The bottom frame's key is the top-level entry now being filled, so `a: [1e999, .nan]`
        // adds "a" twice.
        text_keys.push_back(*stack_.front().key);
      }
    }
    finish(std::move(r.value), 1, anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(false, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(true, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    bool is_map = false;
    YAML::anchor_t anchor = 0;
    // Taken after the container itself was counted.
    size_t values_before = 0;
    Value::List list;
    Value::Map map;
    // Flips with each finished child of a map, since keys and values arrive as separate nodes.
    bool expecting_key = true;
    std::optional<std::string> key;  // none: the entry's key is not a string
    // Kept apart from `map` because an entry with a null value never reaches `map`, yet its key
    // still counts as seen.
    std::set<std::string> keys_seen;
  };

  void count(size_t n) {
    values_ += n;
    if (values_ > kMaxFrontMatterValues) {
      throw LimitBroken{"front matter expands to more than " +
                        std::to_string(kMaxFrontMatterValues) + " values"};
    }
  }

  void open(bool is_map, YAML::anchor_t anchor) {
    count(1);
    // The stack holds the containers already open, so with 60 open the 61st is refused.
    if (static_cast<int>(stack_.size()) >= kMaxFrontMatterDepth) {
      throw LimitBroken{"front matter nests deeper than " + std::to_string(kMaxFrontMatterDepth) +
                        " levels"};
    }
    Frame f;
    f.is_map = is_map;
    f.anchor = anchor;
    f.values_before = values_;
    stack_.push_back(std::move(f));
  }

  void close() {
    // Popped before finish runs, so that the top of the stack is then the parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // The container plus all it holds, aliases expanded. For a list of three scalars opened first,
    // values_before is 1 and values_ is 4, so n is 4.
    const size_t n = values_ - f.values_before + 1;
    if (f.is_map) {
      finish(Value::map(std::move(f.map)), n, f.anchor);
    } else {
      finish(Value::list(std::move(f.list)), n, f.anchor);
    }
  }

  // A node is complete: record its anchor and place it in its parent.
  void finish(std::optional<Value> v, size_t n, YAML::anchor_t anchor) {
    // Stores a copy, as the value itself is moved into the parent below.
    if (anchor != 0) anchors_[anchor] = {v, n};
    if (stack_.empty()) {
      has_root = true;
      root = std::move(v);
      return;
    }
    Frame& parent = stack_.back();
    if (!parent.is_map) {
      // A null element is left out, so `[1, ~, 2]` becomes a list of two.
      if (v) parent.list.push_back(std::move(*v));
      return;
    }
    if (parent.expecting_key) {
      parent.expecting_key = false;
      parent.key.reset();
      // A number, boolean, null or container as a key leaves `key` unset, and the value that
      // follows is dropped.
      if (v) {
        if (const auto* s = v->get_if<std::string>()) {
          parent.key = *s;
          if (!parent.keys_seen.insert(*s).second) duplicated_key = true;
        }
      }
      return;
    }
    parent.expecting_key = true;
    if (parent.key && v) parent.map.insert_or_assign(*parent.key, std::move(*v));
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, std::pair<std::optional<Value>, size_t>> anchors_;
  size_t values_ = 0;
};

enum class ReadOutcome { Read, Duplicated, Rejected };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Rejected;
  std::optional<core::PropertyMap> mapping;
  std::vector<std::string> text_keys;
};

ReadResult read_once(std::string_view text) {
  std::istringstream in{std::string(text)};
  ValueBuilder builder;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const YAML::DeepRecursion&) {
    // DeepRecursion derives from YAML::Exception, so its handler has to come first or the depth
    // error would turn into a plain rejection.
    throw LimitBroken{"front matter nests deeper than " + std::to_string(kMaxFrontMatterDepth) +
                      " levels"};
  } catch (const YAML::Exception&) {
    return {};
  }
  // Reached only when the document parsed to its end, so malformed text is rejected without a
  // repair.
  if (builder.duplicated_key) return {ReadOutcome::Duplicated, std::nullopt};
  ReadResult out{ReadOutcome::Read, std::nullopt, {}};
  // A root that is a list, a scalar or null still counts as read, with no mapping.
  if (builder.has_root && builder.root) {
    if (auto* m = builder.root->get_if<core::PropertyMap>()) {
      out.mapping = std::move(*m);
      out.text_keys = std::move(builder.text_keys);
    }
  }
  return out;
}

bool is_space_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The key of a top-level key line, or none.
std::optional<std::string> key_of_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  const char first = line[0];
  if (first == '#' || first == '-' || is_space_char(first)) return std::nullopt;
  if (core::trim_unicode_whitespace_start(line).size() != line.size()) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (colon + 1 < line.size()) {
    char32_t next = 0;
    if (core::utf8_decode(line, colon + 1, next) == 0) return std::nullopt;
    const std::string_view after = line.substr(colon + 1);
    if (core::trim_unicode_whitespace_start(after).size() == after.size()) return std::nullopt;
  }
  const std::string_view key = core::trim_unicode_whitespace(line.substr(0, colon));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

}  // namespace

// Cuts the text into blocks, each a key line with the lines up to the next one, and joins the
// surviving blocks unchanged: "a: 1\nb: 2\na: 3\n" becomes "b: 2\na: 3\n".
std::string repair_duplicate_keys(std::string_view text) {
  struct Block {
    std::optional<std::string> key;
    std::string text;
  };
  std::vector<Block> blocks;
  size_t at = 0;
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    if (auto key = key_of_line(line)) {
      blocks.push_back({std::move(key), std::string(line)});
    } else if (blocks.empty()) {
      // Lines ahead of the first key form a block without a key, which is kept.
      blocks.push_back({std::nullopt, std::string(line)});
    } else {
      blocks.back().text += line;
    }
  }
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Later blocks overwrite earlier ones, leaving the index of the last block per key.
    if (blocks[i].key) last[*blocks[i].key] = i;
  }
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i].key || last[*blocks[i].key] == i) out += blocks[i].text;
  }
  return out;
}

FrontMatter read_front_matter(std::string_view text) {
  FrontMatter out;
  if (text.size() > kMaxFrontMatterBytes) {
    out.limit_error =
        "front matter is larger than " + std::to_string(kMaxFrontMatterBytes) + " bytes";
    return out;
  }
  try {
    ReadResult r = read_once(text);
    // The repair reaches top-level keys only. A repeat inside a nested map survives it, the second
    // read is again Duplicated, and the result has neither a mapping nor an error.
    if (r.outcome == ReadOutcome::Duplicated) r = read_once(repair_duplicate_keys(text));
    if (r.outcome == ReadOutcome::Read) {
      out.mapping = std::move(r.mapping);
      out.text_keys = std::move(r.text_keys);
    }
  } catch (const LimitBroken& e) {
    out.limit_error = e.message;
  }
  return out;
}

}  // namespace zelkra::markdown
