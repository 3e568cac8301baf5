/*
 * Pins the exact bytes of sparse varints, filter sort keys and dense bitmaps, and the exact text
 * of the errors for malformed ones. Varints and sort keys are tested in both directions: the
 * encoder against literal bytes, and the decoder against the value that went in. Each malformed
 * input passes the checks that run before the one it targets, so the message shows which check
 * fired. The literals spell out a stored format, so a test that fails after an encoder change
 * means that existing segments would be read differently.
 */
#include "zelkra/storage/search/text/segment/filter_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using search::FilterValue;

// Takes ints so that values such as 0x80 need no cast at each use. It also keeps 0x00 bytes, which
// would end a plain C string early.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (const int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(TextV4SparseVarint, ReadsMinimalFormsAndRefusesTheRest) {
  // Nine 0xff bytes supply 9 x 7 = 63 set bits and ask for another byte. The tenth byte then has
  // room for bit 63 only: 0x01 completes 2^64 - 1, while 0x02 would be bit 64 and overflows.
  const std::string nine_ff(9, '\xff');
  struct Case {
    std::string input;
    uint64_t value;     // when `error` is empty
    const char* error;  // exact text
  };
  // 0xf1 0x03 is 0x71 + (3 << 7) = 113 + 384 = 497. 0x80 0x00 also spells 0, but in two bytes
  // where one is enough. Ten 0x80 bytes that each ask for more need an eleventh, which no 64-bit
  // value can use.
  const Case cases[] = {
      {bytes({0x00}), 0, ""},
      {bytes({0x7f}), 127, ""},
      {bytes({0xf1, 0x03}), 497, ""},
      {nine_ff + bytes({0x01}), std::numeric_limits<uint64_t>::max(), ""},
      {bytes({0x80, 0x00}), 0, "invariant violation: text v4 sparse varint is not canonical"},
      {nine_ff + bytes({0x02}), 0, "invariant violation: text v4 sparse varint overflows"},
      {std::string(10, '\x80') + bytes({0x01}), 0,
       "invariant violation: text v4 sparse varint is too long"},
      {bytes({0x80}), 0, "invariant violation: text v4 sparse varint is truncated"},
      {"", 0, "invariant violation: text v4 sparse varint is truncated"},
  };
  for (const Case& c : cases) {
    size_t position = 0;
    // An empty error marks a row that must decode. The position must land on the end of the input,
    // and encoding the value again must give the same bytes, so the reader accepts what the writer
    // emits.
    if (*c.error == '\0') {
      EXPECT_EQ(read_sparse_varint(c.input, position), c.value);
      EXPECT_EQ(position, c.input.size());
      std::string encoded;
      append_sparse_varint(encoded, c.value);
      EXPECT_EQ(encoded, c.input) << c.value;
    } else {
      EXPECT_THROW_MESSAGE(read_sparse_varint(c.input, position), StorageError, c.error);
    }
  }
}

TEST(TextV4FilterSortKey, IsThePrefixAndLowercaseHexOfNameAndValue) {
  // The raw string is 8 + 2 + 4 + 8 = 22 bytes, so 44 hex digits follow the prefix. Integers are
  // little-endian: -2 is fe and then seven ff bytes. The prefix literal needs its explicit length
  // 8, because it starts with a NUL and would otherwise become an empty string.
  const std::string key = filter_sort_key("ab", FilterValue::i64(-2));
  // u64 2, "ab", u32 1 (I64), i64 -2
  EXPECT_EQ(key, std::string("\0filter:", 8) +
                     "0200000000000000"
                     "6162"
                     "01000000"
                     "feffffffffffffff");
  // One value of each filter kind, with negative numbers, multi-byte UTF-8 and a byte string
  // holding 00 and ff, which must survive the trip through hex.
  const FilterValue values[] = {
      FilterValue::boolean(true),
      FilterValue::i64(7),
      FilterValue::f64(-1.5),
      FilterValue::str("\xe6\xbc\xa2"),
      FilterValue::byte_string(std::string("\0\xff", 2)),
      FilterValue::date(-3),
      FilterValue::date_time(-9),
  };
  for (const FilterValue& v : values) {
    const DecodedFilterKey decoded = decode_filter_sort_key(filter_sort_key("p", v));
    EXPECT_EQ(decoded.property, "p");
    EXPECT_EQ(decoded.value, v);
  }
}

TEST(TextV4FilterSortKey, DecodingNamesTheFirstFailingCheck) {
  const std::string prefix("\0filter:", 8);
  const std::string good = filter_sort_key("p", FilterValue::boolean(true));
  // The last byte becomes "0A", which is sound hex but for its case. Accepting both cases would
  // let one pair have two keys that sort apart, so its records would no longer be grouped.
  std::string upper = good;
  upper.back() = 'A';
  upper[upper.size() - 2] = '0';
  struct Case {
    std::string key;
    const char* error;
  };
  // The bare prefix has zero digits after it, an even number, so it passes the parity check and
  // fails on length. "0G" is even and non-empty, and so reaches the digit check. The empty name
  // decodes well and is refused only by the last check.
  const Case cases[] = {
      {"filter:x", "invariant violation: text v4 filter sort key prefix is invalid"},
      {good.substr(0, good.size() - 1),
       "invariant violation: text v4 filter sort key has odd hexadecimal length"},
      {prefix, "invariant violation: text v4 filter sort key length is invalid"},
      {prefix + "0G", "invariant violation: text v4 filter sort key is not lowercase hexadecimal"},
      {prefix + "0000000000000000"
                "00000000"
                "01",  // empty name, Bool 1
       "invariant violation: text v4 filter sort key is not canonical"},
      {prefix + "0100000000000000"
                "70"
                "07000000",  // variant 7
       "invariant violation: text v4 filter sort key decode failed: "},
      {prefix + "0100000000000000"
                "70"
                "00000000"
                "0100",  // a byte left over
       "invariant violation: text v4 filter sort key decode failed: "},
      {prefix + "0100000000000000"
                "70"
                "00000000"
                "02",  // Bool 2
       "invariant violation: text v4 filter sort key decode failed: "},
  };
  for (const Case& c : cases) {
    try {
      decode_filter_sort_key(c.key);
      // Without this line a malformed key that decodes quietly would pass the test.
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const StorageError& e) {
      // Only the start of the message is compared, because the expected texts for wire decoding
      // failures stop at the colon, before the detail.
      EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(c.error)), c.error);
    }
  }
  EXPECT_THROW_MESSAGE(decode_filter_sort_key(upper), StorageError,
                       "invariant violation: text v4 filter sort key is not lowercase hexadecimal");
}

TEST(TextV4FilterOrder, SortsByKindThenByTheKindsOwnOrder) {
  // F64 by raw bits: non-negative values first, then negatives in reverse numeric order.
  std::vector<FilterValue> values = {
      FilterValue::str("a"),  FilterValue::f64(-1.0),      FilterValue::f64(2.0),
      FilterValue::i64(7),    FilterValue::f64(-2.0),      FilterValue::boolean(true),
      FilterValue::f64(-0.0), FilterValue::boolean(false), FilterValue::date(-1),
      FilterValue::date(1),   FilterValue::str(""),
  };
  // As raw bits -1.0 is 0xBFF0... and -2.0 is 0xC000..., so -1.0 comes first. A kept -0.0 would be
  // 0x8000... and land after 2.0; it is expected before 2.0 as 0.0, so the sign of zero must be
  // gone by then. Dates sort as signed numbers.
  std::sort(values.begin(), values.end());
  const std::vector<FilterValue> expected = {
      FilterValue::boolean(false), FilterValue::boolean(true), FilterValue::i64(7),
      FilterValue::f64(0.0),       FilterValue::f64(2.0),      FilterValue::f64(-1.0),
      FilterValue::f64(-2.0),      FilterValue::str(""),       FilterValue::str("a"),
      FilterValue::date(-1),       FilterValue::date(1),
  };
  EXPECT_EQ(values, expected);
  // The kind is part of the value, so the integer 5 and the float 5.0 are two different filter
  // values.
  EXPECT_NE(FilterValue::i64(5), FilterValue::f64(5.0));
}

TEST(TextV4FilterBitmap, SetsBitsInsideTheDocumentTableOnly) {
  EXPECT_EQ(dense_filter_bytes(64), 8u);
  EXPECT_EQ(dense_filter_bytes(65), 16u);
  // 65 documents need two 64-bit words, and ordinal 64 is bit 0 of byte 8. Ordinal 65 would still
  // fit in the 16 bytes, but bits at and above the document count must stay 0.
  std::string bitmap(dense_filter_bytes(65), '\0');
  set_filter_ordinal_bit(bitmap, 64, 65);
  EXPECT_EQ(bitmap[8], '\x01');
  EXPECT_THROW_MESSAGE(set_filter_ordinal_bit(bitmap, 65, 65), StorageError,
                       "invariant violation: text v4 filter ordinal leaves document table");
  // Eight bytes hold ordinals 0 to 63, so ordinal 64 passes the document count check and fails on
  // the bitmap's size.
  std::string short_bitmap(8, '\0');
  EXPECT_THROW_MESSAGE(set_filter_ordinal_bit(short_bitmap, 64, 65), StorageError,
                       "invariant violation: text v4 filter ordinal leaves bitmap");
}

}  // namespace
}  // namespace zelkra::storage::text_v4
