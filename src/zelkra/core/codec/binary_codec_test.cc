/*
 * Checks the binary writer and reader against each other and against literal bytes. One test
 * writes a run of items, compares the whole encoding in hex and reads it back in the same order,
 * as the format carries no tags to resynchronise on. The others feed hand-made inputs to the
 * reader and check the error text, the reported offset and the limit on memory reserved for a
 * declared count.
 */
#include "zelkra/core/codec/binary_codec.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zelkra::core {
namespace {

// Goes through uint8_t so that a byte such as 0xff prints as "ff" and not as a negative number;
// the format spec applies to each joined element.
std::string hex(std::string_view bytes) {
  return fmt::format(
      "{:02x}", fmt::join(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                   bytes.size()),
                          " "));
}

// Sixteen different values, a0 to af, so a swapped or dropped byte shows up in a comparison.
std::array<uint8_t, 16> counting_bytes() {
  std::array<uint8_t, 16> id;
  for (uint8_t i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

// The expected text is written out by hand because a round trip alone would still pass if writer
// and reader changed their layout together.
TEST(BinaryCodec, GoldenBytesOfEveryItem) {
  BinaryWriter w;
  w.u8(0xAB);
  w.u16(0x0102);
  w.u32(0x01020304);
  w.u64(0x0102030405060708);
  w.i32(-2);
  w.i64(-1);
  w.f32(1.5f);
  w.f64(-0.0);
  w.boolean(true);
  w.bytes("ab");
  w.string("\xc3\xa9");
  w.count(2);
  w.variant(3);
  w.option_tag(false);
  w.option_tag(true);
  w.uuid(counting_bytes());
  const std::string expected =
      "ab "                                               // u8
      "02 01 "                                            // u16
      "04 03 02 01 "                                      // u32
      "08 07 06 05 04 03 02 01 "                          // u64
      "fe ff ff ff "                                      // i32 -2
      "ff ff ff ff ff ff ff ff "                          // i64 -1
      "00 00 c0 3f "                                      // f32 1.5
      "00 00 00 00 00 00 00 80 "                          // f64 -0.0
      "01 "                                               // true
      "02 00 00 00 00 00 00 00 61 62 "                    // bytes "ab"
      "02 00 00 00 00 00 00 00 c3 a9 "                    // string "é"
      "02 00 00 00 00 00 00 00 "                          // count
      "03 00 00 00 "                                      // variant
      "00 01 "                                            // option tags
      "10 00 00 00 00 00 00 00 "                          // UUID length
      "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af";  // UUID bytes
  EXPECT_EQ(hex(w.data()), expected);

  // Must outlive the reader and the views it returns, which point into this string.
  const std::string data = w.take();
  BinaryReader r(data);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.u64(), 0x0102030405060708u);
  EXPECT_EQ(r.i32(), -2);
  EXPECT_EQ(r.i64(), -1);
  EXPECT_EQ(r.f32(), 1.5f);
  const double negative_zero = r.f64();
  // -0.0 == 0.0 holds, so the equality alone would miss a lost sign bit.
  EXPECT_TRUE(negative_zero == 0.0 && std::signbit(negative_zero));
  EXPECT_TRUE(r.boolean());
  const std::string_view ab = r.bytes();
  EXPECT_EQ(ab, "ab");
  // The fixed-width items before it take 1 + 2 + 4 + 8 + 4 + 8 + 4 + 8 + 1 = 40 bytes, and the
  // length prefix another 8.
  EXPECT_EQ(ab.data(), data.data() + 48);  // a view of the input, not a copy
  EXPECT_EQ(r.string(), "\xc3\xa9");
  EXPECT_EQ(r.count(), 2u);
  // The argument is the number of variants, so 3 is the highest index that 4 admits.
  EXPECT_EQ(r.variant(4), 3u);
  EXPECT_FALSE(r.option_tag());
  EXPECT_TRUE(r.option_tag());
  EXPECT_EQ(r.uuid(), counting_bytes());
  EXPECT_TRUE(r.at_end());
  r.expect_end();
}

// Little-endian pieces for hand-made inputs.
std::string le64(uint64_t v) {
  BinaryWriter w;
  w.u64(v);
  return w.take();
}

TEST(BinaryCodec, RefusesMalformedInputWithItsDetail) {
  struct Case {
    const char* name;
    std::string input;
    std::function<void(BinaryReader&)> read;
    std::string detail;
    // Where the failing item began. A length that runs past the input is reported after its
    // prefix, at 8, whereas a UUID whose bytes are present but whose length is wrong is reported
    // at the prefix itself, at 0.
    size_t offset;
  };
  const std::string fifteen(15, 'x');
  // Inputs with embedded zero bytes are built with an explicit length, since a plain literal would
  // be cut at the first zero.
  const Case cases[] = {
      {"short u32", "\x01\x02\x03", [](auto& r) { r.u32(); }, "io error: unexpected end of file",
       0},
      {"u8 at the end", "", [](auto& r) { r.u8(); }, "io error: unexpected end of file", 0},
      {"short u16", "\x01", [](auto& r) { r.u16(); }, "io error: unexpected end of file", 0},
      {"short u64 after a u8", "\x01\x02\x03\x04\x05\x06\x07\x08", [](auto& r) { r.u8(), r.u64(); },
       "io error: unexpected end of file", 1},
      {"short i32 after a u64", le64(7) + "\x01\x02", [](auto& r) { r.u64(), r.i32(); },
       "io error: unexpected end of file", 8},
      {"short raw", "VQW", [](auto& r) { r.raw(4); }, "io error: unexpected end of file", 0},
      {"byte string past the end", le64(5) + "abcd", [](auto& r) { r.bytes(); },
       "io error: unexpected end of file", 8},
      {"huge byte string length", le64(uint64_t{1} << 63) + "ab", [](auto& r) { r.bytes(); },
       "io error: unexpected end of file", 8},
      {"string past the end", le64(5) + "abcd", [](auto& r) { r.string(); }, "io error: ", 8},
      {"string not UTF-8",
       le64(3) + "a\xff"
                 "b",
       [](auto& r) { r.string(); },
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1", 8},
      {"string cut inside a character", le64(2) + "a\xc3", [](auto& r) { r.string(); },
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1", 8},
      {"bool 2", "\x01\x02", [](auto& r) { r.boolean(), r.boolean(); },
       "invalid u8 while decoding bool, expected 0 or 1, found 2", 1},
      {"variant out of range", std::string("\x05\0\0\0", 4), [](auto& r) { r.variant(5); },
       "invalid value: integer `5`, expected variant index 0 <= i < 5", 0},
      {"one-variant enumeration", std::string("\x01\0\0\0", 4), [](auto& r) { r.variant(1); },
       "invalid value: integer `1`, expected variant index 0 <= i < 1", 0},
      {"UUID of 15 bytes", le64(15) + fifteen, [](auto& r) { r.uuid(); },
       "UUID parsing failed: invalid length: expected 16 bytes, found 15", 0},
      {"UUID length past the end", le64(15) + "0123456789", [](auto& r) { r.uuid(); },
       "io error: ", 8},
      {"option tag 2", "\x02", [](auto& r) { r.option_tag(); },
       "tag for enum is not valid, found 2", 0},
      {"trailing byte", std::string("\x01\0", 2), [](auto& r) { r.u8(), r.expect_end(); },
       "Slice had bytes remaining after deserialization", 1},
  };
  for (const auto& c : cases) {
    // The reader only views c.input, which lives in the array for the whole loop.
    BinaryReader r(c.input);
    try {
      c.read(r);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const BinaryDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.detail) << c.name;
      EXPECT_EQ(e.offset(), c.offset) << c.name;
    }
  }
}

// The highest index allowed, next to the refusal of 5 out of 5 in the malformed inputs above.
TEST(BinaryCodec, VariantBelowTheCountIsAccepted) {
  const std::string input("\x04\0\0\0", 4);
  BinaryReader r(input);
  EXPECT_EQ(r.variant(5), 4u);
}

// The cap is 1048576 bytes divided by the element size, rounded down: 1048576 / 24 gives 43690. A
// count under the cap, such as 3, comes back unchanged.
TEST(BinaryCodec, DeclaredCountsReserveAtMostOneMebibyte) {
  EXPECT_EQ(BinaryReader::reservation(3, 24), 3u);
  EXPECT_EQ(BinaryReader::reservation(uint64_t{1} << 40, 24), 43690u);
  EXPECT_EQ(BinaryReader::reservation(uint64_t{1} << 40, 16), 65536u);
  EXPECT_EQ(BinaryReader::reservation(uint64_t{1} << 40, 1), 1048576u);

  // A corrupt count on a short input: the read ends at the end of the input.
  const std::string input = le64(uint64_t{1} << 40) + le64(7) + le64(8);
  BinaryReader r(input);
  const uint64_t n = r.count();
  std::vector<uint64_t> values;
  values.reserve(BinaryReader::reservation(n, sizeof(uint64_t)));
  // 1 MiB of 8-byte elements is 131072, or 1 << 17, far below the declared 1 << 40.
  EXPECT_LE(values.capacity(), size_t{1} << 17);
  try {
    // Only the exception can end this loop in practice: the input holds two elements after the
    // count, so the third read fails.
    for (uint64_t i = 0; i < n; ++i) values.push_back(r.u64());
    ADD_FAILURE() << "read past the end";
  } catch (const BinaryDecodeError& e) {
    EXPECT_STREQ(e.what(), "io error: unexpected end of file");
  }
  // Elements read before the failure stay in the vector, which shows that the error came from the
  // third read and not earlier.
  EXPECT_EQ(values, (std::vector<uint64_t>{7, 8}));
}

TEST(BinaryCodec, SequencesReadTheirCountThenEachElement) {
  // The trailing 1 lies outside the declared count of 2; reading it afterwards proves that the
  // sequence stopped exactly after its last element.
  const std::string input = le64(2) + le64(7) + le64(8) + le64(1);
  BinaryReader r(input);
  EXPECT_EQ(r.sequence(8, [](BinaryReader& e) { return e.u64(); }), (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(r.u64(), 1u);
  r.expect_end();

  // A corrupt count fails at the end of the input instead of allocating for it.
  const std::string corrupt = le64(uint64_t{1} << 40) + le64(7);
  // Here sequence() does its own reserving, so the cap is exercised through the template and not
  // by a direct call to reservation().
  BinaryReader c(corrupt);
  try {
    c.sequence(8, [](BinaryReader& e) { return e.u64(); });
    ADD_FAILURE() << "read past the end";
  } catch (const BinaryDecodeError& e) {
    EXPECT_STREQ(e.what(), "io error: unexpected end of file");
  }
}

}  // namespace
}  // namespace zelkra::core
