/*
 * Checks the conversions between stored and runtime values, and the readers that turn runtime
 * values into ids, counts, vectors and filter terms. Results are mostly compared as text from
 * describe() or debug(), so a wrong kind, a wrong order or a lost NaN shows up as a different
 * string. Failing input is checked by its full message, including the source span where the error
 * carries one. The tests share no state and can run in any order.
 */
#include "zelkra/query/expr/values/value_conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec {
namespace {

using core::Value;
using plan::ExecError;
using testing::describe;
using V = RuntimeValue;

TEST(ValueConversions, StoredValuesBecomeRuntimeValues) {
  Value::Map map;
  map["b"] = Value::i64(2);
  // NaN differs from itself, so an equality check on the converted value could not pass; the
  // printed form can.
  map["a"] = Value::list({Value::f64(std::nan("")), Value::str("x")});
  EXPECT_EQ(describe(runtime_value_from_value(Value::map(map))), "{a: [NaN, 'x'], b: 2}");
  // Codes and scale stay apart: the result still holds 127 and -64 with 0.5, not the products 63.5
  // and -32.
  EXPECT_EQ(describe(runtime_value_from_value(Value::vec_i8({127, -64}, 0.5f))),
            "Vector8[127, -64]*0.5");
  EXPECT_EQ(describe(runtime_value_from_value(Value::date(-3))), "Date(-3)");
  EXPECT_EQ(describe(runtime_value_from_value(Value::datetime(7))), "DateTime(7)");
  EXPECT_EQ(describe(runtime_value_from_value(Value::vec({1.5f}))), "Vector[1.5]");
  EXPECT_EQ(describe(runtime_value_from_value(Value::null())), "null");
}

TEST(ValueConversions, NodeRecordsBecomeNodeValues) {
  core::NodeId id;
  id.bytes[15] = 7;
  Value::Map inner;
  inner["z"] = Value::i64(1);
  inner["a"] = Value::map({{"y", Value::str("deep")}, {"b", Value::null()}});
  storage::NodeRecord record{id, {"Person", "Admin"}, {}, 42, 3};
  record.properties["name"] = Value::str("Ada");
  record.properties["nested"] = Value::map(inner);
  record.properties["bytes"] = Value::bytes({1, 2});

  const NodeValue node = NodeValue::from_node_record(record);
  EXPECT_EQ(node.id, id);
  // The record gives its labels as Person, Admin; the node holds them as a sorted set.
  EXPECT_EQ(node.labels, (std::set<std::string>{"Admin", "Person"}));
  std::string text;
  for (const auto& [name, value] : node.properties) text += name + "=" + describe(value) + " ";
  // The expected text for the bytes comes from the converter itself, so that part only shows that
  // records go through the same conversion. The nested maps are spelled out to check that
  // conversion reaches every level, with keys sorted at each.
  EXPECT_EQ(text, "bytes=" + describe(runtime_value_from_value(Value::bytes({1, 2}))) +
                      " name='Ada' nested={a: {b: null, y: 'deep'}, z: 1} ");

  const NodeValue bare = NodeValue::from_node_record(storage::NodeRecord{id, {}, {}, 1, 1});
  EXPECT_TRUE(bare.labels.empty());
  EXPECT_TRUE(bare.properties.empty());
}

TEST(ValueConversions, ScalarsToStoredValues) {
  // NaN equals nothing, itself included, so as a lookup value it could never match; infinity,
  // below, compares normally and is kept.
  EXPECT_FALSE(runtime_scalar_to_value(V::floating(std::nan(""))));
  EXPECT_EQ(runtime_scalar_to_value(V::string("x"))->debug(), Value::str("x").debug());
  EXPECT_FALSE(runtime_scalar_to_value(V::null()));
  EXPECT_FALSE(runtime_scalar_to_value(V::list({})));
  const auto inf = runtime_scalar_to_value(V::floating(std::numeric_limits<double>::infinity()));
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->debug(), "F64(inf)");
  EXPECT_EQ(runtime_scalar_to_value(V::date(19782))->debug(), Value::date(19782).debug());
  EXPECT_EQ(runtime_scalar_to_value(V::integer(-5))->debug(), "I64(-5)");

  core::PropertyMap props;
  props["s"] = Value::str("x");
  props["n"] = Value::null();
  props["i"] = Value::i64(5);
  EXPECT_TRUE(property_equals_value(props, "s", V::string("x")));
  // A missing property and a stored Null both fail to equal Null, because Null is equal to nothing
  // under Cypher equality.
  EXPECT_FALSE(property_equals_value(props, "missing", V::null()));
  EXPECT_FALSE(property_equals_value(props, "n", V::null()));
  // Equality crosses the numeric kinds: the stored integer 5 matches the float 5.0.
  EXPECT_TRUE(property_equals_value(props, "i", V::floating(5.0)));
}

TEST(ValueConversions, NodeIds) {
  const char* id = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
  const core::NodeId expected = core::NodeId::parse_str(id);
  // The same id in upper case, in braces, as a URN and without hyphens must parse to one value.
  for (const char* form :
       {"6FA459EA-EE8A-3CA4-894E-DB77E160355E", "{6fa459ea-ee8a-3ca4-894e-db77e160355e}",
        "urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e", "6fa459eaee8a3ca4894edb77e160355e"}) {
    EXPECT_EQ(node_id_from_value(V::string(form), {}), expected) << form;
  }
  EXPECT_EQ(node_id_from_value(V::node(NodeValue{expected, {}, {}}), {}), expected);
  // The span {3, 9} comes back as the half-open range [3..9), while the parser's own position
  // inside the text counts from 1.
  EXPECT_THROW_MESSAGE(node_id_from_value(V::string("nope"), {3, 9}), ExecError,
                       "EvalError: invalid NodeId `nope`: invalid character: found `n` at 1 at "
                       "[3..9)");
  EXPECT_THROW_MESSAGE(node_id_from_value(V::integer(1), {0, 1}), ExecError,
                       "EvalError: NodeId must be a UUID string or Node, got INTEGER at [0..1)");
}

TEST(ValueConversions, CountParameters) {
  Params params;
  params["n"] = V::integer(10);
  params["neg"] = V::integer(-1);
  // A whole number, yet still a FLOAT: counts are not converted from floats, so this is refused.
  params["f"] = V::floating(2.0);
  params["nul"] = V::null();
  EXPECT_EQ(resolve_count_parameter(uint64_t{7}, params, "SKIP"), 7u);
  EXPECT_EQ(resolve_count_parameter(std::string("n"), params, "LIMIT"), 10u);
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"neg", "runtime: LIMIT parameter `$neg` must be non-negative"},
      {"f", "runtime: LIMIT parameter `$f` must be an integer, got FLOAT"},
      {"nul", "runtime: LIMIT parameter `$nul` must be an integer, got NULL"},
      {"missing", "runtime: LIMIT parameter `$missing` not provided"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MESSAGE(resolve_count_parameter(std::string(c.name), params, "LIMIT"), ExecError,
                         c.text)
        << c.name;
  }
}

TEST(ValueConversions, QueryVectorsAndFilterTerms) {
  EXPECT_EQ(query_vector_from_value(V::list({V::integer(1), V::floating(2.5)})),
            (std::vector<float>{1.0f, 2.5f}));
  // One element that is not a number spoils the whole list; it is not skipped.
  EXPECT_FALSE(query_vector_from_value(V::list({V::integer(1), V::null()})));
  EXPECT_FALSE(query_vector_from_value(V::string("x")));
  // An empty list is a valid vector of dimension 0, which differs from none.
  EXPECT_EQ(query_vector_from_value(V::list({})), std::vector<float>{});
  // Codes are multiplied by the scale: 2 * 0.5 = 1 and -4 * 0.5 = -2.
  EXPECT_EQ(query_vector_from_value(V::vector8({2, -4}, 0.5f)), (std::vector<float>{1.0f, -2.0f}));

  // Prints terms and their values in the order returned, so the comparisons below fix both orders.
  const auto terms_text = [](const V& filter) {
    std::string out;
    for (const NativeFilterTerm& t : native_filter_terms_from_map(&filter)) {
      out += t.property + "=[";
      for (const Value& v : t.values) out += v.debug() + ";";
      out += "] ";
    }
    return out;
  };
  EXPECT_EQ(terms_text(V::map({{"a", V::string("x")},
                               {"b", V::list({V::boolean(true), V::string("y")})},
                               {"c", V::integer(3)}})),
            "a=[Str(\"x\");] b=[Bool(true);Str(\"y\");] ");
  // Each accepted operator gives its own term, even for one property. "gt" is no known operator,
  // and "eq" takes a single value, so its list gives nothing.
  EXPECT_EQ(terms_text(V::map({{"a", V::map({{"EQ", V::string("x")},
                                             {"In", V::list({V::string("y")})},
                                             {"gt", V::integer(1)},
                                             {"eq", V::list({V::string("z")})}})}})),
            "a=[Str(\"x\");] a=[Str(\"y\");] ");
  // A list with an unusable element gives no term at all, whereas the empty list on the next line
  // keeps a term with no values.
  EXPECT_EQ(terms_text(V::map({{"a", V::list({V::integer(1)})}})), "");
  EXPECT_EQ(terms_text(V::map({{"a", V::list({})}})), "a=[] ");
  EXPECT_EQ(terms_text(V::map({{"a", V::map({{"in", V::boolean(false)}})}})), "a=[Bool(false);] ");
  EXPECT_EQ(terms_text(V::string("x")), "");
  EXPECT_TRUE(native_filter_terms_from_map(nullptr).empty());
}

}  // namespace
}  // namespace zelkra::query::exec
