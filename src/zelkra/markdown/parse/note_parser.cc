/*
 * Turns one note into its properties, tags, aliases, outgoing links, embeds and id. The content is
 * split into front matter and body; the body's code is blanked with the help of md4c events, and
 * the patterns for tags and wiki links run on that masked copy, while Markdown links come from a
 * second md4c pass over the unmasked body. Link targets, file names and aliases all go through the
 * same normalization, so they can be compared as plain strings. Result lists keep the order of
 * first appearance without repeats.
 */
#include "zelkra/markdown/parse/note_parser.h"

#include <md4c.h>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "zelkra/core/hash/blake3.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/markdown/parse/front_matter.h"
#include "zelkra/markdown/parse/html_entities.h"

namespace zelkra::markdown {

namespace {

using core::Value;

// Group 1 is "!" for an embed and empty for a link; group 2 is the inner text, which holds no
// brackets or line breaks.
const RE2& wikilink_pattern() {
  static const RE2 pattern(R"((!?)\[\[([^\[\]\r\n]+?)\]\])");
  return pattern;
}

// RE2's \s is ASCII only: the class spells out Unicode White_Space.
const RE2& tag_pattern() {
  // A tag needs at least one character that is not a number: "#2024" is none, "#2024-plan" is one.
  static const RE2 pattern(
      R"((?:^|[\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029})"
      R"(\x{202F}\x{205F}\x{3000}])#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*))");
  return pattern;
}

// The same set as the character class in tag_pattern. It decides what becomes "-" in note keys, so
// a change here also changes keys and the ids made from them.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The full lower-case mapping of one character, without context (a lone capital sigma is σ).
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  // Two units, since a character above U+FFFF takes a surrogate pair.
  std::array<UChar, 2> in{};
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in.data(), in_len, static_cast<UChar32>(c));
  std::array<UChar, 8> lowered{};
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the result does not vary with the machine's
  // language; under Turkish rules "I" would lower differently.
  const int32_t len = u_strToLower(lowered.data(), lowered.size(), in.data(), in_len, "", &status);
  if (U_FAILURE(status) || len > static_cast<int32_t>(lowered.size())) {
    core::utf8_append(out, c);
    return;
  }
  // One character may lower to several: U+0130 becomes "i" followed by U+0307.
  for (int32_t i = 0; i < len;) {
    UChar32 cp = 0;
    U16_NEXT(lowered.data(), i, len, cp);
    core::utf8_append(out, static_cast<char32_t>(cp));
  }
}

// Linear search, which keeps the order of first appearance.
template <class T>
void push_unique(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// ---- CommonMark events ----

struct CodeRanges {
  // The text given to md_parse. Offsets are found by subtracting this pointer from the pointers
  // md4c hands to the callbacks.
  const char* src = nullptr;
  size_t size = 0;
  std::vector<std::pair<size_t, size_t>> ranges;  // [begin, end)
  // Text seen inside the open code span or code block.
  bool in_span = false, in_block = false;
  // The fence character of the open block, or 0 for an indented block.
  char fence = 0;
  // Offset of the info string, which lies on the opening fence line and so locates it directly.
  std::optional<size_t> info_at;
  // Bounds of the source text seen in the open code; lo >= hi means none was seen.
  size_t lo = SIZE_MAX, hi = 0;
  size_t cursor = 0;  // end of the last source text seen

  size_t line_start(size_t pos) const {
    while (pos > 0 && src[pos - 1] != '\n') --pos;
    return pos;
  }
  size_t line_end(size_t pos) const {  // past the LF
    while (pos < size && src[pos] != '\n') ++pos;
    return pos < size ? pos + 1 : pos;
  }
  bool is_fence_line(size_t begin) const {
    // Skips quote markers too, so that a fence inside a block quote ("> ```") is recognised.
    size_t i = begin;
    while (i < size && (src[i] == ' ' || src[i] == '\t' || src[i] == '>')) ++i;
    size_t run = 0;
    while (i < size && src[i] == fence) ++i, ++run;
    return run >= 3;
  }
};

int code_enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  auto* s = static_cast<CodeRanges*>(user);
  if (type == MD_BLOCK_CODE) {
    const auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
    s->in_block = true;
    s->fence = d->fence_char;
    s->info_at.reset();
    // Only a pointer into the source can be turned into an offset; otherwise the opening fence is
    // searched for when the block ends.
    if (d->info.size > 0 && d->info.text >= s->src && d->info.text < s->src + s->size) {
      s->info_at = static_cast<size_t>(d->info.text - s->src);
    }
    s->lo = SIZE_MAX;
    s->hi = 0;
  }
  return 0;
}

int code_leave_block(MD_BLOCKTYPE type, void*, void* user) {
  auto* s = static_cast<CodeRanges*>(user);
  if (type != MD_BLOCK_CODE) return 0;
  s->in_block = false;
  // An indented block has no fence lines, so its content alone is the range.
  if (s->fence == 0) {
    if (s->lo < s->hi) s->ranges.emplace_back(s->lo, s->hi);
    return 0;
  }
  // A fenced block: the opening fence line, the content, and the closing fence line when the
  // line after the content is one.
  size_t open = 0;
  if (s->info_at) {
    open = s->line_start(*s->info_at);
  } else {
    // Without an info string the opening fence has to be found. With content, the search goes up
    // from the line before it, passing lines that are not fences, such as blank ones whose text
    // was not seen. Without content, it goes down from the last source text seen.
    size_t probe = s->lo < s->hi ? s->line_start(s->lo) : s->line_start(s->cursor);
    if (s->lo < s->hi) {
      probe = probe > 0 ? s->line_start(probe - 1) : 0;
      while (probe > 0 && !s->is_fence_line(probe)) probe = s->line_start(probe - 1);
    } else {
      while (probe < s->size && !s->is_fence_line(probe)) probe = s->line_end(probe);
    }
    open = probe;
  }
  // For "```\nx\n```\n" the content is [4, 5) and open is 0; the line after the content starts at
  // 6 and is a fence, so the range becomes [0, 10).
  size_t after = s->lo < s->hi ? s->line_end(s->hi > 0 ? s->hi - 1 : 0) : s->line_end(open);
  if (s->lo < s->hi && s->src[s->hi - 1] == '\n') after = s->hi;
  size_t end = after;
  // A block that ends without a closing fence, as at the end of the text, stops after its content.
  if (after < s->size && s->is_fence_line(after)) end = s->line_end(after);
  if (open < end) s->ranges.emplace_back(open, end);
  // Moves past the closing fence, so that the search for a following empty block does not take
  // this fence for its opening one.
  s->cursor = std::max(s->cursor, end);
  return 0;
}

int code_enter_span(MD_SPANTYPE type, void*, void* user) {
  auto* s = static_cast<CodeRanges*>(user);
  if (type == MD_SPAN_CODE) {
    s->in_span = true;
    s->lo = SIZE_MAX;
    s->hi = 0;
  }
  return 0;
}

int code_leave_span(MD_SPANTYPE type, void*, void* user) {
  auto* s = static_cast<CodeRanges*>(user);
  if (type != MD_SPAN_CODE) return 0;
  s->in_span = false;
  if (s->lo >= s->hi) return 0;
  // The events cover the content only, so the range is widened over the padding and then over the
  // backticks. For "`` a ``" the content is [3, 4) and the range becomes [0, 7).
  size_t begin = s->lo, end = s->hi;
  while (begin > 0 &&
         (s->src[begin - 1] == ' ' || s->src[begin - 1] == '\n' || s->src[begin - 1] == '\r')) {
    --begin;
  }
  while (begin > 0 && s->src[begin - 1] == '`') --begin;
  while (end < s->size && (s->src[end] == ' ' || s->src[end] == '\n' || s->src[end] == '\r')) {
    ++end;
  }
  while (end < s->size && s->src[end] == '`') ++end;
  s->ranges.emplace_back(begin, end);
  s->cursor = std::max(s->cursor, end);
  return 0;
}

int code_text(MD_TEXTTYPE, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto* s = static_cast<CodeRanges*>(user);
  // Text that md4c passes from a buffer other than the source has no offset here.
  if (text < s->src || text >= s->src + s->size) return 0;
  const size_t begin = static_cast<size_t>(text - s->src);
  const size_t end = begin + size;
  if (s->in_span || s->in_block) {
    s->lo = std::min(s->lo, begin);
    s->hi = std::max(s->hi, end);
  }
  // Advances for text outside code as well, since an empty fenced block is searched for from here.
  s->cursor = std::max(s->cursor, end);
  return 0;
}

// md4c expects its block, span and text callbacks to be set, so events of no interest still need a
// function.
int no_op_block(MD_BLOCKTYPE, void*, void*) { return 0; }

// Decodes one entity as md4c passes it ("&amp;", "&#233;", "&#xE9;"); an unknown name stays
// as written.
void append_entity(std::string& out, std::string_view entity) {
  if (entity.size() > 3 && entity[1] == '#') {
    const bool is_hex = entity[2] == 'x' || entity[2] == 'X';
    // Drops "&#" or "&#x" in front and ";" at the end: "&#xE9;" leaves "E9" and "&#233;" leaves
    // "233", both 233.
    const std::string digits(entity.substr(is_hex ? 3 : 2, entity.size() - (is_hex ? 4 : 3)));
    const unsigned long cp = std::strtoul(digits.c_str(), nullptr, is_hex ? 16 : 10);
    // Zero, surrogates and values past U+10FFFF are no usable characters and become U+FFFD.
    const bool valid = cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    core::utf8_append(out, valid ? static_cast<char32_t>(cp) : U'\uFFFD');
    return;
  }
  if (entity.size() > 2) {
    if (auto text = named_entity(entity.substr(1, entity.size() - 2))) {
      out += *text;
      return;
    }
  }
  out += entity;
}

struct LinkDestinations {
  std::vector<std::string> destinations;
};

int link_enter_span(MD_SPANTYPE type, void* detail, void* user) {
  if (type != MD_SPAN_A) return 0;
  const MD_ATTRIBUTE& href = static_cast<MD_SPAN_A_DETAIL*>(detail)->href;
  std::string dest;
  if (href.substr_offsets != nullptr) {
    // The offsets array has one entry more than there are parts, equal to the size; it ends the
    // loop and makes reading entry i + 1 valid.
    for (size_t i = 0; href.substr_offsets[i] < href.size; ++i) {
      const std::string_view part(href.text + href.substr_offsets[i],
                                  href.substr_offsets[i + 1] - href.substr_offsets[i]);
      switch (href.substr_types[i]) {
        case MD_TEXT_ENTITY:
          append_entity(dest, part);
          break;
        case MD_TEXT_NULLCHAR:
          core::utf8_append(dest, U'\uFFFD');
          break;
        default:
          dest += part;
      }
    }
  } else {
    dest.assign(href.text, href.size);
  }
  static_cast<LinkDestinations*>(user)->destinations.push_back(std::move(dest));
  return 0;
}

int no_op_span(MD_SPANTYPE, void*, void*) { return 0; }
int no_op_text(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `s` is lowered, so `suffix` must be given in lower case.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != suffix[i]) return false;
  }
  return true;
}

// The note key a Markdown link destination names, or none.
std::optional<std::string> markdown_link_key(std::string_view raw) {
  // "../x/My%20Note.md#top" loses "#top" and then the folders, decodes to "My Note.md", loses the
  // extension and gives "my-note".
  std::string_view d = core::trim_unicode_whitespace(raw);
  if (d.empty() || d[0] == '#') return std::nullopt;
  if (d.starts_with("//") || d.find("://") != std::string_view::npos) return std::nullopt;
  const size_t colon = d.find(':');
  // Letters, digits, "+", "-" and "." up to the first colon, starting with a letter, make a URL
  // scheme, so "mailto:a.md" names no note. In "my notes:old/a.md" the space rules that out, and
  // the key is "a".
  if (colon != std::string_view::npos && colon > 0 && ascii_alpha(d[0])) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      const char c = d[i];
      if (!(ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
        scheme = false;
        break;
      }
    }
    if (scheme) return std::nullopt;
  }
  // Query, fragment and folders are cut before percent-decoding, so that only delimiters written
  // as such split the destination.
  d = d.substr(0, d.find_first_of("?#"));
  const size_t slash = d.find_last_of("/\\");
  if (slash != std::string_view::npos) d = d.substr(slash + 1);
  std::string bytes;
  for (size_t i = 0; i < d.size(); ++i) {
    // An incomplete or non-hex escape is kept as written.
    if (d[i] == '%' && i + 2 < d.size() && hex_value(d[i + 1]) >= 0 && hex_value(d[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(d[i + 1]) * 16 + hex_value(d[i + 2])));
      i += 2;
    } else {
      bytes.push_back(d[i]);
    }
  }
  // Decoded escapes can form any bytes, including invalid UTF-8.
  std::string decoded = core::utf8_lossy(bytes);
  std::string_view rest = decoded;
  if (ends_with_ascii_ci(rest, ".md")) {
    rest.remove_suffix(3);
  } else if (ends_with_ascii_ci(rest, ".markdown")) {
    rest.remove_suffix(9);
  } else {
    return std::nullopt;
  }
  // Catches delimiters that appeared through decoding: "a%2Fb.md" becomes "a/b" and gives no key.
  if (rest.find_first_of("#/:?\\") != std::string_view::npos) return std::nullopt;
  std::string key = normalize_note_key(rest);
  if (key.empty()) return std::nullopt;
  return key;
}

// ---- the note ----

bool is_reserved_key(std::string_view key) {
  // parse_note drops front matter entries with these names, so a note cannot supply its own "key"
  // or "content_hash". The comparison is case-sensitive.
  return key == "content_hash" || key == "key" || key == "lsn" || key == "tombstone" ||
         key == "node_id" || key.starts_with("__") || key.starts_with("prop_");
}

std::string hex_digest(const core::Blake3Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Both parts are views into the content passed in, which must outlive them. The front matter
// excludes its two "---" lines.
struct Split {
  std::optional<std::string_view> front_matter;
  std::string_view body;
};

Split split_front_matter(std::string_view content) {
  size_t at = 0;
  // The opening line must be the very first bytes of the note and hold nothing but "---".
  if (content.starts_with("---\n")) {
    at = 4;
  } else if (content.starts_with("---\r\n")) {
    at = 5;
  } else {
    return {std::nullopt, content};
  }
  for (size_t line = at; line < content.size();) {
    const size_t lf = content.find('\n', line);
    const size_t end = lf == std::string_view::npos ? content.size() : lf + 1;
    const std::string_view text =
        content.substr(line, (lf == std::string_view::npos ? content.size() : lf) - line);
    // Trimming the end accepts a CR or trailing blanks after the closing dashes. For "---\na:
    // 1\n---\nText" the front matter is "a: 1\n" and the body "Text".
    if (core::trim_unicode_whitespace_end(text) == "---") {
      return {content.substr(at, line - at), content.substr(end)};
    }
    line = end;
  }
  // Without a closing line the whole content is body, opening dashes included.
  return {std::nullopt, content};
}

std::string name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".md")) {
    name.remove_suffix(3);
  } else if (name.ends_with(".markdown")) {
    name.remove_suffix(9);
  }
  return std::string(name);
}

std::vector<std::string> inline_tags(std::string_view masked_body) {
  std::vector<std::string> tags;
  // FindAndConsume moves this view past each match, which is what ends the loop.
  re2::StringPiece input(masked_body.data(), masked_body.size());
  std::string tag;
  const RE2& pattern = tag_pattern();
  while (RE2::FindAndConsume(&input, pattern, &tag)) push_unique(tags, tag);
  return tags;
}

// Afterwards "tags" holds the front matter tags followed by the inline ones it lacked: `tags:
// work` with inline "work" and "idea" gives ["work", "idea"]. A value that is neither text nor a
// list is left unchanged.
void merge_inline_tags(core::PropertyMap& props, const std::vector<std::string>& inline_list) {
  if (inline_list.empty()) return;
  auto it = props.find("tags");
  if (it == props.end()) {
    Value::List list;
    for (const std::string& t : inline_list) list.push_back(Value::str(t));
    props.emplace("tags", Value::list(std::move(list)));
    return;
  }
  if (const auto* s = it->second.get_if<std::string>()) {
    Value::List list{Value::str(*s)};
    for (const std::string& t : inline_list) {
      // One comparison is enough, as inline_tags has already removed repeats within the inline
      // list.
      if (t != *s) list.push_back(Value::str(t));
    }
    it->second = Value::list(std::move(list));
  } else if (auto* list = std::get_if<Value::List>(&it->second.data())) {
    std::vector<std::string> present;
    for (const Value& v : *list) {
      if (const auto* s = v.get_if<std::string>()) present.push_back(*s);
    }
    for (const std::string& t : inline_list) {
      if (std::find(present.begin(), present.end(), t) == present.end()) {
        list->push_back(Value::str(t));
      }
    }
  }
}

// The texts of a Str value, or of the Str elements of a List value.
std::vector<std::string> texts_of(const Value* v) {
  std::vector<std::string> out;
  // Lets callers pass null for a property that is not there.
  if (v == nullptr) return out;
  if (const auto* s = v->get_if<std::string>()) {
    out.push_back(*s);
  } else if (const auto* list = v->get_if<Value::List>()) {
    for (const Value& e : *list) {
      if (const auto* s = e.get_if<std::string>()) out.push_back(*s);
    }
  }
  return out;
}

// The wiki links of text whose code is already blanked.
WikiLinks wiki_links_of_masked(std::string_view masked) {
  WikiLinks out;
  re2::StringPiece input(masked.data(), masked.size());
  std::string bang, inner;
  const RE2& pattern = wikilink_pattern();
  while (RE2::FindAndConsume(&input, pattern, &bang, &inner)) {
    const std::optional<std::string> key = resolve_link_target(inner);
    // Links such as "[[#Part]]" name no other note and are skipped.
    if (!key) continue;
    push_unique(bang == "!" ? out.embeds : out.links, *key);
  }
  return out;
}

// Appends the keys of the body's Markdown links to note files that `keys` lacks.
void append_markdown_link_keys(std::string_view body, std::vector<std::string>& keys) {
  LinkDestinations found;
  MD_PARSER parser{};
  // Plain CommonMark without extensions. The body can be passed unmasked, because md4c itself does
  // not report links inside code.
  parser.flags = 0;
  parser.enter_block = no_op_block;
  parser.leave_block = no_op_block;
  parser.enter_span = link_enter_span;
  parser.leave_span = no_op_span;
  parser.text = no_op_text;
  md_parse(body.data(), static_cast<MD_SIZE>(body.size()), &parser, &found);
  for (const std::string& dest : found.destinations) {
    if (auto key = markdown_link_key(dest)) push_unique(keys, *key);
  }
}

}  // namespace

core::NodeId digest_id(std::string_view bytes) {
  const core::Blake3Digest digest = core::blake3(bytes);
  core::NodeId id;
  // Keeps the first 16 of the digest's 32 bytes.
  std::memcpy(id.bytes.data(), digest.data(), 16);
  return id;
}

// Lowers the text and turns each run of white space, "-" and "_" into one "-", with none at either
// end: " My_Great - Note " gives "my-great-note". Text made only of separators gives an empty key,
// which callers have to check for.
std::string normalize_note_key(std::string_view text) {
  const std::string_view t = core::trim_unicode_whitespace(text);
  std::string out;
  out.reserve(t.size());
  bool last_separator = false;
  for (size_t i = 0; i < t.size();) {
    char32_t c = 0;
    size_t len = core::utf8_decode(t, i, c);
    // A byte that does not decode is copied as it is, so the loop still advances.
    if (len == 0) {
      out.push_back(t[i]);
      last_separator = false;
      ++i;
      continue;
    }
    i += len;
    if (is_unicode_space(c) || c == '-' || c == '_') {
      // Leading separators add nothing, and a run adds one dash.
      if (!out.empty() && !last_separator) out.push_back('-');
      last_separator = true;
      continue;
    }
    append_lower(out, c);
    last_separator = false;
  }
  if (last_separator && !out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::optional<std::string> resolve_link_target(std::string_view inner) {
  // "folder/My Note#Part|label" loses the label, then the heading, then the folder, and gives
  // "my-note".
  std::string_view t = inner.substr(0, inner.find('|'));
  t = t.substr(0, t.find('#'));
  t = core::trim_unicode_whitespace(t);
  if (t.empty()) return std::nullopt;
  const size_t slash = t.rfind('/');
  if (slash != std::string_view::npos) t = t.substr(slash + 1);
  std::string key = normalize_note_key(t);
  if (key.empty()) return std::nullopt;
  return key;
}

std::string mask_code(std::string_view text) {
  CodeRanges state;
  state.src = text.data();
  state.size = text.size();
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = 0;
  parser.enter_block = code_enter_block;
  parser.leave_block = code_leave_block;
  parser.enter_span = code_enter_span;
  parser.leave_span = code_leave_span;
  parser.text = code_text;
  // Blanking overwrites bytes in place rather than removing them, so words on the two sides of a
  // code span do not join into a false tag or link.
  std::string out(text);
  // If md4c fails, the text is returned as it came.
  if (md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &state) != 0) return out;
  for (const auto& [begin, end] : state.ranges) {
    std::memset(out.data() + begin, ' ', std::min(end, out.size()) - begin);
  }
  // The patterns match in RE2's UTF-8 mode, so invalid bytes are replaced. That can change the
  // length, so offsets into the result need not fit the source.
  if (!core::is_valid_utf8(out)) out = core::utf8_lossy(out);
  return out;
}

WikiLinks extract_wiki_links(std::string_view body) {
  return wiki_links_of_masked(mask_code(body));
}

std::vector<std::string> collect_markdown_links(std::string_view body) {
  // Takes the links only; embeds are left out.
  std::vector<std::string> keys = extract_wiki_links(body).links;
  append_markdown_link_keys(body, keys);
  return keys;
}

void property_wiki_link(std::string_view text, std::unordered_set<std::string>& seen,
                        std::vector<std::string>& list) {
  const std::string_view t = core::trim_unicode_whitespace(text);
  if (t.size() < 4 || !t.starts_with("[[") || !t.ends_with("]]")) return;
  const std::string_view inner = t.substr(2, t.size() - 4);
  // "[[a]] and [[b]]" also starts and ends with brackets; the "]]" inside shows that it is not a
  // single link.
  if (inner.find("[[") != std::string_view::npos || inner.find("]]") != std::string_view::npos ||
      inner.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  const std::optional<std::string> key = resolve_link_target(inner);
  // `seen` is the caller's, so repeats are dropped across all properties it passes in.
  if (!key || !seen.insert(*key).second) return;
  list.push_back(*key);
}

ParsedNote parse_note(std::string_view path, std::string_view content) {
  ParsedNote note;
  note.path = std::string(path);
  const Split split = split_front_matter(content);
  core::PropertyMap& props = note.properties;
  if (split.front_matter) {
    FrontMatter fm = read_front_matter(*split.front_matter);
    // Reports broken limits only; front matter that is not readable YAML leaves this empty and
    // adds no properties.
    note.front_matter_error = std::move(fm.limit_error);
    if (fm.mapping) {
      for (auto& [k, v] : *fm.mapping) {
        if (!is_reserved_key(k)) props.insert_or_assign(k, std::move(v));
      }
      for (std::string& k : fm.text_keys) {
        if (!is_reserved_key(k)) note.text_kept.push_back(std::move(k));
      }
    }
  }
  // Properties that are exactly one wiki link.
  std::unordered_set<std::string> seen;
  std::vector<std::string> property_links;
  // Runs before the note's own path, body and other properties are stored below, so only front
  // matter values are scanned.
  for (const auto& [k, v] : props) {
    if (k == "tags" || k == "path" || k == "body" || k == "title" || k == "aliases") continue;
    for (const std::string& t : texts_of(&v)) property_wiki_link(t, seen, property_links);
  }
  note.name = name_of(path);
  // The key comes from the file name; a title in the front matter does not affect it.
  note.key = normalize_note_key(note.name);
  const auto title = props.find("title");
  // A title that is missing or not text is replaced by the file name.
  if (title == props.end() || title->second.get_if<std::string>() == nullptr) {
    props.insert_or_assign("title", Value::str(note.name));
  }
  // Overwrites any "path" or "body" from the front matter.
  props.insert_or_assign("path", Value::str(note.path));
  props.insert_or_assign("body", Value::str(std::string(split.body)));
  props.insert_or_assign("key", Value::str(note.key));
  // Covers the whole content, so a change in the front matter alone changes the hash too.
  props.insert_or_assign("content_hash", Value::str(hex_digest(core::blake3(content))));

  // Masked once and used for both tags and wiki links, as each masking is a full Markdown parse.
  const std::string masked = mask_code(split.body);
  merge_inline_tags(props, inline_tags(masked));

  WikiLinks wiki = wiki_links_of_masked(masked);
  note.links = std::move(wiki.links);
  // Fixes the order of the links: wiki links, then Markdown links, then those from properties.
  append_markdown_link_keys(split.body, note.links);
  for (const std::string& k : property_links) push_unique(note.links, k);
  note.embeds = std::move(wiki.embeds);
  // Must follow merge_inline_tags, so that the note's tags include the inline ones.
  const auto tags = props.find("tags");
  for (const std::string& t : texts_of(tags == props.end() ? nullptr : &tags->second)) {
    push_unique(note.tags, t);
  }
  const auto aliases = props.find("aliases");
  for (const std::string& a : texts_of(aliases == props.end() ? nullptr : &aliases->second)) {
    // Normalized like link targets, so that a link's key can match an alias.
    std::string key = normalize_note_key(a);
    if (!key.empty()) push_unique(note.aliases, key);
  }
  // Derived from the key alone: "a/Plan.md" and "b/plan.md" both have the key "plan" and get the
  // same id.
  note.node_id = digest_id(note.key);
  return note;
}

}  // namespace zelkra::markdown
