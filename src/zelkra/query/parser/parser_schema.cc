// The schema commands: CREATE VECTOR INDEX, CREATE FULLTEXT INDEX, CREATE CONSTRAINT and
// CREATE INDEX, each in its native form and in the form whose target reads FOR (n:Label), and the
// IF [NOT] EXISTS words of CREATE and DROP. Words such as VECTOR, INDEX, FOR, OPTIONS or EXISTS
// are no lexer keywords: they arrive as unquoted identifiers and are matched as words.
//
// Vector-index settings that could never build an index are refused here, where the statement
// is still at hand: DIMENSION 0, r or l_build 0, and an alpha that is not a finite number above 0
// (in 32 bits).
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "zelkra/query/parser/parser.h"
#include "zelkra/query/parser/parser_nesting.h"

namespace zelkra::query::parser {
namespace {

// Only the bytes A to Z change, whatever the locale, so the bytes of a non-ASCII letter pass
// through untouched. Metric names, option keys and quantization values go through here before they
// are compared with lower-case literals.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// An unknown name gives nullopt instead of an error, because the two callers report it
// differently: one speaks of a metric, the other of a similarity function, each with the span of
// its own token.
std::optional<VectorMetric> parse_vector_metric(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "cosine") return VectorMetric::Cosine;
  if (lower == "dot") return VectorMetric::Dot;
  if (lower == "euclidean") return VectorMetric::Euclidean;
  return std::nullopt;
}

std::optional<Identifier> Parser::parse_optional_schema_name() {
  // IF and FOR arrive as identifiers too, so without these tests `CREATE INDEX FOR (n:L) ...`
  // would take FOR as the index name. ON needs no such test: it has a token kind of its own and
  // already fails the first check.
  if (!check(TokenKind::Identifier) || check_word("IF") || check_word("FOR")) return std::nullopt;
  return expect_identifier();
}

// Consumes nothing and returns false unless the next word is IF. Once IF is taken there is no way
// back: NOT and EXISTS must follow or the statement fails. NOT is matched by token kind, the other
// two as words.
bool Parser::parse_if_not_exists() {
  if (!check_word("IF")) return false;
  cursor_.advance();
  expect_in(TokenKind::Not, "`IF NOT EXISTS`");
  expect_word("EXISTS");
  return true;
}

// Commits after IF in the same way as parse_if_not_exists, but wants EXISTS at once, so `IF NOT
// EXISTS` fails here at NOT.
bool Parser::parse_if_exists() {
  if (!check_word("IF")) return false;
  cursor_.advance();
  expect_word("EXISTS");
  return true;
}

// Reads `(n:Label)` and returns the label alone. The variable must be written, but its name is
// dropped, so callers get nothing to look it up by.
Identifier Parser::parse_node_label_target() {
  expect(TokenKind::LParen);
  expect_identifier();
  expect(TokenKind::Colon);
  Identifier label = expect_identifier();
  expect(TokenKind::RParen);
  return label;
}

// Reads `n.prop` and returns `prop`; the variable is consumed and dropped. Exactly one dot is
// taken: for `n.a.b` the result is `a`, and `.b` is left for the caller to deal with.
Identifier Parser::parse_property_ref() {
  expect_identifier();
  expect(TokenKind::Dot);
  return expect_identifier();
}

// Accepts a bare `n.a` or a list `(n.a, n.b)`. The result is never empty, because `()` already
// fails inside the first parse_property_ref.
std::vector<Identifier> Parser::parse_constraint_property_list() {
  std::vector<Identifier> properties;
  // Without an opening parenthesis exactly one property is read, so in `n.a, n.b` the comma stays
  // unread and the caller fails on it where it wants IS.
  if (!cursor_.accept(TokenKind::LParen)) {
    properties.push_back(parse_property_ref());
    return properties;
  }
  properties.push_back(parse_property_ref());
  while (cursor_.accept(TokenKind::Comma)) properties.push_back(parse_property_ref());
  expect_in(TokenKind::RParen, "constraint property list");
  return properties;
}

// ---- CREATE VECTOR INDEX ----

Clause Parser::parse_create_vector_index() {
  // Taken before CREATE is consumed, so that the clause's span covers the whole statement;
  // last_end() supplies the other end once the last token has been read.
  const uint64_t start = current_span().start;
  expect(TokenKind::Create);
  expect_word("VECTOR");
  expect_word("INDEX");
  Clause::CreateVectorIndex index;
  // The name is mandatory here and for fulltext indexes, while constraints and plain indexes go
  // through parse_optional_schema_name.
  index.name = expect_identifier();
  index.if_not_exists = parse_if_not_exists();
  // The word after the name and the optional IF NOT EXISTS decides the form: FOR leads to the
  // OPTIONS map, anything else must be ON and leads to METRIC and DIMENSION.
  if (check_word("FOR")) {
    cursor_.advance();
    index.label = parse_node_label_target();
    expect_in(TokenKind::On, "vector-index target");
    // Both `ON (n.p)` and `ON n.p` are accepted; the closing parenthesis is demanded only if one
    // was opened.
    if (cursor_.accept(TokenKind::LParen)) {
      index.property = parse_property_ref();
      expect_in(TokenKind::RParen, "vector-index target");
    } else {
      index.property = parse_property_ref();
    }
    // Remembered before the map is read, so that the error about missing settings points at
    // OPTIONS, or at whatever stands in its place, and not behind the map.
    const Span options_at = current_span();
    // Optionals, so that the map can fill them in either order and at any depth, and an absent
    // setting can still be told from a given one.
    std::optional<VectorMetric> metric;
    std::optional<uint32_t> dimension;
    if (check_word("OPTIONS")) {
      cursor_.advance();
      parse_index_config_map(metric, dimension);
    }
    // One setting is not enough: OPTIONS with only `vector.dimensions: 4` leaves the metric empty
    // and ends here, as do `OPTIONS {}` and a statement without OPTIONS. The dereferences below
    // depend on fail() not returning.
    if (!metric || !dimension) {
      fail(ParseErrorKind::UnexpectedToken,
           "vector index needs a dimension and a similarity function", options_at,
           "add OPTIONS {indexConfig: {`vector.dimensions`: <n>, `vector.similarity_function`: "
           "'cosine'}}, or use the native `… ON :Label(prop) METRIC <m> DIMENSION <n>` form");
    }
    index.metric = *metric;
    index.dimension = *dimension;
    index.span = Span{start, last_end()};
    // This form returns before parse_native_vector_options, so r, l_build, alpha and quantization
    // keep the values that CreateVectorIndex starts with.
    return Clause{std::move(index)};
  }
  expect_in(TokenKind::On, "vector-index target");
  expect(TokenKind::Colon);
  index.label = expect_identifier();
  expect(TokenKind::LParen);
  // Only the property name is inside the try. Its error is thrown again with the same kind,
  // message and span but with a hint about the parentheses; an error from a neighbouring token
  // keeps its own hint.
  try {
    index.property = expect_identifier();
  } catch (const ParseError& e) {
    ParseDiagnostic d = e.diagnostic();
    d.hint = "vector-index property goes in parentheses";
    throw ParseError(std::move(d));
  }
  expect(TokenKind::RParen);
  expect_word("METRIC");
  // next_token() gives nullopt at the end of the input. That case is reported apart, as
  // UnexpectedEof at the end span, since there is no token to quote; the value readers below
  // follow the same pattern.
  const std::optional<Token> metric = next_token();
  if (!metric) {
    fail(ParseErrorKind::UnexpectedEof,
         "expected a metric (cosine, dot, or euclidean), found end of input", cursor_.end_span());
  }
  // Only a bare word counts as a metric here, so `METRIC 'cosine'` is refused, whereas the OPTIONS
  // map takes the quoted form as well.
  const std::optional<VectorMetric> parsed =
      metric->kind == TokenKind::Identifier ? parse_vector_metric(metric->text()) : std::nullopt;
  if (!parsed) {
    fail(ParseErrorKind::UnexpectedToken,
         fmt::format("expected a metric (cosine, dot, or euclidean), found `{}`",
                     metric->display_name()),
         metric->span);
  }
  index.metric = *parsed;
  expect_word("DIMENSION");
  index.dimension = parse_dimension_value();
  parse_native_vector_options(index);
  index.span = Span{start, last_end()};
  // Has to wait until the WITH options are read, because the metric comes before them and the
  // quantization inside them. `METRIC dot DIMENSION 4 WITH {quantization: int8}` fails here; the
  // span is the whole statement since the conflict lies between two of its parts.
  if (index.quantization == VectorQuantization::Int8 && index.metric != VectorMetric::Cosine) {
    fail(ParseErrorKind::UnexpectedToken, "int8 quantization requires METRIC cosine", index.span);
  }
  return Clause{std::move(index)};
}

// Serves both `DIMENSION <n>` and the `vector.dimensions` key, so its messages say DIMENSION in
// either case. The result is between 1 and 4294967295.
uint32_t Parser::parse_dimension_value() {
  const std::optional<Token> t = next_token();
  if (!t) {
    fail(ParseErrorKind::UnexpectedEof, "expected DIMENSION integer, found end of input",
         cursor_.end_span());
  }
  if (t->kind != TokenKind::Integer) {
    fail(ParseErrorKind::UnexpectedToken,
         fmt::format("expected DIMENSION integer, found `{}`", t->display_name()), t->span);
  }
  const int64_t value = t->integer_value();
  // Compared as a 64-bit value, before the cast: 4294967296 would otherwise wrap to 0 and
  // 4294967297 to 1, and a wrong dimension would be accepted silently.
  if (value < 0 || value > std::numeric_limits<uint32_t>::max()) {
    fail(ParseErrorKind::InvalidNumber,
         fmt::format("DIMENSION must be a non-negative integer that fits in u32, got {}", value),
         t->span);
  }
  if (value == 0) {
    fail(ParseErrorKind::InvalidNumber, "DIMENSION must be at least 1, got 0", t->span);
  }
  return static_cast<uint32_t>(value);
}

// Reads the value of r or l_build; `name` serves only the messages. The result lies between 1 and
// the largest int64_t, so the final cast cannot change it.
uint64_t Parser::parse_unsigned_option(std::string_view name) {
  const std::optional<Token> t = next_token();
  if (!t) {
    fail(ParseErrorKind::UnexpectedEof,
         fmt::format("expected {} integer, found end of input", name), cursor_.end_span());
  }
  if (t->kind != TokenKind::Integer) {
    fail(ParseErrorKind::UnexpectedToken,
         fmt::format("expected {} integer, found `{}`", name, t->display_name()), t->span);
  }
  const int64_t value = t->integer_value();
  if (value < 0) {
    fail(ParseErrorKind::InvalidNumber,
         fmt::format("{} must be a non-negative integer, got {}", name, value), t->span);
  }
  if (value == 0) {
    fail(ParseErrorKind::InvalidNumber, fmt::format("{} must be at least 1, got 0", name), t->span);
  }
  return static_cast<uint64_t>(value);
}

// Takes an integer or a float literal, so `alpha: 1` and `alpha: 1.2` both work, and checks the
// value again after narrowing it to 32 bits.
float Parser::parse_alpha_option() {
  const std::optional<Token> t = next_token();
  if (!t) {
    fail(ParseErrorKind::UnexpectedEof, "expected alpha number, found end of input",
         cursor_.end_span());
  }
  double value = 0;
  if (t->kind == TokenKind::Integer) {
    value = static_cast<double>(t->integer_value());
  } else if (t->kind == TokenKind::Float) {
    value = t->float_value();
  } else {
    fail(ParseErrorKind::UnexpectedToken,
         fmt::format("expected alpha number, found `{}`", t->display_name()), t->span);
  }
  // Converted with a range check first: a double beyond float's range must not be cast.
  const bool fits = std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max();
  // The 0.0f stands in for a value that must not be cast, such as 1e39, and is never returned,
  // because the next test fails whenever `fits` is false.
  const float alpha = fits ? static_cast<float>(value) : 0.0f;
  // The test is on the narrowed value: 1e-60 is above 0 as a double but becomes 0.0f as a float,
  // and must be refused. The message prints the double, which is closer to what was written.
  if (!fits || !(alpha > 0.0f)) {
    fail(ParseErrorKind::InvalidNumber,
         fmt::format("alpha must be a finite number greater than 0, got {}", value), t->span);
  }
  return alpha;
}

// Without WITH the index is left untouched. With it, at least one entry is needed: `WITH {}` fails
// on the first key, unlike an empty OPTIONS map. Entries may come in any order, and each is stored
// at once, so of `{r: 32, r: 64}` the 64 remains.
void Parser::parse_native_vector_options(Clause::CreateVectorIndex& index) {
  if (!cursor_.accept(TokenKind::With)) return;
  expect(TokenKind::LBrace);
  while (true) {
    const Identifier key = expect_identifier();
    expect(TokenKind::Colon);
    // Keys match in any letter case, so `L_BUILD` works. An unknown key is therefore quoted in
    // lower case in the error, while key.span still points at the original spelling.
    const std::string name = ascii_lower(key.name);
    if (name == "r") {
      index.r = parse_unsigned_option("r");
    } else if (name == "l_build") {
      index.l_build = parse_unsigned_option("l_build");
    } else if (name == "alpha") {
      index.alpha = parse_alpha_option();
    } else if (name == "quantization") {
      // The value is a bare word, not a string; unlike the key, it is quoted in the error as it
      // was written.
      const Identifier value = expect_identifier();
      const std::string lower = ascii_lower(value.name);
      if (lower == "none") {
        index.quantization = VectorQuantization::None;
      } else if (lower == "int8") {
        index.quantization = VectorQuantization::Int8;
      } else {
        fail(ParseErrorKind::UnexpectedToken,
             fmt::format("unknown quantization `{}` (expected none or int8)", value.name),
             value.span);
      }
    } else {
      fail(ParseErrorKind::UnexpectedToken,
           fmt::format("unknown vector-index option `{}` (expected r, l_build, alpha, or "
                       "quantization)",
                       name),
           key.span);
    }
    // A comma sends the loop back to expect_identifier, so a trailing comma before `}` is an
    // error.
    if (!cursor_.accept(TokenKind::Comma)) break;
  }
  expect(TokenKind::RBrace);
}

// OPTIONS {indexConfig: {`vector.dimensions`: n, `vector.similarity_function`: 'cosine'}}; the
// two keys may also stand at the top level, and dotted keys may be written unquoted.
void Parser::parse_index_config_map(std::optional<VectorMetric>& metric,
                                    std::optional<uint32_t>& dimension) {
  expect(TokenKind::LBrace);
  // An empty map is valid syntax and leaves both optionals as they were; parse_create_vector_index
  // then reports whichever setting is missing.
  if (cursor_.accept(TokenKind::RBrace)) return;
  NestingGuard level(*this);  // nested indexConfig maps are bounded like expressions
  while (true) {
    Identifier first = expect_identifier();
    // Unquoted, `vector.dimensions` arrives as identifier, dot, identifier; in backquotes it is a
    // single identifier containing the dot. Joining the parts with "." gives the same string for
    // both, so one comparison per key is enough.
    std::string joined = first.name;
    Span key_span = first.span;
    while (cursor_.accept(TokenKind::Dot)) {
      const Identifier part = expect_identifier();
      joined += "." + part.name;
      // Stretches the span over each further part, so that an unknown dotted key is marked as a
      // whole and not just by its first word.
      key_span.end = part.span.end;
    }
    expect(TokenKind::Colon);
    const std::string key = ascii_lower(joined);
    if (key == "vector.similarity_function") {
      const std::optional<Token> t = next_token();
      if (!t) {
        fail(ParseErrorKind::UnexpectedEof,
             "expected a similarity function (cosine, dot, or euclidean), found end of input",
             cursor_.end_span());
      }
      // The quoted `'cosine'` and the bare `cosine` are both accepted; a token of another kind
      // never reaches the name lookup.
      const std::optional<VectorMetric> parsed =
          t->kind == TokenKind::Identifier || t->kind == TokenKind::String
              ? parse_vector_metric(t->text())
              : std::nullopt;
      if (!parsed) {
        fail(ParseErrorKind::UnexpectedToken,
             fmt::format("expected a similarity function (cosine, dot, or euclidean), found `{}`",
                         t->display_name()),
             t->span);
      }
      metric = parsed;
    } else if (key == "vector.dimensions") {
      dimension = parse_dimension_value();
    } else if (key == "indexconfig") {
      // Hands on the same two optionals, so a setting counts equally at every level, and a later
      // one replaces an earlier one wherever each of them stands.
      parse_index_config_map(metric, dimension);
    } else {
      fail(ParseErrorKind::UnexpectedToken,
           fmt::format("unknown vector-index option `{}` (expected indexConfig, "
                       "vector.dimensions, or vector.similarity_function)",
                       key),
           key_span);
    }
    if (!cursor_.accept(TokenKind::Comma)) break;
  }
  expect(TokenKind::RBrace);
}

// ---- CREATE FULLTEXT INDEX, CREATE CONSTRAINT, CREATE INDEX ----

Clause Parser::parse_create_fulltext_index() {
  const uint64_t start = current_span().start;
  expect(TokenKind::Create);
  expect_word("FULLTEXT");
  expect_word("INDEX");
  Clause::CreateFulltextIndex index;
  index.name = expect_identifier();
  index.if_not_exists = parse_if_not_exists();
  // The two forms differ only in syntax: `FOR (n:L) ON EACH [n.a, n.b]` and `ON :L(a, b)` fill
  // label and properties alike, and at least one property is needed in both.
  if (check_word("FOR")) {
    cursor_.advance();
    index.label = parse_node_label_target();
    expect_in(TokenKind::On, "fulltext-index target");
    expect_word("EACH");
    expect(TokenKind::LBracket);
    index.properties.push_back(parse_property_ref());
    while (cursor_.accept(TokenKind::Comma)) index.properties.push_back(parse_property_ref());
    expect_in(TokenKind::RBracket, "fulltext-index property list");
  } else {
    expect_in(TokenKind::On, "fulltext-index target");
    expect(TokenKind::Colon);
    index.label = expect_identifier();
    expect(TokenKind::LParen);
    // Covers the first property only, which is where `()` or a missing name shows up; an error
    // after a comma goes out with its own hint.
    try {
      index.properties.push_back(expect_identifier());
    } catch (const ParseError& e) {
      ParseDiagnostic d = e.diagnostic();
      d.hint = "fulltext-index properties go in parentheses";
      throw ParseError(std::move(d));
    }
    while (cursor_.accept(TokenKind::Comma)) index.properties.push_back(expect_identifier());
    expect(TokenKind::RParen);
  }
  index.span = Span{start, last_end()};
  return Clause{std::move(index)};
}

Clause Parser::parse_create_constraint() {
  const uint64_t start = current_span().start;
  expect(TokenKind::Create);
  expect_word("CONSTRAINT");
  Clause::CreateConstraint constraint;
  constraint.name = parse_optional_schema_name();
  constraint.if_not_exists = parse_if_not_exists();
  // Each opening word has its partner: FOR goes with REQUIRE and ON with ASSERT. A mixed `ON (n:L)
  // REQUIRE ...` fails at expect_word(connecting). Both forms share the `(n:Label)` target.
  std::string_view connecting = "REQUIRE";
  if (cursor_.accept(TokenKind::On)) {
    connecting = "ASSERT";
  } else {
    expect_word("FOR");
  }
  constraint.label = parse_node_label_target();
  expect_word(connecting);
  constraint.properties = parse_constraint_property_list();
  expect_in(TokenKind::Is, "constraint requires `IS UNIQUE`");
  expect_word("UNIQUE");
  constraint.span = Span{start, last_end()};
  return Clause{std::move(constraint)};
}

Clause Parser::parse_create_index() {
  const uint64_t start = current_span().start;
  expect(TokenKind::Create);
  expect_word("INDEX");
  Clause::CreateIndex index;
  index.name = parse_optional_schema_name();
  index.if_not_exists = parse_if_not_exists();
  // ON straight after the name means the native `ON :L(a, b)`. In the other form ON comes only
  // after the label target, so the first word is enough to choose.
  if (cursor_.accept(TokenKind::On)) {
    expect(TokenKind::Colon);
    index.label = expect_identifier();
    expect(TokenKind::LParen);
    index.properties.push_back(expect_identifier());
    while (cursor_.accept(TokenKind::Comma)) index.properties.push_back(expect_identifier());
    expect_in(TokenKind::RParen, "index target");
  } else {
    expect_word("FOR");
    index.label = parse_node_label_target();
    expect_in(TokenKind::On, "index requires `ON (n.prop)`");
    // The parentheses are required even for one property, unlike in the vector and constraint
    // forms.
    expect(TokenKind::LParen);
    index.properties.push_back(parse_property_ref());
    while (cursor_.accept(TokenKind::Comma)) index.properties.push_back(parse_property_ref());
    expect_in(TokenKind::RParen, "index target");
  }
  index.span = Span{start, last_end()};
  return Clause{std::move(index)};
}

}  // namespace zelkra::query::parser
