/*
 * Checks the exact bytes produced by the string escaper, JsonWriter and the free entry functions.
 * Expected texts are compared whole, so a misplaced comma or a stray space fails a test. Escaped
 * strings are also read back through JsonReader to show that the two sides agree.
 */
#include "zelkra/core/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zelkra/core/json/json_reader.h"

namespace zelkra::core {
namespace {

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The NUL case passes its length, as a plain literal would end at the first byte. The space
  // after \x7f ends the hex escape, which would otherwise take in the c and a of "caf".
  const Case cases[] = {
      {"Ada", R"("Ada")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f caf\xc3\xa9", "\"/\x7f caf\xc3\xa9\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
    JsonReader r(out);
    EXPECT_EQ(r.read_string(), c.text);
  }
}

TEST(JsonWriter, WritesCompactDocumentsWithSeparators) {
  // Starting with text in the buffer shows that the writer appends and does not clear.
  std::string out = "prefix:";
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  // 2^64-1, the largest uint64_t, with 20 digits.
  w.u64(18446744073709551615u);
  w.key("b");
  w.begin_array();
  w.i64(-5);
  w.f64(1e16);
  w.f32(0.1f);
  w.f64(NAN);
  w.null();
  w.boolean(false);
  // Empty containers inside an array test that closing one leaves the parent's comma state right
  // for the next element.
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("c\n");
  w.string("x");
  w.key("d");
  w.raw("[1]");
  w.end_object();
  EXPECT_EQ(out,
            "prefix:{\"a\":18446744073709551615,\"b\":[-5,1e16,0.1,null,null,false,[],{}],"
            "\"c\\n\":\"x\",\"d\":[1]}");
}

TEST(JsonWriter, FloatStyleSelectsTheExponentForm) {
  std::string tagged, catalog;
  JsonWriter t(tagged, JsonFloatStyle::TaggedValue);
  JsonWriter c(catalog, JsonFloatStyle::Catalog);
  // Both writers get the same calls, so the outputs differ just in the sign of positive exponents;
  // 1e-5 is written out in full by both.
  for (JsonWriter* w : {&t, &c}) {
    w->begin_array();
    w->f64(1e16);
    w->f64(1e-5);
    w->f32(1e13f);
    w->end_array();
  }
  EXPECT_EQ(tagged, "[1e+16,0.00001,1e+13]");
  EXPECT_EQ(catalog, "[1e16,0.00001,1e13]");
}

TEST(JsonWriter, EntryWritersPlaceSeparators) {
  // The entry functions write no braces, so the test adds the outer pair by hand, and the colons
  // after bare keys too.
  std::string out = "{";
  serialize_entry_str(out, true, "name", "a\"b");
  serialize_entry_u32(out, false, "n", 4294967295u);
  serialize_entry_f32(out, false, "f", 1e13f);
  serialize_entry_f32(out, false, "nan", NAN);
  serialize_map_key(out, false, "list");
  out.push_back(':');
  const std::string texts[] = {"x", "y"};
  serialize_string_seq_json(out, texts);
  serialize_map_key(out, false, "bytes");
  out.push_back(':');
  const uint8_t bytes[] = {0, 17, 255};
  serialize_byte_list_json(out, bytes);
  serialize_map_key(out, false, "empty");
  out.push_back(':');
  // An empty span still gives a complete array, [].
  serialize_string_seq_json(out, {});
  out.push_back('}');
  EXPECT_EQ(out, R"({"name":"a\"b","n":4294967295,"f":1e13,"nan":null,"list":["x","y"],)"
                 R"("bytes":[0,17,255],"empty":[]})");
}

}  // namespace
}  // namespace zelkra::core
