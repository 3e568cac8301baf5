#include "zelkra/core/text/utf8_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelkra::core {
namespace {

TEST(Utf8Text, FindsTheFirstFaultAndDescribesIt) {
  struct Case {
    std::string bytes;
    std::string description;  // empty: valid
  };
  const Case cases[] = {
      {"", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong lead
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong 3-byte
      {"x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},     // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf5", "invalid utf-8 sequence of 1 bytes from index 0"},
      // Faults after and between runs of eight ASCII bytes.
      {"0123456789abcdef\x80", "invalid utf-8 sequence of 1 bytes from index 16"},
      {"01234567\xe2\x82", "incomplete utf-8 byte sequence from index 8"},
      {"0123456\xc3\xa9"
       "01234567"
       "89abcdef\xed\xa0\x80",
       "invalid utf-8 sequence of 1 bytes from index 25"},
      {"0123456789\xc3\xa9"
       "abcdefghijklmnop",
       ""},
  };
  for (const auto& c : cases) {
    const auto error = find_utf8_error(c.bytes);
    if (c.description.empty()) {
      EXPECT_FALSE(error.has_value()) << c.bytes;
    } else {
      ASSERT_TRUE(error.has_value()) << c.description;
      EXPECT_EQ(error->description(), c.description);
    }
  }
}

TEST(Utf8Text, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n 12 \n", "12"},
      {"\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8", "x y"},  // NBSP, ideographic space, LS
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // zero-width space is not white space
      {"\x85x\x85", "\x85x\x85"},                      // a stray byte 0x85 is not U+0085
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

TEST(Utf8Text, FindsTheFirstControlCharacter) {
  const std::pair<std::string, std::optional<char32_t>> cases[] = {
      {std::string("a\0b", 3), U'\0'},
      {"a\tb\x01", U'\t'},
      {"x\x7f", U'\x7f'},
      {"x\xc2\x85y", U'\x85'},        // NEL, a C1 control
      {"x\xc2\x9f", U'\x9f'},         // last of C1
      {"x\xc2\xa0 ~", std::nullopt},  // NBSP and ASCII are not controls
      {"\x85\x9f", std::nullopt},     // stray bytes are not U+0085 or U+009F
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(find_control_character(in), out) << in;
}

}  // namespace
}  // namespace zelkra::core
