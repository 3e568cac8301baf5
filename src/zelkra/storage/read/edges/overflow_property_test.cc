#include "zelkra/storage/read/edges/overflow_property.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/tagged_json.h"

namespace zelkra::storage {
namespace {

// What a read of `name` in `text` gives: the value's JSON, "absent", or the error's text.
template <typename Read>
std::string overflow_test_answer(Read read, const std::string& text, const std::string& name) {
  try {
    const std::optional<core::Value> value = read(text, name);
    if (!value) return "absent";
    std::string out;
    value->serialize_json(out);
    return out;
  } catch (const core::JsonError& e) {
    return std::string("error: ") + e.what();
  }
}

// What the whole decode gives for `names` of `text`: each name's value as JSON or "absent", or
// "general" when the text is no property map (its error is the whole decode's to give).
std::string whole_decode_answer(const std::string& text, const std::vector<std::string>& names) {
  core::PropertyMap map;
  try {
    map = core::value_json::properties_from_json(text);
  } catch (const core::JsonError&) {
    return "general";
  }
  std::string out;
  for (const std::string& name : names) {
    const auto it = map.find(name);
    if (it == map.end()) {
      out += "absent;";
    } else {
      it->second.serialize_json(out);
      out += ';';
    }
  }
  return out;
}

// simple_overflow_properties as whole_decode_answer; "general" when it declines the text.
std::string simple_answer(const std::string& text, const std::vector<std::string>& names) {
  std::vector<std::optional<core::Value>> found(1, core::Value::i64(1));
  if (!simple_overflow_properties(text, names, found)) {
    for (const std::optional<core::Value>& value : found) EXPECT_FALSE(value) << text;
    return "general";
  }
  EXPECT_EQ(found.size(), names.size());
  std::string out;
  for (const std::optional<core::Value>& value : found) {
    if (value) {
      value->serialize_json(out);
      out += ';';
    } else {
      out += "absent;";
    }
  }
  return out;
}

// The one-pass read of several names answers as the whole decode wherever it takes the text,
// and it takes every object of plain integers (`plain`).
void expect_names_as_the_whole_decode(const std::string& text, bool plain) {
  const std::vector<std::vector<std::string>> name_sets = {
      {}, {"since"}, {"a", "since"}, {"since", "a", "b"}, {"x", "", "s\u00efnce"}, {"a", "a"}};
  for (const std::vector<std::string>& names : name_sets) {
    const std::string simple = simple_answer(text, names);
    if (simple != "general") {
      EXPECT_EQ(simple, whole_decode_answer(text, names)) << text;
    }
    if (plain) {
      EXPECT_NE(simple, "general") << text;
    }
  }
}

void expect_as_the_general_reader(const std::string& text, const std::string& name) {
  EXPECT_EQ(overflow_test_answer(overflow_property, text, name),
            overflow_test_answer(core::value_json::property_from_json, text, name))
      << text << " [" << name << "]";
}

// The short read answers as the general reader: on the integer objects it reads itself (every
// width of integer, both ends of the 18 digits it takes, keys met twice, no keys) and on every
// text it leaves to the general reader (floats and other tagged values, whitespace, leading
// zeros, 19 digits, escaped and non-ASCII keys, trailing bytes and broken objects).
TEST(OverflowProperty, AnswersAsTheGeneralReader) {
  const std::vector<std::string> texts = {
      R"({"since":2007})",
      R"({"since":0})",
      R"({"since":-7})",
      R"({"since":999999999999999999})",
      R"({"since":-999999999999999999})",
      R"({"since":9223372036854775807})",
      R"({"since":-9223372036854775808})",
      R"({"since":18446744073709551615})",
      R"({"a":1,"since":2,"b":-3})",
      R"({"since":1,"since":2})",
      R"({"since":1,"x":{"F":1.5}})",
      R"({"a":1})",
      R"({})",
      R"({"":5})",
      R"({"since":{"F":2.5}})",
      R"({"since":"text"})",
      R"({"since":null})",
      R"({"since":true})",
      R"({"since":1.0})",
      R"({"since":1e3})",
      R"({"since":007})",
      R"({"since":-0})",
      R"({"since":-})",
      R"({ "since":1})",
      R"({"since" : 1})",
      R"({"since":1} )",
      R"({"since":1}x)",
      R"({"sin\u0063e":4})",
      R"({"sïnce":4})",
      R"({"since":1,})",
      R"({"since":1)",
      R"({"since")",
      R"({"since)",
      R"({,})",
      R"({)",
      R"()",
      R"([1])",
  };
  const std::set<std::string> plain_texts = {R"({"since":2007})",
                                             R"({"since":0})",
                                             R"({"since":-7})",
                                             R"({"since":999999999999999999})",
                                             R"({"since":-999999999999999999})",
                                             R"({"a":1,"since":2,"b":-3})",
                                             R"({"since":1,"since":2})",
                                             R"({"a":1})",
                                             R"({})",
                                             R"({"":5})"};
  for (const std::string& text : texts) {
    for (const std::string name : {"since", "a", "", "sïnce", "x"}) {
      expect_as_the_general_reader(text, name);
    }
    expect_names_as_the_whole_decode(text, plain_texts.count(text) > 0);
  }
}

// Random objects of integer properties, and each with one byte changed, inserted or removed.
TEST(OverflowProperty, AnswersAsTheGeneralReaderOnRandomTexts) {
  std::mt19937_64 rng(11);
  const std::string bytes = "{}\":,-0123456789 .eE\\ab";
  for (int round = 0; round < 3000; ++round) {
    std::string text = "{";
    const int keys = static_cast<int>(rng() % 4);
    bool plain = round % 2 == 0;
    for (int k = 0; k < keys; ++k) {
      if (k > 0) text += ',';
      text += '"';
      text += static_cast<char>('a' + rng() % 3);
      text += "\":";
      const int64_t value = static_cast<int64_t>(rng()) >> (rng() % 64);
      text += std::to_string(value);
      plain = plain && value < 1000000000000000000 && value > -1000000000000000000;
    }
    text += '}';
    if (round % 2 == 1) {
      const size_t at = rng() % (text.size() + 1);
      const char c = bytes[rng() % bytes.size()];
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<ptrdiff_t>(at), c);
          break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
    }
    for (const std::string name : {"a", "b", "c"}) expect_as_the_general_reader(text, name);
    expect_names_as_the_whole_decode(text, plain);
  }
}

}  // namespace
}  // namespace zelkra::storage
