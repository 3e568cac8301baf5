/*
 * Pins the exact debug text that RuntimeValue::optional_debug gives for a range of values, from
 * scalars up to nodes, relationships, vectors and paths. A table pairs each value with its full
 * expected string, and one loop renders and compares them. Every present value is wrapped in
 * Some(...), while a null pointer gives None.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {
namespace {

using RV = RuntimeValue;

constexpr const char* kDebugIdA = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
constexpr const char* kDebugIdB = "00000000-0000-0000-0000-000000000001";

// optional_debug takes a pointer, so v only has to outlive this call; the returned string is an
// independent copy.
std::string debug(const RV& v) { return RV::optional_debug(&v); }

TEST(RuntimeValueDebug, TextsOfEveryKind) {
  const core::NodeId a = core::NodeId::parse_str(kDebugIdA);
  const core::NodeId b = core::NodeId::parse_str(kDebugIdB);
  const std::string id_a = std::string("NodeId(") + kDebugIdA + ")";
  const std::string id_b = std::string("NodeId(") + kDebugIdB + ")";
  const struct {
    RV value;
    std::string text;
  } cases[] = {
      {RV::null(), "Some(Null)"},
      {RV::boolean(true), "Some(Bool(true))"},
      {RV::integer(5), "Some(Integer(5))"},
      {RV::integer(-5), "Some(Integer(-5))"},
      {RV::floating(1.0), "Some(Float(1.0))"},
      {RV::floating(1e16), "Some(Float(1e16))"},
      {RV::floating(0.0001), "Some(Float(0.0001))"},
      {RV::floating(0.00001), "Some(Float(1e-5))"},
      {RV::floating(0.1 + 0.2), "Some(Float(0.30000000000000004))"},
      {RV::floating(1e300), "Some(Float(1e300))"},
      {RV::floating(-0.0), "Some(Float(-0.0))"},
      {RV::floating(std::nan("")), "Some(Float(NaN))"},
      {RV::floating(-std::numeric_limits<double>::infinity()), "Some(Float(-inf))"},
      {RV::string("a\"b\\c\n'\u0301"), "Some(String(\"a\\\"b\\\\c\\n'\\u{301}\"))"},
      {RV::list({}), "Some(List([]))"},
      {RV::list({RV::integer(1), RV::string("x")}), "Some(List([Integer(1), String(\"x\")]))"},
      {RV::map({{"b", RV::integer(1)}, {"a", RV::null()}}),
       "Some(Map({\"a\": Null, \"b\": Integer(1)}))"},
      {RV::node(NodeValue{a, {}, {}}),
       "Some(Node(NodeValue { id: " + id_a + ", labels: {}, properties: {} }))"},
      {RV::node(NodeValue{a, {"B", "A"}, {{"k", RV::integer(1)}}}),
       "Some(Node(NodeValue { id: " + id_a +
           ", labels: {\"A\", \"B\"}, properties: {\"k\": Integer(1)} }))"},
      {RV::rel(RelValue{"KNOWS", a, b, {}}), "Some(Rel(RelValue { edge_type: \"KNOWS\", src: " +
                                                 id_a + ", dst: " + id_b + ", properties: {} }))"},
      {RV::date(19782), "Some(Date(19782))"},
      {RV::datetime(-1), "Some(DateTime(-1))"},
      {RV::bytes({104, 105}), "Some(Bytes([104, 105]))"},
      {RV::vector({1.0F, 0.5F, 1e-5F}), "Some(Vector([1.0, 0.5, 1e-5]))"},
      {RV::vector8({1, -2}, 0.5F), "Some(Vector8 { codes: [1, -2], scale: 0.5 })"},
      {RV::path({RV::integer(1)}), "Some(Path([Integer(1)]))"},
  };
  // The expected text doubles as the failure message, so a broken row can be identified without a
  // separate name.
  for (const auto& c : cases) EXPECT_EQ(debug(c.value), c.text) << c.text;
  EXPECT_EQ(RV::optional_debug(nullptr), "None");
}

}  // namespace
}  // namespace zelkra::query::exec
