/*
 * Pins the storage check to the behaviour of the real JSON writer and reader: accepted values must
 * survive a round trip, and refused ones must fail or change when written without the check. The
 * other tests fix the exact error texts and show that a very deep value is refused early. Nest
 * builds the nested values that land on either side of the depth limit.
 */
#include "zelkra/storage/record/storable_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::PropertyMap;
using core::StorageError;
using core::Value;

// A value of `levels` nested wrappers around `inner`.
Value Nest(int levels, bool as_map, Value inner) {
  // Each pass wraps the previous result once, adding two stored levels; zero passes return `inner`
  // itself. Moving it into the container spares a copy of the whole nest at every level.
  for (int i = 0; i < levels; ++i) {
    if (as_map) {
      Value::Map map;
      map.emplace("k", std::move(inner));
      inner = Value::map(std::move(map));
    } else {
      Value::List list;
      list.push_back(std::move(inner));
      inner = Value::list(std::move(list));
    }
  }
  return inner;
}

// Every value the check accepts must come back from the stored record exactly; every value it
// refuses would not. The deepest accepted values sit right at the reader's budget.
TEST(StorableRecord, AcceptsExactlyWhatTheRecordReaderReadsBack) {
  struct Case {
    const char* name;
    Value value;
    bool storable;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  // The depth cases count two per wrapper plus the innermost value: 61 lists and an int8 vector
  // give 122 + 3 = 125, 62 maps and an int8 vector 124 + 3 = 127. An empty list still costs two,
  // so under 62 lists it reaches 126 and under 61 only 124.
  const Case cases[] = {
      {"finite float", Value::f64(1.5), true},
      {"NaN", Value::f64(std::nan("")), false},
      {"+infinity", Value::f64(inf), false},
      {"-infinity", Value::f64(-inf), false},
      {"vector with NaN", Value::vec({1.0f, nanf}), false},
      {"vector with infinity", Value::vec({std::numeric_limits<float>::infinity()}), false},
      {"int8 vector with NaN scale", Value::vec_i8({1, 2}, nanf), false},
      {"NaN inside a list", Value::list({Value::i64(1), Value::f64(std::nan(""))}), false},
      {"infinity inside a map", Value::map({{"x", Value::f64(-inf)}}), false},
      {"text not UTF-8", Value::str("a\xff"), false},
      {"map key not UTF-8", Value::map({{"\xc3", Value::null()}}), false},
      // 62 lists (124 levels) + a vector (1) = 125: the most a property value can take.
      {"lists at the limit", Nest(62, false, Value::vec({1.0f})), true},
      {"lists past the limit", Nest(62, false, Value::bytes({1})), false},
      {"maps at the limit", Nest(62, true, Value::date(3)), true},
      {"maps past the limit", Nest(63, true, Value::null()), false},
      {"int8 vector at the limit", Nest(61, false, Value::vec_i8({1}, 0.5f)), true},
      {"int8 vector past the limit", Nest(62, true, Value::vec_i8({1}, 0.5f)), false},
      {"empty list one level too deep", Nest(62, false, Value::list({})), false},
      {"empty list just inside", Nest(61, false, Value::list({})), true},
  };
  for (const Case& c : cases) {
    core::NodeWriteRecord node{PropertyMap{{"p", c.value}}, 0, {1}};
    core::EdgeWriteRecord edge{PropertyMap{{"p", c.value}}, 0};
    if (c.storable) {
      const std::string json = storable_node_json(node);
      const core::NodeWriteRecord back = core::NodeWriteRecord::from_json(json);
      // Comparing the JSON written again with the first JSON covers the whole record, not just the
      // property.
      EXPECT_EQ(core::NodeWriteRecord::to_json(back), json) << c.name;
      EXPECT_NO_THROW(core::EdgeWriteRecord::from_json(storable_edge_json(edge))) << c.name;
    } else {
      EXPECT_THROW(storable_node_json(node), StorageError) << c.name;
      EXPECT_THROW(storable_edge_json(edge), StorageError) << c.name;
      // Without the check the record is unreadable or reads back as another value.
      const std::string unchecked = core::NodeWriteRecord::to_json(node);
      // Either outcome will do: the reader may throw StorageError, or it may return a value whose
      // debug text differs. Text is compared because a NaN is unequal to itself even when it comes
      // back intact.
      try {
        const core::NodeWriteRecord back = core::NodeWriteRecord::from_json(unchecked);
        EXPECT_NE(back.properties.at("p").debug(), c.value.debug()) << c.name;
      } catch (const StorageError&) {
      }
    }
  }
}

TEST(StorableRecord, NamesThePropertyAndTheReason) {
  EXPECT_THROW_MESSAGE(check_storable_properties({{"score", Value::f64(std::nan(""))}}),
                       StorageError,
                       "core error: type error: property `score` cannot be stored: F64 is not "
                       "finite; stored JSON has no form "
                       "for NaN or infinity");
  EXPECT_THROW_MESSAGE(
      check_storable_properties({{"deep", Nest(63, false, Value::null())}}), StorageError,
      "core error: type error: property `deep` cannot be stored: the value nests more than "
      "125 levels deep in its stored form, which could not be read back");
  // The index in the message counts bytes from 0: the letter is valid, and the bad byte follows at
  // 1.
  EXPECT_THROW_MESSAGE(
      check_storable_name("edge type", "a\xff"), StorageError,
      "core error: type error: edge type is not UTF-8 (invalid utf-8 sequence of 1 bytes "
      "from index 1)");
}

// A value far deeper than the limit is refused without walking all of it.
TEST(StorableRecord, RefusesAVeryDeepValueWithoutDescendingIntoIt) {
  // Stored in full this would take 10000 levels. The 63rd list is entered with 124 levels above
  // it, and 124 + 2 passes 125, so the walk stops there.
  Value deep = Nest(5000, false, Value::null());
  EXPECT_THROW(check_storable_properties({{"p", deep}}), StorageError);
}

}  // namespace
}  // namespace zelkra::storage
