/*
 * Checks which rows, values and declarations turn into scratch records for the unique, equality
 * and composite side-cars. The tests that push rows build a plan from definitions, feed it a few
 * nodes through the matching push function, then drain the plan's sorter and compare (ordinal,
 * key, node number) triples, so both selection and sort order are pinned. Two tests look at
 * property selection alone and push no rows. Draining uses up the sorter, so it comes last for a
 * given plan.
 */
#include "zelkra/storage/index/property/index_scratch_plans.h"

#include <gtest/gtest.h>

#include <limits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/record/composite_key.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_schemas.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using core::Value;
using Kind = catalog::DataType::Kind;

// The records of a sorter, in order, as (ordinal, key, node number).
std::vector<std::tuple<uint32_t, std::string, uint64_t>> drained(ExternalPairSorter sorter) {
  std::vector<std::tuple<uint32_t, std::string, uint64_t>> out;
  // The sorter is taken by value and finished as an rvalue, so callers move it out of their plan
  // and must push nothing into that plan afterwards.
  SortedPairs pairs = std::move(sorter).finish();
  while (auto r = pairs.next()) out.emplace_back(r->tag, r->key, test_node_number(r->id));
  return out;
}

TEST(ScratchRecords, PlansSelectByFlagsAndTypes) {
  // The last two arguments are the unique flag, then the indexed flag. Either one is enough: "u"
  // is unique but not indexed and is still selected, while "x" further down has neither and gives
  // an empty plan.
  const std::vector<catalog::PropertyDef> list{declared_property("bin", Kind::Binary, false, true),
                                               declared_property("day", Kind::Date32, false, true),
                                               declared_property("f", Kind::Float64, false, true),
                                               declared_property("name", Kind::Utf8, true, true),
                                               declared_property("tag", Kind::Utf8, false, true),
                                               declared_property("u", Kind::Int64, true, false)};
  const EqualitySidecarPlan equality = equality_index_properties(list);
  std::vector<std::string> names;
  for (const EqualityIndexProperty& p : equality.properties) {
    names.push_back(p.name);
    EXPECT_TRUE(p.numeric && p.temporal) << p.name << ": values are keyed by their own kind";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bin", "day", "f", "name", "tag", "u"}))
      << "every property flagged indexed or unique, whatever its declared type";
  EXPECT_TRUE(equality_index_properties(std::vector<catalog::PropertyDef>{
                                            declared_property("x", Kind::Int64, false, false)})
                  .properties.empty());

  // i2 sits on another label but repeats the list {a, b}, so it adds no definition; {b, a} holds
  // the same names in another order and stays. The ordinals are therefore 0 for {a, b} and 1 for
  // {b, a}.
  std::vector<catalog::IndexDef> defs{
      {"i1", "L", {"a", "b"}}, {"i2", "M", {"a", "b"}}, {"i3", "L", {"b", "a"}}};
  EXPECT_EQ(composite_index_definitions(defs).definitions,
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"b", "a"}}));
}

TEST(ScratchRecords, IndexPropertyListKeepsTheFirstLabelsDefinition) {
  catalog::Schema schema;
  // B is inserted before A and declares p with another type, so a result that followed insertion
  // order would show Int64. The property q carries neither flag, which is why a single entry is
  // expected.
  schema.labels["B"] = catalog::LabelDef{"B", {declared_property("p", Kind::Int64, false, true)}};
  schema.labels["A"] = catalog::LabelDef{"A",
                                         {declared_property("q", Kind::Utf8, false, false),
                                          declared_property("p", Kind::Utf8, true, false)}};
  const auto list = index_property_list(schema);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].data_type.kind, Kind::Utf8) << "label A sorts first";
  EXPECT_TRUE(list[0].unique);
}

TEST(ScratchRecords, UniqueEntriesArePerLabelAndProperty) {
  catalog::Schema schema;
  schema.labels["B"] = catalog::LabelDef{"B",
                                         {declared_property("name", Kind::Utf8, true, false),
                                          declared_property("a", Kind::Int64, true, false)}};
  schema.labels["A"] = catalog::LabelDef{"A",
                                         {declared_property("name", Kind::Utf8, true, false),
                                          declared_property("x", Kind::Utf8, false, true)}};
  schema.labels["C"] = catalog::LabelDef{"C", {declared_property("name", Kind::Utf8, true, false)}};
  // A label's id is its position in this list, so B is 0 and A is 1. C is left out to show that
  // its entry is still planned, with an empty label_id.
  const auto dict = catalog::LabelDict::from_names({"B", "A"});
  UniqueSidecarPlan plan = unique_index_entries(schema, dict);
  // The positions here are the ordinals used in the drained rows below: 0 is B.a, 1 is A.name, 2
  // is B.name and 3 is C.name. B.a is declared Int64 yet gets an entry, as the declared type plays
  // no part.
  EXPECT_EQ(plan.entries,
            (std::vector<UniqueSidecarEntry>{
                {"B", 0, "a"}, {"A", 1, "name"}, {"B", 0, "name"}, {"C", {}, "name"}}))
      << "ordered by property, then label; C is not in the dictionary";

  // A row feeds only the entries of its own labels.
  push_unique_scratch_records(plan, test_node_id(1), std::vector<uint32_t>{1},
                              {{"a", Value::str("v")}, {"name", Value::str("ann")}});
  // Node 2 carries both labels, so "bob" is recorded twice, under ordinal 1 for A and 2 for B.
  push_unique_scratch_records(plan, test_node_id(2), std::vector<uint32_t>{0, 1},
                              {{"a", Value::str("w")}, {"name", Value::str("bob")}});
  // Label id 7 matches no entry, and C's empty label_id must not act as a wildcard, so "eve"
  // leaves no record.
  push_unique_scratch_records(plan, test_node_id(3), std::vector<uint32_t>{7},
                              {{"name", Value::str("eve")}});
  using Rows = std::vector<std::tuple<uint32_t, std::string, uint64_t>>;
  // Node 1's "v" is absent: it has label A alone, and A does not declare a unique property a.
  EXPECT_EQ(drained(std::move(plan.sorter)),
            (Rows{{0, "w", 2}, {1, "ann", 1}, {1, "bob", 2}, {2, "bob", 2}}));
}

TEST(ScratchRecords, WhichValuesGiveKeys) {
  // Both properties are keyed for equality, f as ordinal 0 and s as 1, but s alone is unique and
  // so is ordinal 0 of the unique plan. The text "7" therefore shows up under ordinal 0 in one
  // result and 1 in the other.
  const std::vector<catalog::PropertyDef> list{declared_property("f", Kind::Float64, false, true),
                                               declared_property("s", Kind::Utf8, true, true)};
  catalog::Schema schema;
  schema.labels["L"] = catalog::LabelDef{"L", list};
  UniqueSidecarPlan unique = unique_index_entries(schema, catalog::LabelDict::from_names({"L"}));
  EqualitySidecarPlan equality = equality_index_properties(list);
  // One row goes to both plans, and n becomes the node number, so an expected record can be traced
  // to its call.
  const auto push = [&](uint64_t n, Value f, Value s) {
    const core::PropertyList props{{"f", std::move(f)}, {"s", std::move(s)}};
    push_unique_scratch_records(unique, test_node_id(n), std::vector<uint32_t>{0}, props);
    push_equality_scratch_records(equality, test_node_id(n), props);
  };
  push(1, Value::f64(std::numeric_limits<double>::quiet_NaN()), Value::i64(7));
  push(2, Value::str("x"), Value::str("7"));
  // Negative zero must share its key with the positive zero of node 4; the two records then tie on
  // the key and are ordered by node, 3 before 4.
  push(3, Value::f64(-0.0), Value::f64(3.5));
  push(4, Value::f64(0.0), Value::null());
  // The date is keyed although f is declared Float64, since the value's own kind decides; the
  // bytes value gives no key in either plan.
  push(5, Value::date(3), Value::bytes({1}));

  using Rows = std::vector<std::tuple<uint32_t, std::string, uint64_t>>;
  EXPECT_EQ(drained(std::move(unique.sorter)), (Rows{{0, "7", 2}}))
      << "the integer 7 gives no unique key, the text 7 does";
  const std::string zero = *Value::f64(0.0).index_key();
  const std::string day = *Value::date(3).index_key();
  // Seven records come from ten values: NaN, Null and the bytes drop out. Within an ordinal the
  // order is that of the encoded keys, not of insertion, so node 5's date comes first.
  EXPECT_EQ(drained(std::move(equality.sorter)), (Rows{{0, day, 5},
                                                       {0, zero, 3},
                                                       {0, zero, 4},
                                                       {0, "x", 2},
                                                       {1, "7", 2},
                                                       {1, *Value::f64(3.5).index_key(), 3},
                                                       {1, *Value::i64(7).index_key(), 1}}))
      << "NaN, Null and bytes give none; a number in a text column does; -0.0 keys as 0.0";
}

TEST(ScratchRecords, CompositeTuples) {
  CompositeSidecarPlan plan =
      composite_index_definitions(std::vector<catalog::IndexDef>{{"i", "L", {"a", "b"}}});
  push_composite_scratch_records(plan, test_node_id(1),
                                 {{"a", Value::i64(1)}, {"b", Value::str("x")}});
  push_composite_scratch_records(plan, test_node_id(2), {{"a", Value::i64(1)}});
  push_composite_scratch_records(plan, test_node_id(3),
                                 {{"a", Value::i64(1)}, {"b", Value::null()}});
  const auto rows = drained(std::move(plan.sorter));
  ASSERT_EQ(rows.size(), 1u) << "a missing property or a Null gives no tuple key";
  // The expected key contains NUL bytes, so its length of 19 is passed explicitly; without it the
  // string would end at the first NUL, after two bytes.
  EXPECT_EQ(std::get<1>(rows[0]), std::string("n\x08\0\0\0\x3f\xf0\0\0\0\0\0\0s\x01\0\0\0x", 19));
}

TEST(ScratchRecords, AKeyPastThePagedWireLimitLeavesItsEntryOut) {
  const std::vector<catalog::PropertyDef> list{declared_property("a", Kind::Utf8, false, true),
                                               declared_property("b", Kind::Utf8, false, true)};
  EqualitySidecarPlan plan = equality_index_properties(list);
  const std::string huge(70000, 'h');
  // This record is pushed before the long key arrives and stays in the sorter, so the presence of
  // records for an ordinal does not mean its entry is complete; left_out tells that.
  push_equality_scratch_records(plan, test_node_id(1), {{"a", Value::str("x")}});
  // The 70000-byte value drops entry 0 alone: b in the same row is still recorded under ordinal 1.
  push_equality_scratch_records(plan, test_node_id(2),
                                {{"a", Value::str(huge)}, {"b", Value::str("y")}});
  // A short key cannot bring the entry back, so "z" is missing from the drained rows.
  push_equality_scratch_records(plan, test_node_id(3), {{"a", Value::str("z")}});
  EXPECT_EQ(plan.left_out,
            (LeftOutEntries{{0, "a key of 70000 bytes exceeds the 65535-byte paged-index limit"}}));
  using Rows = std::vector<std::tuple<uint32_t, std::string, uint64_t>>;
  EXPECT_EQ(drained(std::move(plan.sorter)), (Rows{{0, "x", 1}, {1, "y", 2}}))
      << "nothing more is pushed for the entry left out";
}

TEST(ScratchRecords, RefusesKeysPastThePagedWireLimit) {
  ExternalPairSorter sorter(1 << 20);
  // The limit is inclusive: 65535 bytes are accepted and 65536 refused. Called directly, the push
  // throws, whereas the plan-level functions record the entry in left_out.
  secondary_index_scratch_push(sorter, 0, std::string(65535, 'k'), test_node_id(1));
  EXPECT_THROW_MESSAGE(
      secondary_index_scratch_push(sorter, 0, std::string(65536, 'k'), test_node_id(2)),
      StorageError, "invariant violation: secondary-index key exceeds paged wire limit");
  EXPECT_EQ(sorter.buffered_records(), 1u);
}

}  // namespace
}  // namespace zelkra::storage
