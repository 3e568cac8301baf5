/*
 * Checks which side-car a property lookup picks out of a table's descriptors: by typed value, by
 * text for a label and property, and by a list of properties across several tables. Descriptors
 * are built in memory and no object is written, so a case turns purely on the descriptor fields.
 * The short paths such as "first" or "t0" act as tags: where several entries compete, the
 * expectations compare the path to tell which one won. Competing entries are listed in a
 * deliberate order, because selection depends on position.
 */
#include "zelkra/storage/index/property/property_sidecar_selection.h"

#include <gtest/gtest.h>

#include "zelkra/storage/index/property/sidecar_object_names.h"

namespace zelkra::storage {
namespace {

using catalog::EqualityKeyEncoding;
using core::Value;

// Builds one equality descriptor; `mixed` and `numeric` are the two completeness flags that decide
// which value kinds it may answer. `path` matters only where a test has to tell two entries apart.
catalog::EqualityIndexDescriptor equality(std::string property, EqualityKeyEncoding encoding,
                                          bool mixed, bool numeric, std::string path = "e") {
  catalog::EqualityIndexDescriptor d;
  d.property = std::move(property);
  d.key_encoding = encoding;
  d.mixed_type_complete = mixed;
  d.numeric_complete = numeric;
  d.path = std::move(path);
  return d;
}

// The first mixed-complete entry of the property decides; later entries are never tried.
TEST(PropertySidecarSelection, EqualitySidecarForEachValueKind) {
  constexpr auto kScalar = EqualityKeyEncoding::ScalarV1;
  constexpr auto kString = EqualityKeyEncoding::StringV0;
  struct Case {
    const char* name;
    catalog::EqualityIndexDescriptor sidecar;
    Value value;
    bool chosen;
  };
  // Each row isolates one reason to accept or refuse. Text needs only the mixed flag and works
  // with both encodings, a boolean needs the scalar encoding, and a number needs the scalar
  // encoding plus the numeric flag. NaN, dates, bytes and lists are refused even with both flags
  // set.
  const Case cases[] = {
      {"text, scalar", equality("p", kScalar, true, false), Value::str("5"), true},
      {"text, string", equality("p", kString, true, false), Value::str("5"), true},
      {"not mixed complete", equality("p", kScalar, false, true), Value::str("5"), false},
      {"other property", equality("q", kScalar, true, true), Value::str("5"), false},
      {"int without numeric", equality("p", kScalar, true, false), Value::i64(5), false},
      {"int with numeric", equality("p", kScalar, true, true), Value::i64(5), true},
      {"float with numeric", equality("p", kScalar, true, true), Value::f64(5.0), true},
      {"NaN has no key", equality("p", kScalar, true, true), Value::f64(NAN), false},
      {"bool, scalar", equality("p", kScalar, true, false), Value::boolean(true), true},
      {"bool, string", equality("p", kString, true, true), Value::boolean(true), false},
      {"int, string", equality("p", kString, true, true), Value::i64(5), false},
      {"date, scalar", equality("p", kScalar, true, true), Value::date(3), false},
      {"bytes, scalar", equality("p", kScalar, true, true), Value::bytes({1}), false},
      {"list", equality("p", kScalar, true, true), Value::list({}), false},
  };
  for (const Case& c : cases) {
    catalog::SstDescriptor table;
    // With a single entry in the table, a null result can only mean that this entry was refused,
    // not that another one took its place.
    table.equality_property_indices = {c.sidecar};
    EXPECT_EQ(equality_sidecar_for_value(table, "p", c.value) != nullptr, c.chosen) << c.name;
  }
  // A first entry that refuses the value hides a later one that would take it.
  catalog::SstDescriptor table;
  // Both entries are mixed-complete, and they differ in the numeric flag alone. The integer 5 is
  // refused by "first" although "second" would accept it, while text is answered by "first".
  table.equality_property_indices = {equality("p", kScalar, true, false, "first"),
                                     equality("p", kScalar, true, true, "second")};
  EXPECT_EQ(equality_sidecar_for_value(table, "p", Value::i64(5)), nullptr);
  EXPECT_EQ(equality_sidecar_for_value(table, "p", Value::str("x"))->path, "first");
}

TEST(PropertySidecarSelection, TextLookupPrefersTheUniqueSidecarOfItsOwnLabel) {
  catalog::SstDescriptor table;
  table.scope = "P";
  catalog::UniquePropertyIndexDescriptor unique;
  unique.property = "p";
  unique.path = "u";
  table.unique_property_indices = {unique};
  // The incomplete entry comes first, so getting "complete" below shows that entries without the
  // mixed flag are passed over and do not end the search.
  table.equality_property_indices = {
      equality("p", EqualityKeyEncoding::StringV0, false, false, "incomplete"),
      equality("p", EqualityKeyEncoding::ScalarV1, true, false, "complete")};
  EXPECT_EQ(find_equality_index(table, "P", "p").unique->path, "u");
  // The table's scope is "P", so a lookup for label "Q" may not use the unique side-car and falls
  // back to the equality one.
  EXPECT_EQ(find_equality_index(table, "Q", "p").equality->path, "complete");
  // Passing false as the last argument rules out the unique side-car even for the matching label.
  EXPECT_EQ(find_equality_index(table, "P", "p", false).equality->path, "complete");
  EXPECT_FALSE(find_equality_index(table, "P", "q").found());
  // A table written for no single label never offers a unique side-car, not even to "".
  table.scope = "";
  EXPECT_EQ(find_equality_index(table, "", "p").equality->path, "complete");

  // A flushed table (no scope) holds one unique side-car per (label, property), named for its
  // label: each answers for its own label only.
  const std::string id(32, 'a');
  // These entries join the "u" entry already in the list, so three unique descriptors now share
  // property "p" and the property alone cannot pick the right one.
  for (const char* label : {"P", "Q"}) {
    catalog::UniquePropertyIndexDescriptor per_label;
    per_label.property = "p";
    per_label.path = "ns/sst/level0/" + unique_sidecar_name(id, label, "p", "pidx");
    table.unique_property_indices.push_back(per_label);
  }
  // "Q" was added last, so finding it requires the search to go on past unique entries of the same
  // property that belong to other labels.
  EXPECT_EQ(find_equality_index(table, "Q", "p").unique->path,
            "ns/sst/level0/" + unique_sidecar_name(id, "Q", "p", "pidx"));
  EXPECT_EQ(find_equality_index(table, "R", "p").equality->path, "complete");
  EXPECT_EQ(find_equality_index(table, "", "p").equality->path, "complete");
}

TEST(PropertySidecarSelection, CompositeSidecarsCoverEveryCandidateOrNone) {
  // Builds a composite descriptor; the order of `names` is part of the definition.
  const auto composite = [](std::vector<std::string> names, bool mixed, std::string path) {
    catalog::CompositeEqualityIndexDescriptor d;
    d.properties = std::move(names);
    d.mixed_type_complete = mixed;
    d.path = std::move(path);
    return d;
  };
  std::vector<catalog::SstDescriptor> tables(3);
  // Three decoys stand before the usable entry: the properties in the other order, a missing mixed
  // flag, and an empty path. Choosing "t0" shows that each of them is skipped.
  tables[0].composite_equality_indices = {
      composite({"b", "a"}, true, "reversed"), composite({"a", "b"}, false, "incomplete"),
      composite({"a", "b"}, true, ""), composite({"a", "b"}, true, "t0")};
  tables[1].composite_equality_indices = {composite({"a", "b"}, true, "t1")};
  const std::vector<std::string> names{"a", "b"};
  // Candidates are positions in `tables`, and the result follows their order: slot 0 belongs to
  // table 0 and slot 1 to table 1.
  const std::vector<size_t> both{0, 1};
  const auto chosen = select_composite_sidecars(tables, both, names);
  // The assertions stop the test here on failure, since the lines below dereference the result and
  // index into it.
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), 2u);
  EXPECT_EQ((*chosen)[0]->path, "t0");
  EXPECT_EQ((*chosen)[1]->path, "t1");
  // Table 2 has no composite descriptor, so this one uncovered candidate voids the whole
  // selection, although table 0 could be served.
  const std::vector<size_t> with_bare{0, 2};
  EXPECT_FALSE(select_composite_sidecars(tables, with_bare, names));
  // No candidates is a success with an empty list, distinct from the absent result that means a
  // candidate is uncovered.
  EXPECT_TRUE(select_composite_sidecars(tables, std::vector<size_t>{}, names)->empty());
}

}  // namespace
}  // namespace zelkra::storage
