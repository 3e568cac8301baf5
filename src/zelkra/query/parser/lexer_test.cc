/*
 * Checks the lexer through tables that pair an input with the exact tokens or the exact error it
 * must give. One test compares kinds, payloads and spans, one runs through the keywords in several
 * spellings, and one covers the lexical errors. The rest call scan_number and char_at directly and
 * pin the names and numbering of the token kinds. Spans in the tables are half-open byte offsets
 * into the text after C++ has resolved its escapes, so a character such as U+00E9 counts as two.
 */
#include "zelkra/query/parser/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zelkra::query::parser {
namespace {

using K = TokenKind;

// One expected token: kind, payload, span.
struct Tok {
  TokenKind kind;
  // Left as {} for tokens without a value. Integers are written as int64_t so that the intended
  // alternative of the payload is plain to see; an Integer token never equals a Float one.
  Token::Payload payload;
  uint64_t start;
  uint64_t end;
};

// Renders a token for failure messages only. A double is printed with six decimals, so 0.5e-3
// shows as 0.000500 and two close values can look alike; the exact comparison is made on the
// tokens themselves.
std::string describe(const Token& t) {
  std::string out(Token::display_name(t.kind));
  // get_if gives null unless that alternative is held, so at most one of these three lines adds a
  // payload.
  if (const auto* i = std::get_if<int64_t>(&t.payload)) out += " " + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&t.payload)) out += " " + std::to_string(*d);
  if (const auto* s = std::get_if<std::string>(&t.payload)) out += " \"" + *s + "\"";
  return out + " " + t.span.to_text();
}

// Compares the whole token list, so an extra, missing or wrongly split token fails as surely as a
// wrong value.
TEST(Lexer, ReadsTokensWithPayloadsAndSpans) {
  struct Case {
    std::string text;
    std::vector<Tok> tokens;
  };
  // Order matters only within a row. Several rows place tokens side by side without spaces,
  // because that is where the choice between a short and a long token shows: in 1..3 the point is
  // not taken into the number, and in x--y no arrow is formed. The row with the escaped NUL gives
  // its length of 6 explicitly, since a string built from a plain literal would stop before that
  // byte.
  const Case cases[] = {
      {"", {}},
      {" \t\r\n\f // only a comment", {}},
      {"/* a */ /**/", {}},
      {"MATCH(n)RETURN n",
       {{K::Match, {}, 0, 5},
        {K::LParen, {}, 5, 6},
        {K::Identifier, "n", 6, 7},
        {K::RParen, {}, 7, 8},
        {K::Return, {}, 8, 14},
        {K::Identifier, "n", 15, 16}}},
      {"optional Match Optional_Match `MATCH`",
       {{K::Optional, {}, 0, 8},
        {K::Match, {}, 9, 14},
        {K::Identifier, "Optional_Match", 15, 29},
        {K::QuotedIdentifier, "MATCH", 30, 37}}},
      {"ascending DESCENDING EXPLAIN foreach CALL yield index",
       {{K::Asc, {}, 0, 9},
        {K::Desc, {}, 10, 20},
        {K::Identifier, "EXPLAIN", 21, 28},
        {K::Identifier, "foreach", 29, 36},
        {K::Identifier, "CALL", 37, 41},
        {K::Identifier, "yield", 42, 47},
        {K::Identifier, "index", 48, 53}}},
      {"true False nuLL", {{K::True, {}, 0, 4}, {K::False, {}, 5, 10}, {K::Null, {}, 11, 15}}},
      // A `.` followed by a digit always starts a number.
      {"n.5 n.x5",
       {{K::Identifier, "n", 0, 1},
        {K::Float, 0.5, 1, 3},
        {K::Identifier, "n", 4, 5},
        {K::Dot, {}, 5, 6},
        {K::Identifier, "x5", 6, 8}}},
      {"1..3 1.e5 12abc",
       {{K::Integer, int64_t{1}, 0, 1},
        {K::DotDot, {}, 1, 3},
        {K::Integer, int64_t{3}, 3, 4},
        {K::Integer, int64_t{1}, 5, 6},
        {K::Dot, {}, 6, 7},
        {K::Identifier, "e5", 7, 9},
        {K::Integer, int64_t{12}, 10, 12},
        {K::Identifier, "abc", 12, 15}}},
      {"1e5 .5e-3 2.50 007 9223372036854775807 -5",
       {{K::Float, 1e5, 0, 3},
        {K::Float, 0.5e-3, 4, 9},
        {K::Float, 2.5, 10, 14},
        {K::Integer, int64_t{7}, 15, 18},
        {K::Integer, std::numeric_limits<int64_t>::max(), 19, 38},
        {K::Minus, {}, 39, 40},
        {K::Integer, int64_t{5}, 40, 41}}},
      {"1e400 1E-400 0x1F",
       {{K::Float, std::numeric_limits<double>::infinity(), 0, 5},
        {K::Float, 0.0, 6, 12},
        {K::Integer, int64_t{0}, 13, 14},
        {K::Identifier, "x1F", 14, 17}}},
      {"'a\\tb' \"it's\" 'it\\'s' 'it''s'",
       {{K::String, "a\tb", 0, 6},
        {K::String, "it's", 7, 13},
        {K::String, "it's", 14, 21},
        {K::String, "it", 22, 26},
        {K::String, "s", 26, 29}}},
      {"'\\\\\\`\\n\\r\\\"\\0' \"line\nbreak\" 'caf\xc3\xa9'",
       {{K::String, std::string("\\`\n\r\"\0", 6), 0, 14},
        {K::String, "line\nbreak", 15, 27},
        {K::String, "caf\xc3\xa9", 28, 35}}},
      {"`my var` `a``b` ```` `\\n`",
       {{K::QuotedIdentifier, "my var", 0, 8},
        {K::QuotedIdentifier, "a`b", 9, 15},
        {K::QuotedIdentifier, "`", 16, 20},
        {K::QuotedIdentifier, "\\n", 21, 25}}},
      {"$name $1 $0x",
       {{K::Parameter, "name", 0, 5}, {K::Parameter, "1", 6, 8}, {K::Parameter, "0x", 9, 12}}},
      // Two-byte operators win over their one-byte prefix.
      {"a<-1 x--y <-- --> <>",
       {{K::Identifier, "a", 0, 1},
        {K::ArrowLeft, {}, 1, 3},
        {K::Integer, int64_t{1}, 3, 4},
        {K::Identifier, "x", 5, 6},
        {K::Minus, {}, 6, 7},
        {K::Minus, {}, 7, 8},
        {K::Identifier, "y", 8, 9},
        {K::ArrowLeft, {}, 10, 12},
        {K::Minus, {}, 12, 13},
        {K::Minus, {}, 14, 15},
        {K::ArrowRight, {}, 15, 17},
        {K::Neq, {}, 18, 20}}},
      {"+-*/%^=<>>< <=>==~.,;:::|()[]{}->..",
       {{K::Plus, {}, 0, 1},         {K::Minus, {}, 1, 2},         {K::Star, {}, 2, 3},
        {K::Slash, {}, 3, 4},        {K::Percent, {}, 4, 5},       {K::Caret, {}, 5, 6},
        {K::Eq, {}, 6, 7},           {K::Neq, {}, 7, 9},           {K::Gt, {}, 9, 10},
        {K::Lt, {}, 10, 11},         {K::Le, {}, 12, 14},          {K::Ge, {}, 14, 16},
        {K::RegexMatch, {}, 16, 18}, {K::Dot, {}, 18, 19},         {K::Comma, {}, 19, 20},
        {K::Semicolon, {}, 20, 21},  {K::DoubleColon, {}, 21, 23}, {K::Colon, {}, 23, 24},
        {K::Pipe, {}, 24, 25},       {K::LParen, {}, 25, 26},      {K::RParen, {}, 26, 27},
        {K::LBracket, {}, 27, 28},   {K::RBracket, {}, 28, 29},    {K::LBrace, {}, 29, 30},
        {K::RBrace, {}, 30, 31},     {K::ArrowRight, {}, 31, 33},  {K::DotDot, {}, 33, 35}}},
      {"/* a */ RETURN 1 // done", {{K::Return, {}, 8, 14}, {K::Integer, int64_t{1}, 15, 16}}},
      // /*/ does not close itself; a line comment ends at its LF.
      {"/*/ x */a//b\nc", {{K::Identifier, "a", 8, 9}, {K::Identifier, "c", 13, 14}}},
      {"a/b", {{K::Identifier, "a", 0, 1}, {K::Slash, {}, 1, 2}, {K::Identifier, "b", 2, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<Token> tokens;
    // A throw here ends the whole test, so the rows after the failing one are not tried.
    ASSERT_NO_THROW(tokens = tokenize(c.text)) << c.text;
    std::vector<Token> expected;
    for (const Tok& t : c.tokens)
      expected.push_back(Token{t.kind, t.payload, Span{t.start, t.end}});
    std::vector<std::string> got_text, want_text;
    for (const Token& t : tokens) got_text.push_back(describe(t));
    for (const Token& t : expected) want_text.push_back(describe(t));
    // The readable form is compared first, so a failure prints kinds, values and spans as text;
    // the comparison after it catches what that form rounds away.
    EXPECT_EQ(got_text, want_text) << c.text;
    EXPECT_EQ(tokens, expected) << c.text;
  }
}

// Tries each keyword in upper case, in lower case and with only the first letter in upper case,
// and then checks near misses that must remain identifiers.
TEST(Lexer, RecognisesEveryKeywordIgnoringAsciiCaseOnly) {
  const std::pair<const char*, TokenKind> keywords[] = {
      {"MATCH", K::Match},     {"OPTIONAL", K::Optional},
      {"WHERE", K::Where},     {"RETURN", K::Return},
      {"WITH", K::With},       {"ORDER", K::Order},
      {"BY", K::By},           {"ASC", K::Asc},
      {"ASCENDING", K::Asc},   {"DESC", K::Desc},
      {"DESCENDING", K::Desc}, {"SKIP", K::Skip},
      {"LIMIT", K::Limit},     {"DISTINCT", K::Distinct},
      {"AS", K::As},           {"UNWIND", K::Unwind},
      {"CREATE", K::Create},   {"MERGE", K::Merge},
      {"ON", K::On},           {"SET", K::Set},
      {"DELETE", K::Delete},   {"DETACH", K::Detach},
      {"REMOVE", K::Remove},   {"UNION", K::Union},
      {"ALL", K::All},         {"AND", K::And},
      {"OR", K::Or},           {"XOR", K::Xor},
      {"NOT", K::Not},         {"IN", K::In},
      {"IS", K::Is},           {"STARTS", K::Starts},
      {"ENDS", K::Ends},       {"CONTAINS", K::Contains},
      {"CASE", K::Case},       {"WHEN", K::When},
      {"THEN", K::Then},       {"ELSE", K::Else},
      {"END", K::End},         {"TRUE", K::True},
      {"FALSE", K::False},     {"NULL", K::Null},
  };
  for (const auto& [word, kind] : keywords) {
    std::string lower = word;
    // Plain arithmetic is enough because every word in the table consists of the letters A to Z; a
    // digit or an underscore would come out as a different character.
    for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
    std::string mixed = lower;
    // For MATCH this gives Match.
    mixed[0] = word[0];
    for (const std::string& text : {std::string(word), lower, mixed}) {
      const std::vector<Token> tokens = tokenize(text);
      // Must be an ASSERT, as the lines below index the first token.
      ASSERT_EQ(tokens.size(), 1u) << text;
      EXPECT_EQ(tokens[0].kind, kind) << text;
      // A keyword must carry no payload, not even its spelling.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(tokens[0].payload)) << text;
    }
    // A longer word, a backquoted keyword and a keyword with a non-ASCII letter are not keywords.
    EXPECT_EQ(tokenize(std::string(word) + "_").at(0).kind, K::Identifier) << word;
    // Backquotes switch keyword lookup off, which is how a query can use a reserved word as a
    // name.
    EXPECT_EQ(tokenize("`" + std::string(word) + "`").at(0).kind, K::QuotedIdentifier) << word;
  }
  // Dotless capital I (U+0130) is not ASCII: "\xc4\xb0N" is no IN.
  EXPECT_THROW(tokenize("\xc4\xb0N"), ParseError);
}

// Checks all parts of the diagnostic for each row, so a change of wording in the lexer has to be
// made here as well.
TEST(Lexer, ReportsEachLexicalErrorWithMessageKindAndSpan) {
  using E = ParseErrorKind;
  struct Case {
    std::string text;
    std::string message;
    ParseErrorKind kind;
    uint64_t start;
    uint64_t end;
  };
  // The spans show two rules. An error about one character covers a single byte even when the
  // message quotes a character of several bytes, and an unclosed literal or comment runs from its
  // opening to the end of the text. In the last row the quote is at 9, x at 10 and the backslash
  // at 11, so the unknown escape spans 11 to 13 although a parenthesis was left open before it.
  const Case cases[] = {
      {"'a\\qb'", "unknown escape `\\q`", E::InvalidEscape, 2, 4},
      {"'\\u0041'", "unknown escape `\\u`", E::InvalidEscape, 1, 3},
      {"'\\b'", "unknown escape `\\b`", E::InvalidEscape, 1, 3},
      {"'\\f'", "unknown escape `\\f`", E::InvalidEscape, 1, 3},
      // The character after the backslash is quoted whole; the span stays two bytes.
      {"'\\\xc3\xa9'", "unknown escape `\\\xc3\xa9`", E::InvalidEscape, 1, 3},
      {"RETURN 1 /* open", "unterminated block comment", E::UnexpectedEof, 9, 16},
      {"/*/", "unterminated block comment", E::UnexpectedEof, 0, 3},
      {"RETURN 1 ! 2", "unexpected character `!`", E::UnexpectedToken, 9, 10},
      {"a != b", "unexpected character `!`", E::UnexpectedToken, 2, 3},
      {"RETURN \xc3\xa9", "unexpected character `\xc3\xa9`", E::UnexpectedToken, 7, 8},
      {"caf\xc3\xa9", "unexpected character `\xc3\xa9`", E::UnexpectedToken, 3, 4},
      {"#", "unexpected character `#`", E::UnexpectedToken, 0, 1},
      {"\x0b", "unexpected character `\x0b`", E::UnexpectedToken, 0, 1},
      {"a \xc2\xa0", "unexpected character `\xc2\xa0`", E::UnexpectedToken, 2, 3},
      // Bytes that are not UTF-8 are shown as U+FFFD, so the message stays text.
      {"x \xff", "unexpected character `\xef\xbf\xbd`", E::UnexpectedToken, 2, 3},
      {"'abc", "string literal is not closed", E::UnterminatedString, 0, 4},
      {"RETURN '", "string literal is not closed", E::UnterminatedString, 7, 8},
      {"'a\\", "string literal is not closed", E::UnterminatedString, 0, 3},
      {"\"a'", "string literal is not closed", E::UnterminatedString, 0, 3},
      {"'a\xff'", "invalid UTF-8 inside string literal", E::UnexpectedToken, 2, 3},
      {"'\xc0\xaf'", "invalid UTF-8 inside string literal", E::UnexpectedToken, 1, 2},
      {"'\xed\xa0\x80'", "invalid UTF-8 inside string literal", E::UnexpectedToken, 1, 2},
      {"'\\\xff'", "invalid UTF-8 inside string literal", E::UnexpectedToken, 2, 3},
      {"`abc", "backtick-quoted identifier is not closed", E::UnterminatedString, 0, 4},
      {"x ```", "backtick-quoted identifier is not closed", E::UnterminatedString, 2, 5},
      {"`\xe2\x82`", "invalid UTF-8 inside identifier", E::UnexpectedToken, 1, 2},
      {"a ``", "empty backtick identifier", E::UnexpectedToken, 2, 4},
      {"`` b", "empty backtick identifier", E::UnexpectedToken, 0, 2},
      {"RETURN $", "empty parameter name after `$`", E::UnexpectedToken, 7, 8},
      {"$ x", "empty parameter name after `$`", E::UnexpectedToken, 0, 1},
      {"1e", "exponent has no digits", E::InvalidNumber, 0, 2},
      {"2E+", "exponent has no digits", E::InvalidNumber, 0, 3},
      {"x .5e-y", "exponent has no digits", E::InvalidNumber, 2, 6},
      {"1else", "exponent has no digits", E::InvalidNumber, 0, 2},
      {"RETURN 9223372036854775808", "`9223372036854775808` overflows i64 or is not an integer",
       E::InvalidNumber, 7, 26},
      {"000000000000000000000099999999999999999999",
       "`000000000000000000000099999999999999999999` overflows i64 or is not an integer",
       E::InvalidNumber, 0, 42},
      // The first error wins, even where the text would also fail to parse earlier.
      {"RETURN ( 'x\\q'", "unknown escape `\\q`", E::InvalidEscape, 11, 13},
  };
  for (const Case& c : cases) {
    try {
      tokenize(c.text);
      // Reached only when tokenize did not throw. It records the failure without leaving the loop,
      // so the remaining rows still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ParseError& e) {
      const ParseDiagnostic& d = e.diagnostic();
      EXPECT_EQ(d.message, c.message) << c.text;
      EXPECT_EQ(d.kind, c.kind) << c.text;
      // The extra parentheses keep the comma inside the braces from splitting the macro's argument
      // in two.
      EXPECT_EQ(d.span, (Span{c.start, c.end})) << c.text << " " << d.span.to_text();
      // Lexical errors carry no hint, because fail always passes nullopt for it.
      EXPECT_FALSE(d.hint.has_value()) << c.text;
    }
  }
}

// Pins the two text forms of an error. In the input the quote is at 0 and a at 1, so the unknown
// escape covers bytes 2 and 3 and is shown as [2..4).
TEST(Lexer, ErrorTextNamesKindMessageAndSpan) {
  try {
    tokenize("'a\\qb'");
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "Cypher parse error [InvalidEscape]: unknown escape `\\q` at [2..4)");
    // The debug form puts the message in quotes and escapes it, so the single backslash of the
    // message appears doubled here, unlike in what().
    EXPECT_EQ(e.debug(), "InvalidEscape(\"unknown escape `\\\\q`\", [2..4))");
  }
}

// Calls scan_number in the middle of a text, as Scanner does, and checks both the token and the
// position it leaves behind.
TEST(Lexer, ScanNumberStopsAfterTheNumber) {
  // The number is 3.25e2, which takes bytes 2 to 7. The .1 after it is left alone because a number
  // ends with its exponent.
  Lexer lexer{"x 3.25e2.1", 2};
  const Token t = scan_number(lexer);
  EXPECT_EQ(t.kind, K::Float);
  EXPECT_EQ(t.float_value(), 325.0);
  EXPECT_EQ(t.span, (Span{2, 8}));
  EXPECT_EQ(lexer.pos, 8u);
  // Denormals round correctly rather than flush or fail.
  Lexer tiny{"4.9e-324", 0};
  // If the conversion were treated as out of range, the negative exponent would make the result
  // 0.0, so this also tells a denormal from an underflow.
  EXPECT_EQ(scan_number(tiny).float_value(), std::numeric_limits<double>::denorm_min());
}

// Probes character starts as well as offsets inside characters and malformed sequences, where
// there must be no result instead of a replacement character.
TEST(Lexer, CharAtDecodesStrictUtf8) {
  // The offsets are a at 0, a two-byte character at 1, a three-byte one at 3 and a four-byte one
  // at 6, then the malformed sequences at 10, 12 and 15. The text has 17 bytes, so the last
  // sequence lacks its third byte.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc0\xaf\xed\xa0\x80\xe2\x82";
  EXPECT_EQ(char_at(text, 0), U'a');
  EXPECT_EQ(char_at(text, 1), U'\u00e9');
  EXPECT_EQ(char_at(text, 2), std::nullopt);  // continuation byte
  EXPECT_EQ(char_at(text, 3), U'\u20ac');
  EXPECT_EQ(char_at(text, 6), U'\U0001F600');
  EXPECT_EQ(char_at(text, 10), std::nullopt);  // overlong
  EXPECT_EQ(char_at(text, 12), std::nullopt);  // surrogate
  EXPECT_EQ(char_at(text, 15), std::nullopt);  // runs past the end
  // The position just past the text is a valid question with no answer, not an error.
  EXPECT_EQ(char_at(text, text.size()), std::nullopt);
}

// Guards the numbering of TokenKind and the table of names together: a kind added, removed or
// moved in the enum shifts the values below, and a name out of step shows up in the sampled pairs.
TEST(Token, DisplayNamesFollowTheKindOrder) {
  // One more than the value of DotDot checked below, 73, since the kinds are numbered from 0.
  EXPECT_EQ(kTokenKindCount, 74u);
  const std::pair<TokenKind, const char*> names[] = {
      {K::Integer, "integer literal"},
      {K::Float, "float literal"},
      {K::String, "string literal"},
      {K::True, "TRUE"},
      {K::Identifier, "identifier"},
      {K::QuotedIdentifier, "identifier"},
      {K::Parameter, "parameter"},
      {K::Match, "MATCH"},
      {K::End, "END"},
      {K::Plus, "+"},
      {K::RegexMatch, "=~"},
      {K::Dot, "."},
      {K::Pipe, "|"},
      {K::ArrowLeft, "<-"},
      {K::DotDot, ".."},
  };
  // The plain and the quoted identifier share one name, so a message built from it does not tell
  // them apart.
  for (const auto& [kind, name] : names) EXPECT_EQ(Token::display_name(kind), name);
  EXPECT_EQ(static_cast<int>(K::Match), 9);
  // Match to End covers 37 values, and Plus follows directly at 46, so a kind added between Match
  // and End moves every operator as well.
  EXPECT_EQ(static_cast<int>(K::End), 45);
  EXPECT_EQ(static_cast<int>(K::Plus), 46);
  EXPECT_EQ(static_cast<int>(K::DotDot), 73);
  // Null carries a literal value but still counts as a keyword, whereas names, parameters and
  // operators do not.
  EXPECT_TRUE(is_keyword(K::Null));
  EXPECT_TRUE(is_keyword(K::Contains));
  EXPECT_FALSE(is_keyword(K::Identifier));
  EXPECT_FALSE(is_keyword(K::Parameter));
  EXPECT_FALSE(is_keyword(K::Plus));
}

}  // namespace
}  // namespace zelkra::query::parser
