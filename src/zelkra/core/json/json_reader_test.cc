/*
 * Checks a JSON pull reader mostly by the exact text of its errors, including line and column, and
 * by the values it hands back. Most tests walk a table of inputs through one small driver:
 * read_error buffers a whole document and then requires its end, while read_pair drives the
 * key-by-key calls the way a record type would. Readers work on views, so the test strings outlive
 * the reader that looks at them. The deep-nesting test runs on a thread with a small stack and
 * passes its results back through captured locals, which are examined after the join.
 */
#include "zelkra/core/json/json_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <optional>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::core {
namespace {

// Reads one whole document generically; returns the error text or nothing.
std::optional<std::string> read_error(std::string_view text) {
  // finish() has to follow the buffered read, because read_buffered stops right after the first
  // value: "1 2" fails only in finish(). Just JsonError is turned into text; another exception
  // type escapes and fails the calling test.
  try {
    JsonReader r(text);
    r.read_buffered();
    r.finish();
    return std::nullopt;
  } catch (const JsonError& e) {
    return std::string(e.what());
  }
}

// Columns count bytes from 1. A syntax error found by looking at a byte names that byte, as in
// "01", where the second digit is column 2. Running out of input names the last byte, so "nul"
// gives column 3 and the empty text gives column 0.
TEST(JsonReader, SyntaxErrorsNameTheFaultAndItsPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"  +1", "expected value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"falsy", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e99999999999999999999", "number out of range at line 1 column 25"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // a surrogate
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "expected value at line 3 column 8"},
      {"[1,\r\n\tnull,\n  tru]", "expected ident at line 3 column 6"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte-order mark
      {"/* c */ {}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // The text becomes a string_view by its terminating NUL, so a row with an embedded NUL byte
    // would be cut short there.
    EXPECT_EQ(read_error(c.text), c.error) << c.text;
  }
}

// These rows mark the accepting side of the rules: all four whitespace characters, an upper-case
// exponent with a plus sign, byte 0x7f unescaped in a string, and a repeated key, which the
// generic reader does not refuse.
TEST(JsonReader, AcceptsWellFormedDocuments) {
  // In C++ a \x escape takes as many hex digits as follow it, so text placed after one must not
  // begin with a hex digit; the space after \x7f ends that escape.
  const char* texts[] = {
      "null",
      " true ",
      "\t\r\n false",
      "0",
      "-0",
      "1.5e-3",
      "1E+2",
      "\"\"",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"",
      "\"\x7f caf\xc3\xa9\"",
      "[]",
      "{}",
      "[[],{}]",
      "{\"a\":[1,{\"b\":null}],\"a\":2}",
  };
  for (const char* text : texts) EXPECT_EQ(read_error(text), std::nullopt) << text;
}

TEST(JsonReader, DecodesEscapesInStringsAndKeys) {
  // The raw literal keeps the backslashes, so the reader and not the C++ compiler decodes the
  // escapes.
  JsonReader r(R"({"\u0061b":"x\ud83d\ude00\u00e9\/\n"})");
  r.begin_object();
  EXPECT_EQ(r.next_key(), "ab");
  r.expect_colon();
  EXPECT_EQ(r.read_string(), "x\xf0\x9f\x98\x80\xc3\xa9/\n");
  // next_key returning nothing shows that no further key follows; end_object must still be called
  // to consume the brace.
  EXPECT_EQ(r.next_key(), std::nullopt);
  r.end_object();
  r.finish();
}

TEST(JsonReader, SortsNumbersIntoThreeClasses) {
  using C = JsonNumber::Class;
  struct Case {
    const char* text;
    C cls;
    uint64_t u;
    int64_t i;
    double f;
  };
  // The rows sit on both sides of each class limit: 2^64-1 is Unsigned and 2^64 is Float, -2^63 is
  // Negative and one less is Float. A fraction or exponent makes a Float even when the value is
  // whole, as in 3.0 and 3e0. The last row lies just below the smallest normal double, where
  // rounding is delicate.
  const Case cases[] = {
      {"0", C::Unsigned, 0, 0, 0},
      {"18446744073709551615", C::Unsigned, UINT64_MAX, 0, 0},
      {"18446744073709551616", C::Float, 0, 0, 18446744073709551616.0},
      {"-1", C::Negative, 0, -1, 0},
      {"-9223372036854775808", C::Negative, 0, INT64_MIN, 0},
      {"-9223372036854775809", C::Float, 0, 0, -9223372036854775809.0},
      {"-0", C::Float, 0, 0, -0.0},
      {"3.0", C::Float, 0, 0, 3.0},
      {"3e0", C::Float, 0, 0, 3.0},
      {"1e-400", C::Float, 0, 0, 0.0},
      {"-1e-400", C::Float, 0, 0, -0.0},
      {"0e99999", C::Float, 0, 0, 0.0},
      {"2.2250738585072011e-308", C::Float, 0, 0, 2.2250738585072011e-308},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    const JsonNumber n = r.read_number();
    EXPECT_EQ(n.cls, c.cls) << c.text;
    EXPECT_EQ(n.text, c.text);
    // Only the member belonging to the class is compared, since the other two carry no value for
    // it.
    switch (c.cls) {
      case C::Unsigned:
        EXPECT_EQ(n.u, c.u) << c.text;
        break;
      case C::Negative:
        EXPECT_EQ(n.i, c.i) << c.text;
        break;
      case C::Float:
        EXPECT_EQ(n.f, c.f) << c.text;
        // -0.0 == 0.0 holds, so the sign needs its own check; without it "-0" and "-1e-400" would
        // pass even if the minus were lost.
        EXPECT_EQ(std::signbit(n.f), std::signbit(c.f)) << c.text;
        break;
    }
  }
}

// Two questions are asked in order: is the value a number of an integer class, then does it fit. A
// failed first answer is an invalid type, a failed second an invalid value, so -1 read as u64 is a
// value error while 3.0 is a type error.
TEST(JsonReader, ScalarReadersCheckKindAndRange) {
  struct Case {
    const char* text;
    std::function<void(JsonReader&)> read;
    const char* error;  // nullptr: accepted
  };
  // The result is dropped on purpose: this table tests acceptance and error text, not the value
  // read.
  const auto u64 = [](JsonReader& r) { r.read_u64(); };
  const auto u8 = [](JsonReader& r) { r.read_u8(); };
  const auto i32 = [](JsonReader& r) { r.read_i32(); };
  const auto i64 = [](JsonReader& r) { r.read_i64(); };
  const auto str = [](JsonReader& r) { r.read_string_value(); };
  // 2^64 is already of class Float, so u64 reports its type, whereas 2^63 is still an integer and
  // i64 reports its value. Floats are named by their value and not as written, so 3e0 appears as
  // 3.0. Containers are named without being consumed: " [1]" reports column 1, the space, and "{}"
  // reports column 0.
  const Case cases[] = {
      {"18446744073709551615", u64, nullptr},
      {"18446744073709551616", u64,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
      {"3.0", u64, "invalid type: floating point `3.0`, expected u64 at line 1 column 3"},
      {"3e0", u64, "invalid type: floating point `3.0`, expected u64 at line 1 column 3"},
      {"-0", u64, "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"-1", u64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"null", u64, "invalid type: null, expected u64 at line 1 column 4"},
      {" \"7\"", u64, "invalid type: string \"7\", expected u64 at line 1 column 4"},
      {"true", u64, "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {" [1]", u64, "invalid type: sequence, expected u64 at line 1 column 1"},
      {"{}", u64, "invalid type: map, expected u64 at line 1 column 0"},
      {"", u64, "EOF while parsing a value at line 1 column 0"},
      {"255", u8, nullptr},
      {"256", u8, "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-2147483648", i32, nullptr},
      {"2147483648", i32, "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483649", i32,
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"9223372036854775807", i64, nullptr},
      {"9223372036854775808", i64,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"\"a\\\"b\"", str, nullptr},
      {"5", str, "invalid type: integer `5`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(c.read(r)) << c.text;
      continue;
    }
    try {
      c.read(r);
      // ADD_FAILURE records the failure without throwing, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(JsonReader, FloatReadersAcceptEveryNumberClass) {
  JsonReader r("[7,-7,7.5,1e39]");
  r.begin_array();
  std::vector<double> doubles;
  std::vector<float> floats;
  while (r.next_element()) floats.push_back(r.read_f32());
  r.end_array();
  // 1e39 is a valid double but exceeds the largest float, about 3.4e38. Narrowing gives infinity
  // instead of an error, unlike numbers beyond the double range.
  EXPECT_EQ(floats, (std::vector<float>{7.0f, -7.0f, 7.5f, INFINITY}));
  // An integer converts to the nearest float directly, not through a double: 2^60 + 2^36 + 1
  // lies just above the midpoint 2^60 + 2^36, but its nearest double is that midpoint, which
  // rounds to even (down).
  JsonReader big("1152921573326323713");
  // Floats from 2^60 upward are 2^37 apart, so the expected value is 2^60 + 2^37, the neighbour
  // above the midpoint.
  EXPECT_EQ(big.read_f32(), 1152921642045800448.0f);
  JsonReader n("null");
  EXPECT_THROW(n.read_f64(), JsonError);
}

TEST(JsonReader, ByteListReadsUnsignedBytes) {
  // The reader is a temporary, which is fine here because the list is returned by value and owns
  // its bytes.
  EXPECT_EQ(JsonReader("[0, 17,255]").read_byte_list(), (std::vector<uint8_t>{0, 17, 255}));
  // One row for each way to fail: above 255, negative, a whole number written as a float, and two
  // values that are not arrays.
  for (const char* bad : {"[256]", "[-1]", "[1.0]", "null", "{}"}) {
    EXPECT_THROW(JsonReader(bad).read_byte_list(), JsonError) << bad;
  }
}

// A record reader written against the public API, the way record types use it: object or
// positional form, repeated key refused before its value, unknown keys skipped, absent keys
// reported in declaration order at the closing brace.
struct Pair {
  uint32_t a = 0;
  std::string b;
};

Pair read_pair(JsonReader& r) {
  Pair p;
  if (r.peek() == JsonKind::Array) {
    r.begin_array("struct Pair");
    // n counts the elements actually read, so the length error can say how many were present. The
    // second next_element is asked only if the first found something.
    size_t n = 0;
    if (r.next_element()) {
      p.a = r.read_u32();
      ++n;
      if (r.next_element()) {
        p.b = r.read_string();
        ++n;
      }
    }
    // Reaching here with n below 2 means next_element has already seen the closing bracket.
    // end_array consumes it before the throw, which puts the error on the bracket: "[1]" reports
    // column 3.
    if (n < 2) {
      r.end_array();
      throw r.invalid_length(n, "struct Pair with 2 elements");
    }
    // No third next_element is made; end_array itself judges what follows the second value. A
    // further element gives trailing characters, and a comma before the bracket gives trailing
    // comma.
    r.end_array();
    return p;
  }
  // This call also rejects everything that is neither array nor object, so a string input gets its
  // invalid type error here.
  r.begin_object("struct Pair");
  bool seen_a = false, seen_b = false;
  // The key is a view that lasts only until the next read, so it must be compared before
  // expect_colon and the value reader run.
  while (const auto key = r.next_key()) {
    if (*key == "a") {
      // Thrown before the colon is consumed, so the error stays on the key: the second "a" in
      // {"a":1,"a":x} ends at column 10, and the malformed x is never reached.
      if (seen_a) throw r.duplicate_field("a");
      seen_a = true;
      r.expect_colon();
      p.a = r.read_u32();
    } else if (*key == "b") {
      if (seen_b) throw r.duplicate_field("b");
      seen_b = true;
      r.expect_colon();
      p.b = r.read_string();
    } else {
      r.expect_colon();
      // Skipping an unknown value still checks its syntax, so {"a":1,"b":"x","c":[1,} fails inside
      // the unused c at column 23.
      r.skip_value();
    }
  }
  r.end_object();
  // Checked after end_object so the position is the closing brace, and a before b, so an empty
  // object names only a.
  if (!seen_a) throw r.missing_field("a");
  if (!seen_b) throw r.missing_field("b");
  return p;
}

TEST(JsonReader, SupportsRecordReadersInObjectAndArrayForm) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", nullptr},
      {R"({"b":"x","zz":[1,{"q":[]}],"a":1,"zz":0})", nullptr},
      {R"({"\u0061":1,"b":"x"})", nullptr},
      {R"([1,"x"])", nullptr},
      {R"({"a":1,"a":1,"b":"x"})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"a":x})", "duplicate field `a` at line 1 column 10"},
      {"{\n}", "missing field `a` at line 2 column 1"},
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {R"({"a":null,"b":"x"})", "invalid type: null, expected u32 at line 1 column 9"},
      {R"({"a":1,"b":"x","c":[1,})", "expected value at line 1 column 23"},
      {R"([1])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"([1,"x",2])", "trailing characters at line 1 column 8"},
      {R"([1,"x",])", "trailing comma at line 1 column 8"},
      {R"("ab")", "invalid type: string \"ab\", expected struct Pair at line 1 column 4"},
  };
  for (const auto& c : cases) {
    try {
      JsonReader r(c.text);
      const Pair p = read_pair(r);
      r.finish();
      // A row that expected an error but was read to the end fails here. Accepted rows must all
      // encode a = 1 and b = "x", because the next two lines compare against those fixed values.
      EXPECT_EQ(c.error, nullptr) << c.text;
      EXPECT_EQ(p.a, 1u);
      EXPECT_EQ(p.b, "x");
    } catch (const JsonError& e) {
      // The substitute text makes the failure message readable when a row that should be accepted
      // throws.
      EXPECT_STREQ(e.what(), c.error ? c.error : "(accepted)") << c.text;
    }
  }
}

TEST(JsonReader, UnknownNamesListTheAllowedOnes) {
  JsonReader r("\"Nodez\"");
  // The error helpers take their position from the last byte read, so the string is consumed
  // first: seven bytes with its quotes, hence column 7 below.
  r.read_string();
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"Nodes", "EdgesFwd", "EdgesInv"};
  EXPECT_STREQ(r.unknown_variant("Nodez", three).what(),
               "unknown variant `Nodez`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv` at line "
               "1 column 7");
  // message() leaves out the position that what() appends, so these checks do not depend on where
  // the reader stands.
  EXPECT_EQ(r.unknown_variant("x", two).message(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(r.unknown_field("x", one).message(), "unknown field `x`, expected `a`");
  EXPECT_EQ(r.unknown_field("x", {}).message(), "unknown field `x`, there are no fields");
}

// Builds depth openers, the leaf, then depth closers: nested(2, "[", "1", "]") gives [[1]]. An
// empty close leaves the containers open.
std::string nested(size_t depth, const char* open, const char* leaf, const char* close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += leaf;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, NestsAtMost127Levels) {
  EXPECT_EQ(read_error(nested(127, "[", "", "]")), std::nullopt);
  EXPECT_EQ(read_error(nested(128, "[", "", "]")), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(read_error(nested(127, "{\"a\":", "1", "}")), std::nullopt);
  // Each level is the five bytes {"a": so 127 levels take 635 bytes and the refused 128th brace is
  // column 636.
  EXPECT_EQ(read_error(nested(128, "{\"a\":", "1", "}")),
            "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, ResetReadsAsAFreshReader) {
  // Each text after one that failed midway, deep in containers or inside a string, and after
  // one read whole: the reused reader gives the fresh reader's answer and error, position and
  // nesting budget included.
  const std::string texts[] = {"{\"a\": [1, {\"b\": \"x\\n\"}]}",
                               "[1, 2",
                               nested(128, "[", "", "]"),
                               nested(127, "[", "", "]"),
                               "{\"a\" 1}",
                               "\"ab",
                               "  7  ",
                               "",
                               nested(127, "{\"a\":", "1", "}"),
                               "{\"k\": 1} x"};
  JsonReader reused{std::string_view()};
  for (const std::string& before : texts) {
    for (const std::string& text : texts) {
      std::optional<std::string> got;
      // Both texts go through the same reader and got is overwritten each time, so after the loop
      // it holds the outcome of the second text alone.
      for (const std::string* t : {&before, &text}) {
        try {
          reused.reset(*t);
          reused.read_buffered();
          reused.finish();
          // Clears the error that the first text may have left; otherwise an accepted second text
          // would appear to have failed.
          got = std::nullopt;
        } catch (const JsonError& e) {
          got = std::string(e.what());
        }
      }
      // The expected answer comes from a new reader on the same text, so no table of results is
      // needed and every ordered pair of texts is covered, a text after itself included.
      EXPECT_EQ(got, read_error(text)) << before << " then " << text;
    }
  }
}

// Runs `body` on a thread with a small stack: a reader that recursed once per nesting level
// would overflow it on the inputs below.
void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's frames are several times larger; still far below 100,000 levels.
  pthread_attr_setstacksize(&attr, 4 * 1024 * 1024);
#else
  // 256 KiB over 100,000 levels is under 3 bytes per level, far less than any call frame. If the
  // depth in the tests is lowered, this margin shrinks with it.
  pthread_attr_setstacksize(&attr, 256 * 1024);
#endif
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // the body travels through the void pointer and gets its const back inside.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // Only the address of body is passed, which holds because this function joins the thread before
  // returning. A failed ASSERT leaves this helper alone, not the test that called it. An exception
  // escaping the body would end the process, so the body must catch the errors it expects.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonReader, SkipsAndRefusesDeepValuesWithoutRecursion) {
  const std::string deep_arrays = nested(100000, "[", "1", "]");
  const std::string deep_objects = nested(100000, "{\"k\":", "[]", "}");
  const std::string unclosed = nested(100000, "[", "", "");
  std::optional<std::string> refused, unclosed_error;
  bool skipped = false;
  // Results are stored in captured locals and compared after the join, when the thread can no
  // longer write them.
  run_on_small_stack([&] {
    // Skipped values do not count against the depth budget.
    const std::string text = "{\"x\":" + deep_arrays + ",\"y\":" + deep_objects + ",\"z\":7}";
    JsonReader r(text);
    r.begin_object();
    while (const auto key = r.next_key()) {
      r.expect_colon();
      if (*key == "z") {
        // Reading 7 here proves that both deep values were skipped to their exact end; stopping
        // early or late would break the key sequence.
        skipped = r.read_u64() == 7;
      } else {
        r.skip_value();
      }
    }
    r.end_object();
    r.finish();
    // Buffering the same arrays does use the budget, so it stops at the 128th bracket and the
    // depth of the rest does not matter.
    refused = read_error(deep_arrays);
    try {
      JsonReader(unclosed).skip_value();
    } catch (const JsonError& e) {
      unclosed_error = e.what();
    }
  });
  EXPECT_TRUE(skipped);
  EXPECT_EQ(refused, "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(unclosed_error, "EOF while parsing a list at line 1 column 100000");
}

TEST(JsonReader, SkipChecksTheSyntaxOfWhatItSkips) {
  // Includes mismatched brackets and invalid UTF-8 inside a string, so skipping checks more than
  // the balance of brackets.
  const char* bad[] = {"[1,]",  "{\"a\" 1}", "{\"a\":1,}", "[1 2]", "nul",     "\"\\q\"",
                       "{1:2}", "01",        "[}",         "{]",    "\"\xff\""};
  for (const char* text : bad) EXPECT_THROW(JsonReader(text).skip_value(), JsonError) << text;
  // 1e99999 passes because skipping checks the form of a number and not its range; reading it as a
  // number would be refused.
  JsonReader r(R"([1e99999, "a\u00e9", {"b":[true,false,null,-0.5]}] 5)");
  r.skip_value();
  EXPECT_EQ(r.read_u64(), 5u);
}

TEST(JsonReader, BufferedValueKeepsKindsAndOrder) {
  JsonReader r(R"({"k":[1,-2,2.5,"s",null,true],"k":{}})");
  const JsonValue v = r.read_buffered();
  // A reference into v, as are items below and the pointers compared at the end, so v has to stay
  // alive and unchanged.
  const auto& members = std::get<JsonValue::Object>(v.data);
  // Both k entries are kept in input order. The count is asserted first because the indexing below
  // relies on it.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "k");
  const auto& items = std::get<JsonValue::Array>(members[0].second.data);
  ASSERT_EQ(items.size(), 6u);
  // std::get throws when another alternative is held, so these lines check the number class as
  // well as the value.
  EXPECT_EQ(std::get<uint64_t>(items[0].data), 1u);
  EXPECT_EQ(std::get<int64_t>(items[1].data), -2);
  EXPECT_EQ(std::get<double>(items[2].data), 2.5);
  EXPECT_EQ(describe_json_value(items[3]), "string \"s\"");
  EXPECT_EQ(describe_json_value(items[4]), "null");
  EXPECT_EQ(describe_json_value(items[5]), "boolean `true`");
  EXPECT_EQ(describe_json_value(members[1].second), "map");

  // Lookup by key takes the last of repeated keys; a non-object has no members.
  EXPECT_EQ(find_json_member(v, "k"), &members[1].second);
  EXPECT_EQ(find_json_member(v, "absent"), nullptr);
  EXPECT_EQ(find_json_member(members[0].second, "k"), nullptr);
}

TEST(JsonReader, BufferedValuesConvertWithTheDirectReadersRules) {
  JsonReader r(R"([7, -7, 3.0, 70000, "s", null])");
  // items must be a value and not a reference: the buffered document is a temporary that is gone
  // after this statement.
  const auto items = std::get<JsonValue::Array>(r.read_buffered().data);
  EXPECT_EQ(r.buffered_integer<int32_t>(items[0], "i32"), 7);
  EXPECT_EQ(r.buffered_integer<int32_t>(items[1], "i32"), -7);
  EXPECT_EQ(r.buffered_f64(items[0]), 7.0);
  EXPECT_EQ(r.buffered_f64(items[2]), 3.0);
  EXPECT_EQ(r.buffered_string(items[4]), "s");
  struct Case {
    std::function<void()> convert;
    const char* error;
  };
  // Conversions consume nothing, so each error carries the position left by the buffered read:
  // column 30, the closing bracket, and not the place of the value concerned.
  const Case cases[] = {
      {[&] { r.buffered_integer<uint64_t>(items[1], "u64"); },
       "invalid value: integer `-7`, expected u64 at line 1 column 30"},
      {[&] { r.buffered_integer<uint16_t>(items[3], "u16"); },
       "invalid value: integer `70000`, expected u16 at line 1 column 30"},
      {[&] { r.buffered_integer<int32_t>(items[2], "i32"); },
       "invalid type: floating point `3.0`, expected i32 at line 1 column 30"},
      {[&] { r.buffered_f64(items[5]); }, "invalid type: null, expected f64 at line 1 column 30"},
      {[&] { r.buffered_string(items[0]); },
       "invalid type: integer `7`, expected a string at line 1 column 30"},
  };
  for (const auto& c : cases) {
    try {
      c.convert();
      ADD_FAILURE() << c.error;
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(JsonReader, StorageErrorWrapsTheJsonError) {
  const JsonError e("trailing characters", 1, 3);
  const auto wrapped = StorageError::json(e);
  EXPECT_STREQ(wrapped.what(), "json error: trailing characters at line 1 column 3");
  EXPECT_EQ(wrapped.debug(), "Json(Error(\"trailing characters\", line: 1, column: 3))");
  // Asserted before the dereference on the next line. The cause is recovered as a JsonError, so
  // callers can still get line and column as numbers after wrapping.
  ASSERT_NE(wrapped.cause_as<JsonError>(), nullptr);
  EXPECT_EQ(wrapped.cause_as<JsonError>()->column(), 3u);
}

}  // namespace
}  // namespace zelkra::core
