// The full-text tokenizer: the one set of rules that cuts stored documents (index builds, the
// exact fallback scan) and query words, so that a query token matches an indexed token exactly
// when both sides were cut here.
//
// A word is a maximal run of alphanumeric characters: ASCII letters and digits, and at or above
// U+0080 the Alphabetic characters and those of general category Nd, Nl or No. Everything else
// (white space, punctuation, symbols, "_", "'", "-", "*", "\"", non-Alphabetic combining marks,
// bytes that are not UTF-8) separates words. A word is cut into segments of CJK and of other
// characters; an other segment is one token, a CJK segment of one character is that character,
// a longer one gives its overlapping bigrams. Every character is lower-cased by itself (ASCII
// directly, unchanged below U+00C0, otherwise the full default mapping, so U+0130 gives two
// characters and U+03A3 is always U+03C3). No stemming, stop words or normalisation.
//
// The character data is pinned in text_char_tables.h (generated from ICU once): a new ICU
// never changes the tokens of existing indexes.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelkra::storage::text {

// CJK: U+3040-U+30FF, U+3400-U+4DBF, U+4E00-U+9FFF, U+AC00-U+D7AF, U+F900-U+FAFF and
// U+20000-U+2A6DF, bounds included.
bool is_cjk(char32_t c);
// A character that belongs to words.
bool is_alphanumeric(char32_t c);
// Appends the lower-case form of `c` (one to three characters) to `out` as UTF-8.
void append_lowercased(std::string& out, char32_t c);

// Receives the tokens of a text one by one; the view is valid only during the call.
class TokenSink {
 public:
  virtual void token(std::string_view token) = 0;

 protected:
  ~TokenSink() = default;
};

// Cuts `text` and hands every token, in text order, to `sink`; every token is built in
// `scratch`. Returns the number of tokens.
uint64_t visit_tokens(std::string_view text, std::string& scratch, TokenSink& sink);
// Hands the tokens of one segment (all CJK when `cjk`, none CJK otherwise) to `sink`; returns
// their number.
uint64_t visit_segment_tokens(std::string_view segment, bool cjk, std::string& scratch,
                              TokenSink& sink);

// The tokens of `text` in text order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

// Appends the tokens of one segment to `tokens`; `scratch` is cleared and reused for every token,
// and each token is copied out at its exact length.
void push_lowercased_token(std::string_view segment, bool cjk, std::string& scratch,
                           std::vector<std::string>& tokens);

// A tokenized full-text query.
struct TextQuery {
  std::vector<std::string> terms;                 // ascending by bytes, distinct
  std::vector<std::vector<std::string>> phrases;  // query order; each non-empty
  std::vector<std::string> prefixes;              // ascending by bytes, distinct

  bool operator==(const TextQuery&) const = default;
};

// Cuts a query: the parts between double quotes are phrases (an unmatched quote makes the rest
// of the query one), a word directly followed by "*" files its last token as a prefix, every
// other token is a term.
TextQuery tokenize_query(std::string_view query);

// Files the tokens of the collected query `word` and empties it; an empty word does nothing.
// Ended by "*" (`starred`) and giving tokens, its last token is a prefix and the others are
// terms; otherwise every token is a term.
void push_query_word(std::set<std::string>& prefixes, std::set<std::string>& terms,
                     std::string& word, bool starred);

}  // namespace zelkra::storage::text
