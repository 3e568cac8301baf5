// The tokens of full-text query words: a word (a run of alphanumeric characters) is cut into
// runs of CJK and of other characters; a run of other characters is one token, a CJK run of one
// character is that character, and a longer CJK run gives every pair of adjacent characters.
// Every token is lower-cased (the simple Unicode mapping of each character). No stemming, no
// normalisation, no stop words.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelkra::core::text {

// CJK: U+3040-U+30FF, U+3400-U+4DBF, U+4E00-U+9FFF, U+F900-U+FAFF, U+AC00-U+D7AF and
// U+20000-U+2A6DF, bounds included.
bool is_cjk(char32_t c);

// Appends the lower-cased tokens of one run (all CJK when `cjk`, none CJK otherwise) to
// `tokens`. `scratch` is the buffer every token is built in, cleared for each; tokens are copied
// out at their length. Bytes that are not UTF-8 are kept as they are.
void push_lowercased_token(std::string_view run, bool cjk, std::string& scratch,
                           std::vector<std::string>& tokens);

// Files the tokens of the collected query `word` and empties it; an empty word does nothing.
// Ended by "*" (`starred`), its last token is a prefix and the others are terms; otherwise
// every token is a term.
void flush_query_word(std::set<std::string>& prefixes, std::set<std::string>& terms,
                      std::string& word, bool starred);

}  // namespace zelkra::core::text
