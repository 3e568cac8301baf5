// Guards the toolchain: our objects link against the Arrow and Parquet libraries shipped by
// the pyarrow wheel and can write and read back a Parquet file through them.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

namespace {

TEST(ParquetToolchain, WritesAndReadsBackATable) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  ASSERT_TRUE(ids.AppendValues({1, 2, 3}).ok());
  ASSERT_TRUE(names.AppendValues({"a", "b", "c"}).ok());
  auto schema =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  auto table = arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie()});

  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 2).ok());
  auto buffer = sink->Finish().ValueOrDie();

  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  auto reader = parquet::arrow::OpenFile(input, arrow::default_memory_pool()).ValueOrDie();
  const auto read = reader->ReadTable();
  ASSERT_TRUE(read.ok());
  const std::shared_ptr<arrow::Table> back = *read;
  EXPECT_TRUE(back->Equals(*table));
  EXPECT_EQ(reader->num_row_groups(), 2);
}

}  // namespace
