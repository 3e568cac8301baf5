/*
 * Checks the tokenizer from three sides: fixed tables of texts and queries with their expected
 * tokens, properties such as scratch reuse and independence of neighbouring words, and a sweep
 * over Unicode that compares the pinned character tables with the linked ICU. The sweep calls
 * is_alphanumeric and append_lowercased directly, while the tables of cases go through tokenize,
 * tokenize_query and push_query_word. A failure in the sweep alone therefore points to character
 * data and not to the cutting rules.
 */
#include "zelkra/storage/text/tokenizer.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <set>
#include <string>
#include <vector>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage::text {
namespace {

using Tokens = std::vector<std::string>;

// Builds a case from code points, so a combining mark such as U+0301 stays visible in the source
// and apart from its base letter.
std::string utf8_of(std::u32string_view chars) {
  std::string out;
  for (const char32_t c : chars) core::utf8_append(out, c);
  return out;
}

TEST(Tokenizer, CutsTextIntoLowerCasedTokens) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  // The case with invalid bytes is split into several literals because a hex escape takes every
  // hex digit that follows: "\xffab" would be read as one escape. In it \xc3 has no continuation
  // byte, so only that byte is dropped and "cd" survives whole.
  const std::vector<Case> cases = {
      {"", {}},
      {" ,.!?-_'\"*\t\n", {}},
      {"Hello, World!", {"hello", "world"}},
      {"don't", {"don", "t"}},
      {"snake_case", {"snake", "case"}},
      {"e-mail", {"e", "mail"}},
      {"x²", {"x²"}},         // U+00B2 is No
      {"½", {"½"}},           // No
      {"٣٤ Ⅻ", {"٣٤", "ⅻ"}},  // Nd; Nl lower-cased by its own mapping
      {"ÉCOLE", {"école"}},
      {"ª º µ", {"ª", "º", "µ"}},  // below U+00C0: unchanged
      {utf8_of(U"\u0130"), {utf8_of(U"i\u0307")}},
      {"ΟΔΟΣ", {"οδοσ"}},  // never the final sigma
      {"Σ", {"σ"}},
      {utf8_of(U"cafe\u0301"), {"cafe"}},  // a non-Alphabetic combining mark separates
      {"abc漢字123", {"abc", "漢字", "123"}},
      {"漢", {"漢"}},
      {"東京タワー", {"東京", "京タ", "タワ", "ワー"}},
      {"한국어", {"한국", "국어"}},
      {"ｦｧｨｩ", {"ｦｧｨｩ"}},      // half-width katakana lie outside the CJK ranges
      {"時々", {"時", "々"}},  // U+3005 is alphanumeric but not CJK
      {"a a", {"a", "a"}},
      {"ABC東京x", {"abc", "東京", "x"}},
      {"\xff"
       "ab\xc3"
       "cd",
       {"ab", "cd"}},  // bytes that are not UTF-8 separate
      // The last character of Extension B, then the first of Extension C (not CJK here).
      {utf8_of(U"\U00020000\U0002A6DF\U0002A700"),
       {utf8_of(U"\U00020000\U0002A6DF"), utf8_of(U"\U0002A700")}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(Tokenizer, CjkRangesIncludeTheirBounds) {
  for (const char32_t c : {0x3040, 0x30FF, 0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xF900, 0xFAFF, 0xAC00,
                           0xD7AF, 0x20000, 0x2A6DF}) {
    EXPECT_TRUE(is_cjk(c)) << static_cast<uint32_t>(c);
  }
  // Except for U+0041 and U+FF66, each value lies one step outside a range, so a bound that is off
  // by one fails here.
  for (const char32_t c : {0x303F, 0x3100, 0x33FF, 0xD7B0, 0x1FFFF, 0x2A6E0, 0x41, 0xFF66}) {
    EXPECT_FALSE(is_cjk(c)) << static_cast<uint32_t>(c);
  }
}

TEST(Tokenizer, CutsQueriesIntoTermsPhrasesAndPrefixes) {
  struct Case {
    std::string query;
    TextQuery want;
  };
  // Phrases keep order and repeats, as in "A a", while terms and prefixes are sets: "Zed* zed"
  // files "zed" once in each. Quotes around nothing or only spaces give no phrase. In "x**" the
  // first star files the word and the second finds none.
  const std::vector<Case> cases = {
      {"b a b", {{"a", "b"}, {}, {}}},
      {"\"new york\" pizza*", {{}, {{"new", "york"}}, {"pizza"}}},
      {"日本語*", {{"日本"}, {}, {"本語"}}},
      {"ab-cd*", {{"ab"}, {}, {"cd"}}},
      {"foo *", {{"foo"}, {}, {}}},
      {"a \"b c", {{"a"}, {{"b", "c"}}, {}}},
      {"\"\"", {{}, {}, {}}},
      {"\"x\"", {{}, {{"x"}}, {}}},
      {"foo*\"bar\"", {{}, {{"bar"}}, {"foo"}}},
      {"foo\"bar\"", {{"foo"}, {{"bar"}}, {}}},
      {"\"A a\" \"b\" Zed* zed", {{"zed"}, {{"a", "a"}, {"b"}}, {"zed"}}},
      {"ÉCOLE* ΟΔΟΣ", {{"οδοσ"}, {}, {"école"}}},
      {"\"  \" x**", {{}, {}, {"x"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize_query(c.query), c.want) << c.query;
}

TEST(Tokenizer, QueryWordsAreFiledAsTermsAndPrefixes) {
  struct Case {
    std::string word;
    bool starred;
    std::set<std::string> prefixes;
    std::set<std::string> terms;
  };
  // A star affects only the last token of the whole word, whatever its segment: "ABC東京x" gives
  // "abc", "東京" and "x", and only "x" becomes a prefix.
  const std::vector<Case> cases = {
      {"", false, {}, {}},
      {"", true, {}, {}},
      {"Hello", false, {}, {"hello"}},
      {"Hello", true, {"hello"}, {}},
      {"ÄÖÜ", false, {}, {"äöü"}},
      {"東", false, {}, {"東"}},
      {"東京都", false, {}, {"東京", "京都"}},
      {"東京都", true, {"京都"}, {"東京"}},
      {"ABC東京x", false, {}, {"abc", "東京", "x"}},
      {"ABC東京x", true, {"x"}, {"abc", "東京"}},
      {"한국", false, {}, {"한국"}},
      {"ひらがなA", true, {"a"}, {"ひら", "らが", "がな"}},
  };
  for (const Case& c : cases) {
    // The sets start with an entry, to show that the call adds to them and does not replace what
    // is there.
    std::set<std::string> prefixes{"kept"};
    std::set<std::string> terms{"kept"};
    // A copy, since the call empties the word it is given.
    std::string word = c.word;
    push_query_word(prefixes, terms, word, c.starred);
    std::set<std::string> want_prefixes = c.prefixes;
    std::set<std::string> want_terms = c.terms;
    want_prefixes.insert("kept");
    want_terms.insert("kept");
    EXPECT_EQ(prefixes, want_prefixes) << c.word << " " << c.starred;
    EXPECT_EQ(terms, want_terms) << c.word << " " << c.starred;
    EXPECT_TRUE(word.empty()) << c.word;
  }
}

TEST(Tokenizer, TokensReuseTheScratchBufferAndAreCopiedAtTheirLength) {
  // Starts with content, so a token built without clearing the buffer first would show the
  // leftover bytes.
  std::string scratch = "left over from before";
  Tokens tokens;
  push_lowercased_token("AB", false, scratch, tokens);
  push_lowercased_token("東京都", true, scratch, tokens);
  // An empty segment adds no token, not an empty one.
  push_lowercased_token("", false, scratch, tokens);
  EXPECT_EQ(tokens, (Tokens{"ab", "東京", "京都"}));
}

// A long text gives the same tokens as its words cut one by one: no state leaks between words.
TEST(Tokenizer, LongTextsEqualTheirWordsCutApart) {
  std::string text;
  Tokens want;
  for (int i = 0; i < 5000; ++i) {
    // Every third word is a single token, such as "wörd0"; the others cut into two, such as "東京"
    // and "1". The 5,000 words thus give 1,667 + 2 * 3,333 = 8,333 tokens.
    const std::string word = (i % 3 == 0) ? "Wörd" + std::to_string(i) : "東京" + std::to_string(i);
    text += word + (i % 2 ? " " : ", ");
    for (std::string& t : tokenize(word)) want.push_back(std::move(t));
  }
  EXPECT_EQ(tokenize(text), want);
}

// ICU's full lower-case mapping of one code point with no context (root locale).
std::u32string icu_lower(UChar32 c) {
  // Two units hold any code point, as those above U+FFFF take a surrogate pair.
  UChar in[2];
  int32_t in_length = 0;
  U16_APPEND_UNSAFE(in, in_length, c);
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  // With no letter before it, U+03A3 lowers to U+03C3 and not to the final form, which matches the
  // tokenizer's character by character mapping.
  const int32_t out_length = u_strToLower(out, 8, in, in_length, "", &status);
  std::u32string mapped;
  // U16_NEXT moves i past one or two units, so the loop has no step of its own.
  for (int32_t i = 0; i < out_length;) {
    UChar32 m;
    U16_NEXT(out, i, out_length, m);
    mapped.push_back(static_cast<char32_t>(m));
  }
  return mapped;
}

// The pinned tables equal the linked ICU for every code point: regenerate them when ICU's
// Unicode version moves (and rebuild the full-text indexes).
TEST(Tokenizer, PinnedCharacterTablesEqualIcu) {
  int alphanumeric_mismatches = 0;
  int lower_mismatches = 0;
  std::string mine;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and have no UTF-8 form to compare.
    if (U_IS_SURROGATE(c)) continue;
    const int8_t type = u_charType(c);
    const bool icu_alphanumeric =
        c < 0x80 ? (u_isalnum(c) != 0)
                 : (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                    type == U_LETTER_NUMBER || type == U_OTHER_NUMBER);
    // The increment comes second, so it runs only on a mismatch. The first four are printed and
    // the count goes on, which leaves the full total for the checks at the end.
    if (is_alphanumeric(static_cast<char32_t>(c)) != icu_alphanumeric &&
        ++alphanumeric_mismatches < 5) {
      ADD_FAILURE() << "alphanumeric U+" << std::hex << c;
    }
    mine.clear();
    append_lowercased(mine, static_cast<char32_t>(c));
    std::string want;
    // Below U+00C0 the tokenizer lowers only A to Z, so the expected value follows that rule and
    // not ICU.
    if (c < 0xC0) {
      core::utf8_append(want, c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else {
      for (const char32_t m : icu_lower(c)) core::utf8_append(want, m);
    }
    if (mine != want && ++lower_mismatches < 5) ADD_FAILURE() << "lower U+" << std::hex << c;
  }
  EXPECT_EQ(alphanumeric_mismatches, 0);
  EXPECT_EQ(lower_mismatches, 0);
}

}  // namespace
}  // namespace zelkra::storage::text
