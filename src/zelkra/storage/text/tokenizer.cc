/*
 * Cuts text into index tokens and queries into terms, phrases and prefixes. walk_segments decodes
 * the text character by character and reports runs that are wholly CJK or wholly other;
 * visit_segment_tokens turns each run into lower-cased tokens and passes them to a TokenSink.
 * Stored text, phrases and query words all go through these two steps, so a change in either one
 * alters indexing and querying together. Tokens are built in one shared scratch string, so a sink
 * must copy what it wants to keep.
 */
#include "zelkra/storage/text/tokenizer.h"

#include <algorithm>
#include <array>

#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/text/text_char_tables.h"

namespace zelkra::storage::text {
namespace {

using tables::CodePointRange;
using tables::kAlphanumericRanges;
using tables::kLowerMappings;
using tables::LowerMapping;

// Built at compile time and independent of the locale. Callers must check for a value below 0x80
// before indexing.
constexpr std::array<bool, 128> kAsciiAlphanumeric = [] {
  std::array<bool, 128> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  return table;
}();

// One character at `at`: its scalar and byte length; a byte that does not start a UTF-8
// character is one separator byte.
struct DecodedChar {
  char32_t scalar = 0;
  size_t length = 1;
  bool alphanumeric = false;
  bool cjk = false;
};

DecodedChar decode_at(std::string_view text, size_t at) {
  DecodedChar c;
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    c.scalar = byte;
    c.alphanumeric = kAsciiAlphanumeric[byte];
    return c;
  }
  const size_t length = core::utf8_decode(text, at, c.scalar);
  // The default length of 1 stands, so a walker steps over one bad byte and resumes at the next.
  if (length == 0) return c;
  c.length = length;
  c.alphanumeric = is_alphanumeric(c.scalar);
  // Being in a CJK range is not enough: U+30FB, the katakana middle dot, lies inside one but is
  // punctuation, so it separates words.
  c.cjk = c.alphanumeric && is_cjk(c.scalar);
  return c;
}

// Appends the lower-cased character at `at` (a character of a segment, so valid UTF-8) and
// returns its byte length.
size_t append_lowered_at(std::string& out, std::string_view text, size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A'))
                                             : static_cast<char>(byte));
    return 1;
  }
  char32_t scalar = 0;
  const size_t length = core::utf8_decode(text, at, scalar);
  if (length == 0) {
    out.push_back(static_cast<char>(byte));
    return 1;
  }
  if (scalar < 0xC0) {
    out.append(text.substr(at, length));
  } else {
    append_lowercased(out, scalar);
  }
  // This is the source length, by which callers advance. The lower-case form can differ: U+0130
  // takes two bytes and becomes i plus U+0307, three bytes.
  return length;
}

// Walks the words of `text` and their segments; `segment(view, cjk)` gets each segment.
template <class OnSegment>
void walk_segments(std::string_view text, OnSegment&& segment) {
  size_t start = 0;  // start of the current segment
  bool in_segment = false;
  bool segment_cjk = false;
  for (size_t at = 0; at < text.size();) {
    const DecodedChar c = decode_at(text, at);
    if (!c.alphanumeric) {
      if (in_segment) segment(text.substr(start, at - start), segment_cjk);
      in_segment = false;
    } else if (!in_segment) {
      in_segment = true;
      start = at;
      segment_cjk = c.cjk;
    } else if (c.cjk != segment_cjk) {
      // The character that changes the kind closes one segment and opens the next, so none is
      // lost: "abc漢字123" gives "abc", "漢字" and "123".
      segment(text.substr(start, at - start), segment_cjk);
      start = at;
      segment_cjk = c.cjk;
    }
    at += c.length;
  }
  // A segment that reaches the end of the text has no separator after it to close it.
  if (in_segment) segment(text.substr(start), segment_cjk);
}

class ListSink final : public TokenSink {
 public:
  explicit ListSink(std::vector<std::string>& tokens) : tokens_(tokens) {}
  // Copies the bytes, because the view points into scratch, which the next token overwrites.
  void token(std::string_view token) override { tokens_.emplace_back(token); }

 private:
  std::vector<std::string>& tokens_;
};

}  // namespace

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return kAsciiAlphanumeric[c];
  const auto* end = std::end(kAlphanumericRanges);
  // Finds the first range that starts after c, so only the range before it can hold c. This needs
  // the table ascending and without overlaps; landing on the first entry means c lies below every
  // range.
  const auto* it =
      std::upper_bound(std::begin(kAlphanumericRanges), end, c,
                       [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(kAlphanumericRanges) && c <= (it - 1)->last;
}

void append_lowercased(std::string& out, char32_t c) {
  if (c < 0xC0) {
    core::utf8_append(out, c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  const auto* end = std::end(kLowerMappings);
  // The binary search needs kLowerMappings ascending by `from`.
  const auto* it = std::lower_bound(std::begin(kLowerMappings), end, c,
                                    [](const LowerMapping& m, char32_t v) { return m.from < v; });
  if (it == end || it->from != c) {
    core::utf8_append(out, c);
    return;
  }
  for (const char32_t m : it->to) {
    // A zero ends a mapping that is shorter than the array.
    if (m == 0) break;
    core::utf8_append(out, m);
  }
}

uint64_t visit_segment_tokens(std::string_view segment, bool cjk, std::string& scratch,
                              TokenSink& sink) {
  if (segment.empty()) return 0;
  if (!cjk) {
    scratch.clear();
    for (size_t at = 0; at < segment.size();) at += append_lowered_at(scratch, segment, at);
    sink.token(scratch);
    return 1;
  }
  // CJK: one character alone, else every pair of adjacent characters.
  scratch.clear();
  size_t first = 0;
  // Lowers the character and also measures it: if it fills the segment, scratch already holds the
  // lone token.
  size_t first_length = append_lowered_at(scratch, segment, 0);
  if (first_length >= segment.size()) {
    sink.token(scratch);
    return 1;
  }
  uint64_t count = 0;
  // Moves on by one character per token, so n characters give n - 1 tokens. "東京都" has three bytes
  // per character: offsets 0 and 3 give "東京", 3 and 6 give "京都", then 6 + 3 reaches the size 9 and
  // the loop stops.
  while (first + first_length < segment.size()) {
    const size_t second = first + first_length;
    scratch.clear();
    append_lowered_at(scratch, segment, first);
    const size_t second_length = append_lowered_at(scratch, segment, second);
    sink.token(scratch);
    ++count;
    first = second;
    first_length = second_length;
  }
  return count;
}

uint64_t visit_tokens(std::string_view text, std::string& scratch, TokenSink& sink) {
  uint64_t count = 0;
  walk_segments(text, [&](std::string_view segment, bool cjk) {
    count += visit_segment_tokens(segment, cjk, scratch, sink);
  });
  return count;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string scratch;
  ListSink sink(tokens);
  visit_tokens(text, scratch, sink);
  return tokens;
}

void push_lowercased_token(std::string_view segment, bool cjk, std::string& scratch,
                           std::vector<std::string>& tokens) {
  ListSink sink(tokens);
  visit_segment_tokens(segment, cjk, scratch, sink);
}

void push_query_word(std::set<std::string>& prefixes, std::set<std::string>& terms,
                     std::string& word, bool starred) {
  if (word.empty()) return;
  std::vector<std::string> tokens;
  std::string scratch;
  walk_segments(word, [&](std::string_view segment, bool cjk) {
    push_lowercased_token(segment, cjk, scratch, tokens);
  });
  // Cleared only after the walk, because the segments are views into word.
  word.clear();
  if (starred && !tokens.empty()) {
    prefixes.insert(std::move(tokens.back()));
    // Removes the moved-from string, which the loop below would otherwise file as a term.
    tokens.pop_back();
  }
  for (std::string& token : tokens) terms.insert(std::move(token));
}

TextQuery tokenize_query(std::string_view query) {
  TextQuery result;
  std::set<std::string> terms;
  std::set<std::string> prefixes;
  std::string word;
  bool inside = false;
  size_t piece_start = 0;
  const auto piece_end = [&](size_t end) {
    const std::string_view piece = query.substr(piece_start, end - piece_start);
    if (inside) {
      std::vector<std::string> phrase = tokenize(piece);
      if (!phrase.empty()) result.phrases.push_back(std::move(phrase));
      return;
    }
    for (size_t at = 0; at < piece.size();) {
      const DecodedChar c = decode_at(piece, at);
      if (c.alphanumeric) {
        word.append(piece.substr(at, c.length));
      } else {
        // Each separator files the word before it, and only a "*" right behind it stars it. In
        // "foo *" the space has already filed "foo" as a term, so the star meets an empty word.
        push_query_word(prefixes, terms, word, c.scalar == U'*' && c.length == 1);
      }
      at += c.length;
    }
    // A quote or the end of the query also ends a word, so words never join across a phrase.
    push_query_word(prefixes, terms, word, false);
  };
  // Scanning bytes is enough, since no byte of a multi-byte UTF-8 character equals a quote.
  for (size_t at = 0; at < query.size(); ++at) {
    if (query[at] != '"') continue;
    // Must run before the next two lines, as piece_end reads inside and piece_start by reference.
    piece_end(at);
    inside = !inside;
    piece_start = at + 1;
  }
  // Files what follows the last quote. For `a "b c` inside is still true here, so "b" and "c"
  // become a phrase.
  piece_end(query.size());
  // The sets have already sorted the tokens and dropped repeats: "b a b" gives "a", "b".
  result.terms.assign(terms.begin(), terms.end());
  result.prefixes.assign(prefixes.begin(), prefixes.end());
  return result;
}

}  // namespace zelkra::storage::text
