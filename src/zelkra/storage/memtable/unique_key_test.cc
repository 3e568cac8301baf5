/*
 * Checks which values give a key part, when two keys are equal, and how keys are built from a
 * property map or from a tuple of values. Expected keys come from key_of, which calls
 * unique_tuple_key, so from_properties is tested against the tuple path rather than against
 * literal bytes. The table cases carry a name that is printed when one of them fails.
 */
#include "zelkra/storage/memtable/unique_key.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelkra::storage {
namespace {

using core::Value;

// The collected pointers refer to the initializer list's own elements, which live until the
// caller's full expression ends. The returned key owns its bytes, so it may outlive them.
std::optional<UniqueKey> key_of(std::initializer_list<Value> values) {
  std::vector<const Value*> refs;
  for (const Value& v : values) refs.push_back(&v);
  return unique_tuple_key(refs);
}

TEST(UniqueKey, PartsOfValues) {
  using Tag = UniqueKeyPart::Tag;
  struct Case {
    const char* name;
    Value value;
    std::optional<Tag> tag;
  };
  const Case cases[] = {
      {"text", Value::str("a"), Tag::Str},
      {"empty text", Value::str(""), Tag::Str},
      {"integer", Value::i64(1), Tag::Int},
      {"boolean", Value::boolean(true), Tag::Bool},
      {"float", Value::f64(1.0), Tag::Float},
      {"bytes", Value::bytes({1}), Tag::Bytes},
      {"date", Value::date(1), Tag::Date},
      {"date-time", Value::datetime(1), Tag::DateTime},
      {"null", Value::null(), std::nullopt},
      {"NaN", Value::f64(std::nan("")), std::nullopt},
      {"vector", Value::vec({1}), std::nullopt},
      {"int8 vector", Value::vec_i8({1}, 1), std::nullopt},
      {"list", Value::list({}), std::nullopt},
      {"map", Value::map({}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto part = UniqueKeyPart::from_value(c.value);
    // Being an ASSERT, this ends the test on a mismatch, so the tag below is dereferenced only
    // when the case has one.
    ASSERT_EQ(part.has_value(), c.tag.has_value()) << c.name;
    if (part) {
      EXPECT_EQ(part->tag(), *c.tag) << c.name;
    }
  }
}

TEST(UniqueKey, Equality) {
  struct Case {
    const char* name;
    std::optional<UniqueKey> a, b;
    bool equal;
  };
  // Several pairs target the encoding. As doubles, 2^53 and 2^53 + 1 would be the same number.
  // Lengths 2, 1 against 1, 2 keep "ab", "c" apart from "a", "bc". The byte 0x01 inside a text is
  // also the tag of Int, so without the length the text could be read as "a" followed by the start
  // of an integer part.
  const Case cases[] = {
      {"0.0 and -0.0", key_of({Value::f64(0.0)}), key_of({Value::f64(-0.0)}), true},
      {"1 and 1.0", key_of({Value::i64(1)}), key_of({Value::f64(1.0)}), false},
      {"text and bytes of one content", key_of({Value::str("a")}), key_of({Value::bytes({'a'})}),
       false},
      {"2^53 and 2^53 + 1", key_of({Value::i64(9007199254740992)}),
       key_of({Value::i64(9007199254740993)}), false},
      {"date 1 and integer 1", key_of({Value::date(1)}), key_of({Value::i64(1)}), false},
      {"parts in another order", key_of({Value::i64(1), Value::str("a")}),
       key_of({Value::str("a"), Value::i64(1)}), false},
      {"equal tuples", key_of({Value::i64(1), Value::str("a")}),
       key_of({Value::i64(1), Value::str("a")}), true},
      {"a prefix", key_of({Value::i64(1)}), key_of({Value::i64(1), Value::i64(1)}), false},
      {"texts split elsewhere", key_of({Value::str("ab"), Value::str("c")}),
       key_of({Value::str("a"), Value::str("bc")}), false},
      {"an empty text and none", key_of({Value::str(""), Value::i64(7)}), key_of({Value::i64(7)}),
       false},
      {"a text holding a part's bytes", key_of({Value::str(std::string("a\x01", 2))}),
       key_of({Value::str("a"), Value::i64(0)}), false},
      {"long equal texts", key_of({Value::str(std::string(40, 'x')), Value::boolean(true)}),
       key_of({Value::str(std::string(40, 'x')), Value::boolean(true)}), true},
  };
  core::KeyedHash hash;
  for (const auto& c : cases) {
    ASSERT_TRUE(c.a && c.b) << c.name;
    EXPECT_EQ(*c.a == *c.b, c.equal) << c.name;
    // Hashes are compared only for equal keys, because unequal keys are allowed to collide.
    if (c.equal) {
      EXPECT_EQ(hash(*c.a), hash(*c.b)) << c.name;
    }
  }
}

TEST(UniqueKey, FromPropertiesAndTuples) {
  const core::PropertyMap props = {
      {"a", Value::i64(1)}, {"b", Value::str("x")}, {"n", Value::null()}};
  const std::vector<std::string> ab = {"a", "b"}, ba = {"b", "a"}, an = {"a", "n"}, az = {"a", "z"},
                                 none = {};
  EXPECT_EQ(UniqueKey::from_properties(ab, props), key_of({Value::i64(1), Value::str("x")}));
  // The name list sets the order of the parts, not the map: b, a gives "x" and then 1.
  EXPECT_EQ(UniqueKey::from_properties(ba, props), key_of({Value::str("x"), Value::i64(1)}));
  EXPECT_FALSE(UniqueKey::from_properties(an, props));  // Null is never a key
  EXPECT_FALSE(UniqueKey::from_properties(az, props));  // missing property
  EXPECT_EQ(UniqueKey::from_properties(none, props), UniqueKey{});
  EXPECT_FALSE(key_of({Value::i64(1), Value::null()}));
  EXPECT_EQ(key_of({}), UniqueKey{});
}

}  // namespace
}  // namespace zelkra::storage
