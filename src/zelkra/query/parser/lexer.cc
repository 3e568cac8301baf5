/*
 * Turns the text of a statement into tokens in one forward pass. Scanner::run alternates between
 * skipping trivia and reading one token, whose kind of reader is picked by its first byte. The
 * position in the Lexer member is the state these steps share: each reader must leave it just past
 * its token, because make ends the span there. Numbers go to scan_number, which also works on a
 * caller's own Lexer. Malformed input throws through fail, so the tokens read up to then are lost
 * and the caller gets either the full list or an error.
 */
#include "zelkra/query/parser/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::query::parser {
namespace {

constexpr bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
constexpr bool is_letter(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}
// Bytes from 0x80 up are not word bytes, so a name stops before a non-ASCII letter: caf followed
// by U+00E9 gives the word caf and then an unexpected character error.
constexpr bool is_word_byte(unsigned char b) { return is_letter(b) || is_digit(b) || b == '_'; }

// TAB, LF, FF, CR and SPACE as one bit set over the bytes below 48.
constexpr uint64_t kWhitespaceBits = (uint64_t{1} << 9) | (uint64_t{1} << 10) |
                                     (uint64_t{1} << 12) | (uint64_t{1} << 13) |
                                     (uint64_t{1} << 32);
// The range test must come first, since shifting a 64-bit value by 64 or more is undefined; for
// SPACE, bit 32 is moved down to bit 0 and tested.
constexpr bool is_whitespace(unsigned char b) { return b < 48 && ((kWhitespaceBits >> b) & 1); }

// The word is stored in upper case, because keyword_kind folds its input to upper case before it
// compares.
struct Keyword {
  std::string_view word;
  TokenKind kind;
};

// Candidates by word length; ASCENDING and DESCENDING are long synonyms of ASC and DESC.
constexpr std::array<Keyword, 6> kKeywords2 = {{{"BY", TokenKind::By},
                                                {"AS", TokenKind::As},
                                                {"ON", TokenKind::On},
                                                {"OR", TokenKind::Or},
                                                {"IN", TokenKind::In},
                                                {"IS", TokenKind::Is}}};
constexpr std::array<Keyword, 7> kKeywords3 = {{{"ASC", TokenKind::Asc},
                                                {"SET", TokenKind::Set},
                                                {"ALL", TokenKind::All},
                                                {"AND", TokenKind::And},
                                                {"XOR", TokenKind::Xor},
                                                {"NOT", TokenKind::Not},
                                                {"END", TokenKind::End}}};
constexpr std::array<Keyword, 10> kKeywords4 = {{{"WITH", TokenKind::With},
                                                 {"DESC", TokenKind::Desc},
                                                 {"SKIP", TokenKind::Skip},
                                                 {"ENDS", TokenKind::Ends},
                                                 {"CASE", TokenKind::Case},
                                                 {"WHEN", TokenKind::When},
                                                 {"THEN", TokenKind::Then},
                                                 {"ELSE", TokenKind::Else},
                                                 {"TRUE", TokenKind::True},
                                                 {"NULL", TokenKind::Null}}};
constexpr std::array<Keyword, 7> kKeywords5 = {{{"MATCH", TokenKind::Match},
                                                {"WHERE", TokenKind::Where},
                                                {"ORDER", TokenKind::Order},
                                                {"LIMIT", TokenKind::Limit},
                                                {"MERGE", TokenKind::Merge},
                                                {"UNION", TokenKind::Union},
                                                {"FALSE", TokenKind::False}}};
constexpr std::array<Keyword, 7> kKeywords6 = {{{"RETURN", TokenKind::Return},
                                                {"UNWIND", TokenKind::Unwind},
                                                {"CREATE", TokenKind::Create},
                                                {"DELETE", TokenKind::Delete},
                                                {"DETACH", TokenKind::Detach},
                                                {"REMOVE", TokenKind::Remove},
                                                {"STARTS", TokenKind::Starts}}};
constexpr std::array<Keyword, 3> kKeywords8 = {{{"OPTIONAL", TokenKind::Optional},
                                                {"DISTINCT", TokenKind::Distinct},
                                                {"CONTAINS", TokenKind::Contains}}};
constexpr std::array<Keyword, 1> kKeywords9 = {{{"ASCENDING", TokenKind::Asc}}};
constexpr std::array<Keyword, 1> kKeywords10 = {{{"DESCENDING", TokenKind::Desc}}};

// Compares exactly and in table order, so the caller must have folded the word already. A linear
// scan is enough, as the largest table has ten entries.
template <size_t N>
std::optional<TokenKind> find_keyword(const std::array<Keyword, N>& table, std::string_view upper) {
  for (const Keyword& k : table) {
    if (k.word == upper) return k.kind;
  }
  return std::nullopt;
}

// Looks a word up without regard to ASCII case, in the table for its length. For example, Match
// has 5 bytes, becomes MATCH and is found in kKeywords5, while EXPLAIN has 7 and is turned away at
// once. A new keyword of 7 bytes or of more than 10 needs changes to this length test, the buffer
// and the switch as well as a table.
std::optional<TokenKind> keyword_kind(std::string_view word) {
  // This test also keeps the copy below within its ten bytes, whatever the length of the word in
  // the query.
  if (word.size() < 2 || word.size() > 10 || word.size() == 7) return std::nullopt;
  char upper[10];
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    // Digits and underscores pass through unchanged, so a word such as match_ matches no entry.
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view u(upper, word.size());
  switch (word.size()) {
    case 2:
      return find_keyword(kKeywords2, u);
    case 3:
      return find_keyword(kKeywords3, u);
    case 4:
      return find_keyword(kKeywords4, u);
    case 5:
      return find_keyword(kKeywords5, u);
    case 6:
      return find_keyword(kKeywords6, u);
    case 8:
      return find_keyword(kKeywords8, u);
    case 9:
      return find_keyword(kKeywords9, u);
    // Only length 10 gets here, because the test at the top has excluded every other length
    // without a case.
    default:
      return find_keyword(kKeywords10, u);
  }
}

// The one place where this code throws. Being noreturn, it lets callers go on as if their check
// had passed, and lets functions with a result end in a call to it.
[[noreturn]] void fail(ParseErrorKind kind, std::string message, size_t start, size_t end) {
  throw ParseError(ParseDiagnostic{std::move(message), std::nullopt, Span{start, end}, kind});
}

// The character at pos for a message: itself when it is UTF-8, else U+FFFD.
std::string quoted_character(std::string_view text, size_t pos) {
  std::string out;
  const std::optional<char32_t> c = char_at(text, pos);
  core::utf8_append(out, c ? *c : U'\uFFFD');
  return out;
}

// Gives the number of bytes the character took in the source. That holds because char_at rejects
// overlong forms, so each character has just one encoding: U+00E9 takes 2 bytes and U+20AC takes
// 3.
size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Holds only a view of the text, so the caller's text must outlive the scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : lx_{text, 0} {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    // Only an estimate of one token per six bytes; the vector grows when the text is denser, as in
    // MATCH(n)RETURN n, which has 16 bytes, reserves 2 and yields 6 tokens.
    tokens.reserve(text().size() / 6);
    while (true) {
      skip_trivia();
      // The end is tested after the trivia, so that a trailing comment does not lead next_token
      // past the text. It is tested by position because a NUL byte inside the text also reads as
      // 0.
      if (lx_.pos >= text().size()) return tokens;
      tokens.push_back(next_token());
    }
  }

 private:
  std::string_view text() const { return lx_.text; }
  // The byte at pos + ahead, or 0 past the end (0 is never part of a multi-byte operator).
  unsigned char byte(size_t ahead = 0) const {
    const size_t i = lx_.pos + ahead;
    return i < text().size() ? static_cast<unsigned char>(text()[i]) : 0;
  }

  // Loops until a byte is neither whitespace nor the start of a comment, so any mix of the two is
  // consumed in one call.
  void skip_trivia() {
    const size_t len = text().size();
    while (lx_.pos < len) {
      const unsigned char b = byte();
      if (is_whitespace(b)) {
        ++lx_.pos;
      } else if (b == '/' && byte(1) == '/') {
        const size_t lf = text().find('\n', lx_.pos + 2);
        // A line comment on the last line needs no LF and simply runs to the end of the text.
        lx_.pos = lf == std::string_view::npos ? len : lf + 1;
      } else if (b == '/' && byte(1) == '*') {
        const size_t close = text().find("*/", lx_.pos + 2);
        if (close == std::string_view::npos) {
          fail(ParseErrorKind::UnexpectedEof, "unterminated block comment", lx_.pos, len);
        }
        lx_.pos = close + 2;
      } else {
        // A single slash is left in place and becomes the division token.
        return;
      }
    }
  }

  // Call this only after the position has moved past the token, since the span ends at the current
  // position.
  Token make(TokenKind kind, size_t start, Token::Payload payload = {}) const {
    return Token{kind, std::move(payload), Span{start, lx_.pos}};
  }

  Token punct(TokenKind kind, size_t width) {
    const size_t start = lx_.pos;
    lx_.pos += width;
    return make(kind, start);
  }

  // Expects that trivia has been skipped and that at least one byte is left. The second byte reads
  // as 0 at the end of the text, so an operator in last place falls back to its one-byte form.
  Token next_token() {
    const unsigned char b = byte();
    const unsigned char n = byte(1);
    switch (b) {
      case '"':
      case '\'':
        return string_literal();
      case '`':
        return quoted_identifier();
      case '$':
        return parameter();
      case '.':
        // In ...5 the first two dots become DotDot and the rest becomes the number 0.5.
        if (n == '.') return punct(TokenKind::DotDot, 2);
        if (is_digit(n)) return scan_number(lx_);
        return punct(TokenKind::Dot, 1);
      case '-':
        return n == '>' ? punct(TokenKind::ArrowRight, 2) : punct(TokenKind::Minus, 1);
      case '<':
        // The longest operator wins without regard to context: a<-1 yields ArrowLeft and 1, while
        // a < -1 yields Lt, Minus and 1.
        if (n == '-') return punct(TokenKind::ArrowLeft, 2);
        if (n == '=') return punct(TokenKind::Le, 2);
        if (n == '>') return punct(TokenKind::Neq, 2);
        return punct(TokenKind::Lt, 1);
      case '>':
        return n == '=' ? punct(TokenKind::Ge, 2) : punct(TokenKind::Gt, 1);
      case '=':
        return n == '~' ? punct(TokenKind::RegexMatch, 2) : punct(TokenKind::Eq, 1);
      case ':':
        return n == ':' ? punct(TokenKind::DoubleColon, 2) : punct(TokenKind::Colon, 1);
      case '+':
        return punct(TokenKind::Plus, 1);
      case '*':
        return punct(TokenKind::Star, 1);
      case '/':
        return punct(TokenKind::Slash, 1);
      case '%':
        return punct(TokenKind::Percent, 1);
      case '^':
        return punct(TokenKind::Caret, 1);
      case ',':
        return punct(TokenKind::Comma, 1);
      case ';':
        return punct(TokenKind::Semicolon, 1);
      case '|':
        return punct(TokenKind::Pipe, 1);
      case '(':
        return punct(TokenKind::LParen, 1);
      case ')':
        return punct(TokenKind::RParen, 1);
      case '[':
        return punct(TokenKind::LBracket, 1);
      case ']':
        return punct(TokenKind::RBracket, 1);
      case '{':
        return punct(TokenKind::LBrace, 1);
      case '}':
        return punct(TokenKind::RBrace, 1);
      default:
        break;
    }
    // A number needs no separator after it, so 12abc becomes the integer 12 followed by the
    // identifier abc.
    if (is_digit(b)) return scan_number(lx_);
    if (is_letter(b) || b == '_') return word();
    fail(ParseErrorKind::UnexpectedToken,
         "unexpected character `" + quoted_character(text(), lx_.pos) + "`", lx_.pos, lx_.pos + 1);
  }

  // Returns its argument unchanged when no word byte stands there, which is how parameter detects
  // an empty name.
  size_t word_run_end(size_t from) const {
    size_t i = from;
    while (i < text().size() && is_word_byte(static_cast<unsigned char>(text()[i]))) ++i;
    return i;
  }

  Token word() {
    const size_t start = lx_.pos;
    lx_.pos = word_run_end(start);
    const std::string_view w = text().substr(start, lx_.pos - start);
    // A keyword token carries no payload, so the spelling used in the query can be recovered only
    // through its span.
    if (const std::optional<TokenKind> kind = keyword_kind(w)) return make(*kind, start);
    return make(TokenKind::Identifier, start, std::string(w));
  }

  // Reads a name that may start with a digit and is not looked up as a keyword, so $1 and $match
  // are both parameters. The payload leaves out the dollar sign, while the span includes it.
  Token parameter() {
    const size_t start = lx_.pos;
    const size_t end = word_run_end(start + 1);
    if (end == start + 1) {
      fail(ParseErrorKind::UnexpectedToken, "empty parameter name after `$`", start, start + 1);
    }
    lx_.pos = end;
    return make(TokenKind::Parameter, start,
                std::string(text().substr(start + 1, end - start - 1)));
  }

  // Appends the character at pos to `out` and steps over it, or fails on a malformed byte.
  void take_character(std::string& out, const char* invalid_message) {
    // On failure the position has not moved, so the error points at the malformed byte itself and
    // not at the start of the literal.
    const std::optional<char32_t> c = char_at(text(), lx_.pos);
    if (!c) fail(ParseErrorKind::UnexpectedToken, invalid_message, lx_.pos, lx_.pos + 1);
    const size_t n = utf8_length(*c);
    out.append(text().substr(lx_.pos, n));
    lx_.pos += n;
  }

  // Accepts either quote character and treats the other one as ordinary text. A doubled quote is
  // no escape: 'it''s' gives two string tokens, it and s. Line breaks may appear unescaped in the
  // value.
  Token string_literal() {
    static constexpr const char* kInvalid = "invalid UTF-8 inside string literal";
    const size_t start = lx_.pos;
    const char quote = text()[start];
    const size_t len = text().size();
    std::string value;
    lx_.pos = start + 1;
    while (true) {
      if (lx_.pos >= len) {
        fail(ParseErrorKind::UnterminatedString, "string literal is not closed", start, len);
      }
      const char b = text()[lx_.pos];
      if (b == quote) {
        ++lx_.pos;
        return make(TokenKind::String, start, std::move(value));
      }
      // Comparing single bytes with the quote and the backslash is enough, since bytes of a
      // multi-byte UTF-8 character are all 0x80 or above.
      if (b != '\\') {
        take_character(value, kInvalid);
        continue;
      }
      // A backslash as the last byte has nothing to escape, and this check keeps the switch from
      // reading past the text.
      if (lx_.pos + 1 >= len) {
        fail(ParseErrorKind::UnterminatedString, "string literal is not closed", start, len);
      }
      switch (text()[lx_.pos + 1]) {
        case '\\':
          value += '\\';
          break;
        case '`':
          value += '`';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case '"':
          value += '"';
          break;
        case '\'':
          value += '\'';
          break;
        case '0':
          value += '\0';
          break;
        default: {
          const size_t at = lx_.pos + 1;
          // A malformed byte after the backslash is reported as bad UTF-8 rather than as an
          // unknown escape, so this test must come before the other failure.
          if (!char_at(text(), at)) fail(ParseErrorKind::UnexpectedToken, kInvalid, at, at + 1);
          fail(ParseErrorKind::InvalidEscape,
               "unknown escape `\\" + quoted_character(text(), at) + "`", lx_.pos, lx_.pos + 2);
        }
      }
      // Each accepted escape is a backslash and one byte; the default branch always throws and
      // never reaches this step.
      lx_.pos += 2;
    }
  }

  // A doubled backtick is the only escape, and a backslash stands for itself. For four backticks
  // in a row, the first opens, the next two add one backtick to the name and the last closes.
  Token quoted_identifier() {
    const size_t start = lx_.pos;
    const size_t len = text().size();
    std::string name;
    lx_.pos = start + 1;
    while (true) {
      if (lx_.pos >= len) {
        fail(ParseErrorKind::UnterminatedString, "backtick-quoted identifier is not closed", start,
             len);
      }
      if (text()[lx_.pos] == '`') {
        // The pair must be tested before the closing backtick. Three backticks thus open a name
        // that holds one backtick and is never closed.
        if (byte(1) == '`') {
          name += '`';
          lx_.pos += 2;
          continue;
        }
        // The position moves before the check for an empty name, so that the error span covers
        // both backticks.
        ++lx_.pos;
        if (name.empty()) {
          fail(ParseErrorKind::UnexpectedToken, "empty backtick identifier", start, lx_.pos);
        }
        return make(TokenKind::QuotedIdentifier, start, std::move(name));
      }
      take_character(name, "invalid UTF-8 inside identifier");
    }
  }

  Lexer lx_;
};

bool is_digit_at(std::string_view text, size_t i) {
  return i < text.size() && is_digit(static_cast<unsigned char>(text[i]));
}

size_t digit_run_end(std::string_view text, size_t i) {
  while (is_digit_at(text, i)) ++i;
  return i;
}

// Whether a decimal text that from_chars found out of range is too large (rather than too small):
// the decimal exponent of its first significant digit is not negative.
bool magnitude_at_least_one(std::string_view number) {
  // Works out the decimal exponent of the first nonzero digit: for 250 it is 2, for 0.05 it is -2,
  // and the written exponent is added to it. So 1e400 gives 400 and counts as large, while 1E-400
  // gives -400 and does not.
  const size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    size_t i = e + 1;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < number.size(); ++i) {
      // The cap keeps an exponent with very many digits from overflowing int64_t, since ten times
      // 2^40 still fits easily.
      exponent = std::min<int64_t>(exponent * 10 + (number[i] - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  // Without a point, find returns npos and min turns it into the mantissa's length, as if the
  // point stood after the last digit.
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  // A mantissa of zeros has no leading digit and is never large, whatever its exponent.
  if (first == std::string_view::npos) return false;
  const int64_t lead = first < point ? static_cast<int64_t>(point - first - 1)
                                     : -static_cast<int64_t>(first - point);
  return lead + exponent >= 0;
}

}  // namespace

// Relies on utf8_decode returning 0 for a malformed sequence; a decoded NUL character is therefore
// distinct from no character.
std::optional<char32_t> char_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  char32_t c = 0;
  if (core::utf8_decode(text, pos, c) == 0) return std::nullopt;
  return c;
}

// Finds the extent of the number first and converts it afterwards. The first byte is read without
// a bounds check, so the caller must make sure that a number starts there.
Token scan_number(Lexer& lexer) {
  const std::string_view text = lexer.text;
  const size_t start = lexer.pos;
  size_t pos = start;
  bool is_float = false;
  if (text[pos] == '.') {
    ++pos;
    is_float = true;
  }
  pos = digit_run_end(text, pos);
  // A point belongs to the number only when a digit follows, so 1..3 stays a range and 1.e5 stops
  // after the 1. A number that began with a point takes no second one: .5.5 is read as two floats.
  if (!is_float && pos < text.size() && text[pos] == '.' && is_digit_at(text, pos + 1)) {
    pos = digit_run_end(text, pos + 1);
    is_float = true;
  }
  // An e right after the digits always commits to an exponent, with no way back, so 1else is an
  // error and not 1 followed by ELSE.
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const size_t digits = digit_run_end(text, pos);
    if (digits == pos) fail(ParseErrorKind::InvalidNumber, "exponent has no digits", start, pos);
    pos = digits;
    is_float = true;
  }
  // From here on the position has moved even if the conversion fails, whereas a missing exponent
  // leaves it at the start of the number.
  lexer.pos = pos;
  const std::string_view number = text.substr(start, pos - start);
  const char* first = number.data();
  const char* last = first + number.size();
  if (is_float) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // On this error from_chars reports only that the value does not fit and not in which
    // direction, so the text decides between infinity and zero. Neither case is an error for the
    // query.
    if (ec == std::errc::result_out_of_range && ptr == last) {
      value = magnitude_at_least_one(number) ? HUGE_VAL : 0.0;
    } else if (ec != std::errc() || ptr != last) {
      fail(ParseErrorKind::InvalidNumber, "`" + std::string(number) + "` is not a valid float",
           start, pos);
    }
    return Token{TokenKind::Float, value, Span{start, pos}};
  }
  // Leading zeros are plain decimal, so 007 is 7. A minus sign is a token of its own, so
  // 9223372036854775808 fails even when a minus stands before it.
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) {
    fail(ParseErrorKind::InvalidNumber,
         "`" + std::string(number) + "` overflows i64 or is not an integer", start, pos);
  }
  return Token{TokenKind::Integer, value, Span{start, pos}};
}

// The tokens hold their own copies of names and string values, but their spans are offsets that
// mean something only together with the same text.
std::vector<Token> tokenize(std::string_view text) { return Scanner(text).run(); }

}  // namespace zelkra::query::parser
