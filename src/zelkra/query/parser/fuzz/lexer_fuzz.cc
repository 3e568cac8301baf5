// Fuzz driver for the Cypher lexer: a deterministic, seeded mutation loop over a corpus of query
// texts. Every input must either lex or fail with one lexical diagnostic, and then:
//   - tokens are non-empty, lie within the text and are ordered without overlap;
//   - only trivia lies between tokens (the gap lexes to no token);
//   - each token's own source text lexes alone to the same token (kind and payload);
//   - payloads match kinds, identifier payloads are the source text;
//   - a diagnostic's span lies within the text, its message is UTF-8 and it has no hint.
// A violation prints the input (hex) and exits with status 1.
//
// Usage: zelkra_lexer_fuzz [--iterations N] [--seed S]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelkra/core/text/utf8_text.h"
#include "zelkra/query/parser/fuzz/fuzz_driver.h"
#include "zelkra/query/parser/lexer.h"

namespace zelkra::query::parser {
namespace {

// These texts serve three times: run() lexes each one unchanged, picks one as the start of every
// mutated input, and mutate() splices pieces of them into others. Entries are picked by index
// modulo the array size, so adding or reordering them changes the inputs that a given seed
// produces. They are read as C strings and end at the first NUL byte.
const char* const kCorpus[] = {
    "MATCH (n:Person {name: 'Ann'})-[r:KNOWS*1..3]->(m) WHERE m.age >= 18 RETURN n, count(*)",
    "optional Match (a)<-[:T]-(b) with a, b order by a.x descending skip 1 limit 2 return *",
    "UNWIND [1, 2.5, .5e-3, 1e5, 007, 9223372036854775807] AS x RETURN x ^ 2 % 3",
    "CREATE (:`My Label` {`weird``name`: \"it's\", b: 'say \\\"hi\\\"\\n\\t\\0\\\\'})",
    "MERGE (n {id: $1}) ON CREATE SET n += $props ON MATCH SET n.seen = true, n:A:B",
    "RETURN [x IN range(0, 10) WHERE x % 2 = 0 | x * x], any(y IN l WHERE y > 1), null",
    "/* block */ RETURN 1 // trailing\n, reduce(s = 0, x IN l | s + x) /**/ /*/ x */",
    "CALL db.index.vector.queryNodes('i', 3, $v) YIELD node AS n, score RETURN n",
    "MATCH p = shortestPath((a)-[*]-(b)) RETURN nodes(p), a.x =~ 'a.*', a.y <> b.y",
    "FOREACH (x IN [1,2] | CREATE ({v: x})) DETACH DELETE n REMOVE n.age, n:Temp",
    "RETURN CASE x WHEN 1 THEN 'one' ELSE 'other' END, l[1..], l[..2], m['k'], n.5, a::b",
    "RETURN 'caf\xc3\xa9', `\xe2\x82\xac`, \"\xf0\x9f\x98\x80\" STARTS WITH 'x' ENDS WITH 'y' "
    "CONTAINS 'z'",
    "SHOW INDEXES; DROP INDEX idx IF EXISTS; CREATE INDEX FOR (n:L) ON (n.p)",
    "RETURN 1e400, 1e-400, 1.7976931348623157e308, 4.9e-324, 0.0, 1..3, 1.e5, 2E+3",
    "RETURN a XOR b AND NOT c OR d IS NOT NULL, e IN [f], g IS NULL, h<-1, i<--j, k-->l",
    // Texts that fail.
    "RETURN 'a\\qb'",
    "RETURN 1 /* open",
    "RETURN `",
    "RETURN ``",
    "RETURN $ x",
    "RETURN 1e",
    "RETURN 9223372036854775808",
    "RETURN 'unclosed",
    "RETURN a != b",
    "RETURN \xe9\x80",
    "RETURN '\xff'",
    "RETURN `\xc0\xaf`",
    "RETURN 'a\\",
    "RETURN 1else",
};

// Fragments that mutations insert: tokens, their prefixes and the bytes that start errors.
const char* const kFragments[] = {
    "'",
    "\"",
    "`",
    "``",
    "$",
    "\\",
    "/*",
    "*/",
    "//",
    "\n",
    ".",
    "..",
    "e",
    "E+",
    "e-",
    "0",
    "9",
    "<",
    "-",
    ">",
    "=",
    "~",
    ":",
    "::",
    "|",
    "(",
    ")",
    "[",
    "]",
    "{",
    "}",
    "MATCH",
    "ascending",
    "\xc3\xa9",
    "\xe2\x82",
    "\xff",
    "\x80",
    "\xf0\x9f\x98\x80",
    "\0",
    " ",
    "\t",
    "!",
    "#",
    "@",
    "?",
    "9223372036854775807",
    "99999999999999999999",
    "1e309",
    "_x1",
};

using fuzz::Random;

// Applied once, after all mutation rounds. A round adds at most 40 bytes and there are at most
// four, so the cut needs a starting text of more than 864 bytes.
constexpr size_t kMaxInput = 1024;

// Takes every decision from rng, so the same text and generator state give the same result. The
// result can equal the input, for example when an erase falls at the very end.
std::string mutate(std::string text, Random& rng) {
  const size_t rounds = 1 + rng.below(4);
  for (size_t r = 0; r < rounds; ++r) {
    // The position may equal the size, which lets insertions append and keeps an empty text valid.
    // It is drawn anew each round because the length changes.
    const size_t at = rng.below(text.size() + 1);
    switch (rng.below(6)) {
      case 0: {  // insert a fragment
        const char* f = kFragments[rng.below(std::size(kFragments))];
        // strlen gives 0 for the "\0" fragment, so the minimum of 1 is what gets that NUL byte
        // inserted.
        text.insert(at, f, std::max<size_t>(std::strlen(f), 1));
        break;
      }
      case 1:  // insert a random byte
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at),
                    static_cast<char>(rng.below(256)));
        break;
      case 2:  // erase a range
        // erase() stops at the end of the text, so a count that reaches too far is fine, and a
        // position equal to the size removes nothing.
        text.erase(at, rng.below(8) + 1);
        break;
      case 3:  // overwrite a byte
        if (at < text.size()) text[at] = static_cast<char>(rng.below(256));
        break;
      case 4: {  // duplicate a range
        const size_t len = rng.below(16) + 1;
        // substr() makes a separate copy before the text is changed. With "abcd", position 1 and
        // length 2, the result is "abcbcd".
        text.insert(at, text.substr(at, len));
        break;
      }
      default: {  // splice a piece of another corpus text
        const std::string other = kCorpus[rng.below(std::size(kCorpus))];
        const size_t from = rng.below(other.size());
        text.insert(at, other.substr(from, rng.below(40) + 1));
        break;
      }
    }
  }
  if (text.size() > kMaxInput) text.resize(kMaxInput);
  return text;
}

// Ends the process instead of throwing, so calls made inside the try blocks below never reach
// their catch handlers, and code after a failed check can rely on the condition.
[[noreturn]] void violation(std::string_view text, const std::string& what) {
  fuzz::report_violation("lexer fuzz", text, what);
}

// Kinds not listed must carry no payload. A new token kind that has one needs its own case here,
// or its tokens are reported.
bool payload_fits(const Token& t) {
  switch (t.kind) {
    case TokenKind::Integer:
      return std::holds_alternative<int64_t>(t.payload);
    case TokenKind::Float:
      return std::holds_alternative<double>(t.payload);
    case TokenKind::String:
    case TokenKind::Identifier:
    case TokenKind::QuotedIdentifier:
    case TokenKind::Parameter:
      return std::holds_alternative<std::string>(t.payload);
    default:
      return std::holds_alternative<std::monostate>(t.payload);
  }
}

// Spans are not compared, because a token lexed alone starts at offset 0. Comparing bytes also
// tells 0.0 from -0.0, which == treats as equal.
bool same_token(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == TokenKind::Float) {  // bitwise: the lexer never makes NaN, but stay exact
    return std::memcmp(&std::get<double>(a.payload), &std::get<double>(b.payload),
                       sizeof(double)) == 0;
  }
  return a.payload == b.payload;
}

// Walks the tokens once, checking the gap before each and then the tail. For tokens at 0..1 and
// 3..4 the gap is bytes 1 and 2, which must lex to nothing.
void check_tokens(std::string_view text, const std::vector<Token>& tokens) {
  uint64_t prev_end = 0;
  for (const Token& t : tokens) {
    // The range and order checks must come before the substr() calls: the lengths are unsigned
    // differences, and a start below prev_end would wrap around to a huge value.
    if (t.span.start >= t.span.end || t.span.end > text.size()) violation(text, "span out of text");
    if (t.span.start < prev_end) violation(text, "tokens overlap or are out of order");
    if (!payload_fits(t)) violation(text, "payload does not match the kind");
    const std::string_view gap = text.substr(prev_end, t.span.start - prev_end);
    try {
      if (!tokenize(gap).empty()) violation(text, "a token hides between two tokens");
    } catch (const ParseError&) {
      violation(text, "the gap between two tokens does not lex");
    }
    const std::string_view source = text.substr(t.span.start, t.span.end - t.span.start);
    if (t.kind == TokenKind::Identifier && t.text() != source) {
      violation(text, "identifier payload differs from its text");
    }
    try {
      const std::vector<Token> alone = tokenize(source);
      if (alone.size() != 1 || !same_token(alone[0], t)) {
        violation(text, "a token's text does not lex to the same token on its own");
      }
    } catch (const ParseError&) {
      violation(text, "a token's text does not lex on its own");
    }
    prev_end = t.span.end;
  }
  try {
    // The loop looks only at gaps in front of tokens, so what follows the last one is checked
    // here. With no tokens, this is the whole text.
    if (!tokenize(text.substr(prev_end)).empty()) violation(text, "tokens after the last one");
  } catch (const ParseError&) {
    violation(text, "the tail after the last token does not lex");
  }
}

// Unlike a token, an error may have an empty span, including one at the very end of the text. The
// message must stay valid UTF-8 even when the input is not.
void check_error(std::string_view text, const ParseDiagnostic& d) {
  if (d.span.start > d.span.end || d.span.end > text.size()) violation(text, "error span");
  if (d.message.empty() || !core::is_valid_utf8(d.message)) violation(text, "error message");
  if (d.hint) violation(text, "a lexical error has a hint");
  switch (d.kind) {
    case ParseErrorKind::UnexpectedToken:
    case ParseErrorKind::UnterminatedString:
    case ParseErrorKind::InvalidNumber:
    case ParseErrorKind::InvalidEscape:
    case ParseErrorKind::UnexpectedEof:
      break;
    default:
      violation(text, "a kind the lexer never reports");
  }
}

struct Totals {
  uint64_t inputs = 0;
  uint64_t tokens = 0;
  uint64_t errors = 0;
};

// check_tokens() handles the ParseErrors of its own tokenize() calls, so the catch here sees just
// the failure of the full text, which is an accepted outcome.
void run_one(std::string_view text, Totals& totals) {
  ++totals.inputs;
  try {
    const std::vector<Token> tokens = tokenize(text);
    totals.tokens += tokens.size();
    check_tokens(text, tokens);
  } catch (const ParseError& e) {
    ++totals.errors;
    check_error(text, e.diagnostic());
  }
}

int run(uint64_t iterations, uint64_t seed) {
  Random rng{seed};
  Totals totals;
  // The unchanged corpus runs first whatever the iteration count, so --iterations 0 still checks
  // it.
  for (const char* c : kCorpus) run_one(c, totals);
  for (uint64_t i = 0; i < iterations; ++i) {
    std::string text = kCorpus[rng.below(std::size(kCorpus))];
    // The generator runs on from one iteration to the next, so reaching a failing input again
    // takes the same seed and at least as many iterations.
    text = mutate(std::move(text), rng);
    run_one(text, totals);
  }
  std::printf("lexer fuzz: %llu inputs, %llu tokens, %llu lexical errors, seed %llu\n",
              static_cast<unsigned long long>(totals.inputs),
              static_cast<unsigned long long>(totals.tokens),
              static_cast<unsigned long long>(totals.errors),
              static_cast<unsigned long long>(seed));
  return 0;
}

}  // namespace
}  // namespace zelkra::query::parser

// The exit status is 0 after a full run, 1 on a violation and 2 on an unknown flag.
int main(int argc, char** argv) {
  return zelkra::query::parser::fuzz::fuzz_main(argc, argv, 100000, zelkra::query::parser::run);
}
