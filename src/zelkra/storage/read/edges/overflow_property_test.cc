#include "zelkra/storage/read/edges/overflow_property.h"

#include <gtest/gtest.h>

#include <random>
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
  for (const std::string& text : texts) {
    for (const std::string name : {"since", "a", "", "sïnce", "x"}) {
      expect_as_the_general_reader(text, name);
    }
  }
}

// Random objects of integer properties, and each with one byte changed, inserted or removed.
TEST(OverflowProperty, AnswersAsTheGeneralReaderOnRandomTexts) {
  std::mt19937_64 rng(11);
  const std::string bytes = "{}\":,-0123456789 .eE\\ab";
  for (int round = 0; round < 3000; ++round) {
    std::string text = "{";
    const int keys = static_cast<int>(rng() % 4);
    for (int k = 0; k < keys; ++k) {
      if (k > 0) text += ',';
      text += '"';
      text += static_cast<char>('a' + rng() % 3);
      text += "\":";
      const int64_t value = static_cast<int64_t>(rng()) >> (rng() % 64);
      text += std::to_string(value);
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
  }
}

}  // namespace
}  // namespace zelkra::storage
