/*
 * Checks how query words are split into prefixes and terms, which characters count as CJK, and how
 * the scratch buffer is reused. The main table runs each word through the flush function and
 * compares both sets and the emptied word.
 */
#include "zelkra/core/text/query_words.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zelkra::core::text {
namespace {

struct QueryWordCase {
  std::string word;
  bool starred;
  std::set<std::string> prefixes;
  std::set<std::string> terms;
};

TEST(QueryWords, WordsAreCutIntoLowerCasedTermsAndPrefixes) {
  const std::vector<QueryWordCase> cases = {
      {"", false, {}, {}},
      {"", true, {}, {}},
      {"Hello", false, {}, {"hello"}},
      {"Hello", true, {"hello"}, {}},
      {"ÄÖÜ", false, {}, {"äöü"}},
      {"東", false, {}, {"東"}},
      {"東京都", false, {}, {"東京", "京都"}},
      {"東京都", true, {"京都"}, {"東京"}},
      // Runs of CJK and other characters make tokens of their own.
      {"ABC東京x", false, {}, {"abc", "東京", "x"}},
      {"ABC東京x", true, {"x"}, {"abc", "東京"}},
      {"한국", false, {}, {"한국"}},
      {"ひらがなA", true, {"a"}, {"ひら", "らが", "がな"}},
  };
  for (const QueryWordCase& c : cases) {
    // Both sets start with an entry of their own, so a flush that replaced their contents instead
    // of adding to them would fail.
    std::set<std::string> prefixes{"kept"};
    std::set<std::string> terms{"kept"};
    // The flush empties its argument, so it gets a copy and the table row stays const.
    std::string word = c.word;
    flush_query_word(prefixes, terms, word, c.starred);
    std::set<std::string> want_prefixes = c.prefixes;
    std::set<std::string> want_terms = c.terms;
    want_prefixes.insert("kept");
    want_terms.insert("kept");
    EXPECT_EQ(prefixes, want_prefixes) << c.word << " " << c.starred;
    EXPECT_EQ(terms, want_terms) << c.word << " " << c.starred;
    EXPECT_TRUE(word.empty()) << c.word;
  }
}

TEST(QueryWords, CjkRangesIncludeTheirBounds) {
  for (const char32_t c : {0x3040, 0x30FF, 0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xF900, 0xFAFF, 0xAC00,
                           0xD7AF, 0x20000, 0x2A6DF}) {
    EXPECT_TRUE(is_cjk(c)) << static_cast<uint32_t>(c);
  }
  // Mostly the direct neighbours of the ranges, such as 0x303F just below 0x3040 and 0x3100 just
  // above 0x30FF; 0x41 is a plain ASCII letter.
  for (const char32_t c : {0x303F, 0x3100, 0x33FF, 0xD7B0, 0x1FFFF, 0x2A6E0, 0x41}) {
    EXPECT_FALSE(is_cjk(c)) << static_cast<uint32_t>(c);
  }
}

TEST(QueryWords, TokensReuseTheScratchBufferAndAreCopiedAtTheirLength) {
  // Old contents must not leak into the first token, nor "ab" into the CJK pairs that follow.
  std::string scratch = "left over from before";
  std::vector<std::string> tokens;
  push_lowercased_token("AB", false, scratch, tokens);
  push_lowercased_token("東京都", true, scratch, tokens);
  EXPECT_EQ(tokens, (std::vector<std::string>{"ab", "東京", "京都"}));
}

}  // namespace
}  // namespace zelkra::core::text
