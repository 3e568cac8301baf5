/*
 * Checks how scanned cells turn into Arrow columns and how those columns are kept and found again
 * in a cache set. Small builders make tagged cells by hand. The first test compares
 * tagged_cells_column with columns built through Arrow's own builders, and the second drives one
 * ScanColumnCache through keeping, finding and the misses around each key. Text and other cells
 * only borrow what they point at, so the strings and values are named locals that outlive the
 * cells.
 */
#include "zelkra/storage/read/tables/scan_column_cache.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/storage/read_cache/storage_caches.h"

namespace zelkra::storage {
namespace {

using core::TaggedCell;
using Tag = TaggedCell::Tag;

TaggedCell int_cell(int64_t i) {
  TaggedCell c;
  c.tag = Tag::Int;
  c.i = i;
  return c;
}
TaggedCell float_cell(double f) {
  TaggedCell c;
  c.tag = Tag::Float;
  c.f = f;
  return c;
}
// The cell points into `s` and copies nothing, so the string must outlive it. An empty string
// still gives a Text cell, of length 0, which is not the same as a Null cell.
TaggedCell text_cell(const std::string& s) {
  TaggedCell c;
  c.tag = Tag::Text;
  c.text = s.data();
  c.length = static_cast<uint32_t>(s.size());
  return c;
}
TaggedCell bool_cell(bool b) {
  TaggedCell c;
  c.tag = Tag::Bool;
  c.b = b;
  return c;
}
// Borrows `v` by address, like the text cell.
TaggedCell other_cell(const core::Value& v) {
  TaggedCell c;
  c.tag = Tag::Other;
  c.other = &v;
  return c;
}

TEST(ScanColumnCache, CellsOfOneScalarKindBecomeOneTypedColumnWithTheirNulls) {
  const std::string a = "alpha";
  const std::string empty;
  const core::Value listed = core::Value::bytes({1, 2});
  struct Case {
    const char* name;
    std::vector<TaggedCell> cells;
    std::shared_ptr<arrow::Array> want;  // null: not kept
  };
  // A builder that fails is reported here. Without the check its null array would read as a case
  // that expects no column.
  const auto make = [](auto&& build) {
    std::shared_ptr<arrow::Array> out;
    EXPECT_TRUE(build(out).ok());
    return out;
  };
  // TaggedCell{} stands for a Null cell. The cases down to "floats after nulls" expect a column,
  // the ones after them none.
  const std::vector<Case> cases = {
      {"integers", {int_cell(7), TaggedCell{}, int_cell(-1)}, make([](auto& out) {
         arrow::Int64Builder b;
         ARROW_RETURN_NOT_OK(b.Append(7));
         ARROW_RETURN_NOT_OK(b.AppendNull());
         ARROW_RETURN_NOT_OK(b.Append(-1));
         return b.Finish(&out);
       })},
      {"floats", {float_cell(0.5), float_cell(-0.0)}, make([](auto& out) {
         arrow::DoubleBuilder b;
         ARROW_RETURN_NOT_OK(b.Append(0.5));
         ARROW_RETURN_NOT_OK(b.Append(-0.0));
         return b.Finish(&out);
       })},
      {"texts", {text_cell(a), TaggedCell{}, text_cell(empty)}, make([](auto& out) {
         arrow::StringBuilder b;
         ARROW_RETURN_NOT_OK(b.Append("alpha"));
         ARROW_RETURN_NOT_OK(b.AppendNull());
         // The empty text is a valid value of length 0, so it must not come back as a null.
         ARROW_RETURN_NOT_OK(b.Append(""));
         return b.Finish(&out);
       })},
      {"booleans", {bool_cell(true), bool_cell(false)}, make([](auto& out) {
         arrow::BooleanBuilder b;
         ARROW_RETURN_NOT_OK(b.Append(true));
         ARROW_RETURN_NOT_OK(b.Append(false));
         return b.Finish(&out);
       })},
      {"only nulls", {TaggedCell{}, TaggedCell{}}, make([](auto& out) {
         // With no value to tell the kind, a batch of nulls is expected as an int64 column.
         arrow::Int64Builder b;
         ARROW_RETURN_NOT_OK(b.AppendNulls(2));
         return b.Finish(&out);
       })},
      {"floats after nulls", {TaggedCell{}, float_cell(2.5), TaggedCell{}}, make([](auto& out) {
         // The kind comes from the first value that is not null: a leading null must not settle on
         // int64, or 2.5 would find the wrong column type.
         arrow::DoubleBuilder b;
         ARROW_RETURN_NOT_OK(b.AppendNull());
         ARROW_RETURN_NOT_OK(b.Append(2.5));
         ARROW_RETURN_NOT_OK(b.AppendNull());
         return b.Finish(&out);
       })},
      {"integers among floats", {int_cell(1), float_cell(1.0)}, nullptr},
      {"a float after integers and nulls",
       {int_cell(1), TaggedCell{}, int_cell(2), float_cell(1.0)},
       nullptr},
      {"a text after floats", {float_cell(1.0), text_cell(a)}, nullptr},
      {"another value after integers", {int_cell(1), int_cell(2), other_cell(listed)}, nullptr},
      {"texts among integers", {text_cell(a), int_cell(1)}, nullptr},
      {"another value", {int_cell(1), other_cell(listed)}, nullptr},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<arrow::Array> got = tagged_cells_column(c.cells);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.name;
    // Equals compares the type as well as values and nulls, so an int64 column would not pass for
    // a double one.
    EXPECT_TRUE(got->Equals(*c.want)) << c.name << ": " << got->ToString();
  }
}

TEST(ScanColumnCache, KeepsAndFindsCellsByPropertyAndFixedColumnsByRowGroup) {
  StorageCacheBudgets budgets;
  budgets.object_bytes = budgets.decoded_row_groups = budgets.property_sidecars = 1 << 20;
  budgets.registry = budgets.sst_metadata = 1 << 20;
  const std::shared_ptr<StorageCaches> caches = StorageCaches::create(budgets);
  // The cache holds the bare pointer, so `caches` has to outlive it.
  const ScanColumnCache cache(caches.get(), "mem://root/sst/nodes/t1.parquet");
  const std::vector<TaggedCell> cells = {int_cell(1), int_cell(2)};

  EXPECT_EQ(cache.cells(0, 0, "age"), nullptr);
  cache.keep_cells(0, 0, "age", cells);
  const std::shared_ptr<arrow::Array> kept = cache.cells(0, 0, "age");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->ToString(), tagged_cells_column(cells)->ToString());
  // Another property, batch or row group finds nothing.
  EXPECT_EQ(cache.cells(0, 0, "score"), nullptr);
  // Each probe changes one part of the key and leaves the others as they were kept.
  EXPECT_EQ(cache.cells(0, 1, "age"), nullptr);
  EXPECT_EQ(cache.cells(1, 0, "age"), nullptr);
  // Nor does another table.
  EXPECT_EQ(ScanColumnCache(caches.get(), "mem://root/sst/nodes/t2.parquet").cells(0, 0, "age"),
            nullptr);
  EXPECT_EQ(mixed_cells(*kept), nullptr);  // a typed column
  // Mixed kinds are kept as the cells themselves, their texts copied.
  std::string text = "abc";
  // The vector is a temporary and is gone after this statement, so the column read back cannot
  // lean on it. This part needs ZELKRA_KEEP_MIXED_CELLS not to be "0", as mixed cells are dropped
  // then.
  cache.keep_cells(
      0, 2, "age",
      std::vector<TaggedCell>{int_cell(1), text_cell(text), TaggedCell{}, float_cell(2.5)});
  // Overwrites the characters in place: a kept cell still pointing at `text` would now read "xyz"
  // instead of "abc".
  text = "xyz";
  const std::shared_ptr<arrow::Array> mixed = cache.cells(0, 2, "age");
  ASSERT_NE(mixed, nullptr);
  ASSERT_EQ(mixed->length(), 4);
  // `got` points into the column's buffer, so `mixed` must stay alive while the cells are read.
  const TaggedCell* got = mixed_cells(*mixed);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got[0].tag, Tag::Int);
  EXPECT_EQ(got[0].i, 1);
  EXPECT_EQ(got[1].tag, Tag::Text);
  EXPECT_EQ(std::string(got[1].text, got[1].length), "abc");
  EXPECT_EQ(got[2].tag, Tag::Null);
  EXPECT_EQ(got[3].tag, Tag::Float);
  EXPECT_EQ(got[3].f, 2.5);
  // Cells holding another value are not kept.
  const core::Value listed = core::Value::bytes({1});
  cache.keep_cells(0, 3, "age", std::vector<TaggedCell>{int_cell(1), other_cell(listed)});
  EXPECT_EQ(cache.cells(0, 3, "age"), nullptr);

  EXPECT_EQ(cache.fixed(3), nullptr);
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::int64())}), 1,
                                        {tagged_cells_column(std::vector{int_cell(5)})});
  cache.keep_fixed(3, DecodedRowGroup{batch});
  ASSERT_NE(cache.fixed(3), nullptr);
  EXPECT_EQ(cache.fixed(3)->size(), 1u);
  // The fixed columns of a row group are not any property's cells, nor the other way round.
  EXPECT_EQ(cache.cells(3, 0, "x"), nullptr);
  // Cells were kept for row group 0 above, yet its fixed columns were not.
  EXPECT_EQ(cache.fixed(0), nullptr);
  // Past 16 bits of row group or batch nothing is kept.
  cache.keep_cells(70000, 0, "age", cells);
  // 70000 cut to 16 bits would be 4464, another row group's number, so such a batch has to be
  // refused and not wrapped.
  EXPECT_EQ(cache.cells(70000, 0, "age"), nullptr);

  // Without a cache set nothing is kept or found.
  const ScanColumnCache none(nullptr, "mem://root/sst/nodes/t1.parquet");
  // Uses the path and key filled above, so a hit would mean that the null cache set was not what
  // decided.
  none.keep_cells(0, 0, "age", cells);
  EXPECT_EQ(none.cells(0, 0, "age"), nullptr);
  EXPECT_EQ(none.fixed(3), nullptr);
}

}  // namespace
}  // namespace zelkra::storage
