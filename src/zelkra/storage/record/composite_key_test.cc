/*
 * Pins the stored key bytes to literal hex and checks which values share a key or give none. A
 * golden mismatch means that keys already written would no longer be found.
 */
#include "zelkra/storage/record/composite_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zelkra::storage {
namespace {

using core::Value;

std::optional<std::string> key_of(const std::vector<Value>& values) {
  std::vector<const Value*> pointers;
  // Bound by reference, so the pointers refer to the caller's elements and not to a loop copy.
  for (const Value& v : values) pointers.push_back(&v);
  return composite_key(pointers);
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since a negative char would index before kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(CompositeKey, GoldenBytes) {
  EXPECT_EQ(hex(*key_of({Value::str("abc"), Value::boolean(true)})),
            "73 03 00 00 00 61 62 63 62 01 00 00 00 01");
  EXPECT_EQ(hex(*key_of({Value::i64(5)})), "6E 08 00 00 00 40 14 00 00 00 00 00 00");
  EXPECT_EQ(key_of({Value::i64(5)}), key_of({Value::f64(5.0)}));
  EXPECT_EQ(key_of({Value::f64(-0.0)}), key_of({Value::f64(0.0)}));
  EXPECT_EQ(hex(*key_of({Value::date(-1)})), "64 04 00 00 00 FF FF FF FF");
  EXPECT_EQ(key_of({}), std::string());
}

TEST(CompositeKey, ValuesWithoutAPartGiveNoKey) {
  for (const Value& v : {Value::null(), Value::f64(NAN), Value::vec({1.0f}),
                         Value::vec_i8({1}, 1.0f), Value::list({}), Value::map({})}) {
    // The valid "a" comes first, showing that a part already appended does not leak out as a
    // partial key.
    EXPECT_FALSE(key_of({Value::str("a"), v})) << v.debug();
  }
}

}  // namespace
}  // namespace zelkra::storage
