/*
 * Turns a collected query word into lower-cased search tokens and files them as prefixes or terms.
 * The word is scanned one character at a time and cut wherever CJK and other characters meet; each
 * run then goes through the tokeniser, which appends to a shared token list. Only when that list
 * is complete is its last entry known, and that entry alone can become the prefix.
 */
#include "zelkra/core/text/query_words.h"

#include <locale.h>
#include <wctype.h>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::core::text {
namespace {

// The simple lower-case mapping of one character: ASCII directly, the rest through the C
// library's Unicode tables (the C.UTF-8 locale; without it other characters stay as they are).
char32_t lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  // Created once, on the first non-ASCII character, and then kept for later calls.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (unicode == locale_t{}) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode));
}

// One character of `run` at `at`: its scalar and length; an ill-formed byte is itself.
struct Char {
  char32_t scalar = 0;
  size_t length = 1;
  bool valid = false;
};

Char char_at(std::string_view run, size_t at) {
  Char c;
  // A result of 0 leaves the defaults in place: length 1, so that scanning loops still advance,
  // and valid false, so that the raw byte is copied through.
  const size_t length = utf8_decode(run, at, c.scalar);
  if (length > 0) {
    c.length = length;
    c.valid = true;
  }
  return c;
}

void append_lowered(std::string& out, std::string_view run, size_t at, const Char& c) {
  if (c.valid) {
    utf8_append(out, lower(c.scalar));
  } else {
    out.push_back(run[at]);
  }
}

}  // namespace

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x20000 && c <= 0x2A6DF);
}

void push_lowercased_token(std::string_view run, bool cjk, std::string& scratch,
                           std::vector<std::string>& tokens) {
  if (run.empty()) return;
  if (!cjk) {
    scratch.clear();
    for (size_t at = 0; at < run.size();) {
      const Char c = char_at(run, at);
      append_lowered(scratch, run, at, c);
      at += c.length;
    }
    tokens.emplace_back(scratch);
    return;
  }
  size_t first = 0;
  Char c1 = char_at(run, 0);
  // A lone character has no neighbour to pair with and would give no token in the loop below.
  if (c1.length == run.size()) {
    scratch.clear();
    append_lowered(scratch, run, 0, c1);
    tokens.emplace_back(scratch);
    return;
  }
  // The window moves by one character, not by two: for 東京都, three bytes each, first is 0 and then
  // 3, giving 東京 and 京都.
  while (first + c1.length < run.size()) {
    const size_t second = first + c1.length;
    const Char c2 = char_at(run, second);
    scratch.clear();
    append_lowered(scratch, run, first, c1);
    append_lowered(scratch, run, second, c2);
    tokens.emplace_back(scratch);
    first = second;
    c1 = c2;
  }
}

void flush_query_word(std::set<std::string>& prefixes, std::set<std::string>& terms,
                      std::string& word, bool starred) {
  if (word.empty()) return;
  std::vector<std::string> tokens;
  std::string scratch;
  size_t start = 0;
  bool run_cjk = false;
  for (size_t at = 0; at < word.size();) {
    const Char c = char_at(word, at);
    const bool cjk = c.valid && is_cjk(c.scalar);
    // The test at > start keeps the first character from closing an empty run, since run_cjk does
    // not describe any character yet.
    if (at > start && cjk != run_cjk) {
      push_lowercased_token(std::string_view(word).substr(start, at - start), run_cjk, scratch,
                            tokens);
      start = at;
    }
    run_cjk = cjk;
    at += c.length;
  }
  push_lowercased_token(std::string_view(word).substr(start), run_cjk, scratch, tokens);
  // The runs above are views into word, so it can be cleared only after the last one has been
  // tokenised.
  word.clear();
  if (starred && !tokens.empty()) {
    prefixes.insert(std::move(tokens.back()));
    tokens.pop_back();
  }
  for (std::string& token : tokens) terms.insert(std::move(token));
}

}  // namespace zelkra::core::text
