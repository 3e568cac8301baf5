/*
 * Checks what sole_label_id proves from the footers of node tables written in memory. Each case
 * lists the label ids stored per row; table_of writes them as one table and reads its footer back,
 * and the test compares the answer with the expected id. No label scan runs here, only the
 * footer's metadata is examined.
 */
#include "zelkra/storage/read/labels/label_property_columns.h"

#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <optional>
#include <vector>

#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"

namespace zelkra::storage {
namespace {

using sst::nodes::NodeSstRow;
using sst::nodes::testing::id_of;
using sst::nodes::testing::live_row;
using sst::nodes::testing::tombstone_row;

// One row's stored label ids; none: a tombstone.
using StoredLabels = std::optional<std::vector<uint32_t>>;

// The footer of a node table of one row group holding `rows` in order.
std::shared_ptr<parquet::FileMetaData> table_of(const std::vector<StoredLabels>& rows) {
  sst::nodes::NodeSstWriterOptions options;
  // The row group limit equals the row count, so one group can hold every row and group 0 speaks
  // for the whole table.
  options.max_row_group_rows = rows.size();
  sst::nodes::NodeSstWriter writer(catalog::LabelDef{"Person", {}}, options, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    writer.push_row(rows[i] ? live_row(id_of(i), i + 1, {}, *rows[i])
                            : tombstone_row(id_of(i), i + 1));
  }
  const sst::nodes::NodeSstSummary summary = std::move(writer).finish();
  // The footer is a shared pointer, so it outlives the temporary reader it is taken from.
  return parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(summary.bytes))
      ->metadata();
}

TEST(SoleLabelId, ProvenOnlyWhereEveryRowStoresTheSameOneId) {
  struct Case {
    const char* name;
    std::vector<StoredLabels> rows;
    std::optional<uint32_t> sole;
  };
  const std::vector<uint32_t> seven = {7};
  // Some cases fail on a single condition. The id stored twice has 7 as both least and greatest,
  // but three items stand against two rows; 7 and 9 in a row each give two items for two rows, but
  // different bounds.
  const Case cases[] = {
      {"one id in every row", {seven, seven, seven}, 7},
      {"one row", {std::vector<uint32_t>{0}}, 0},
      {"a row of two labels", {seven, std::vector<uint32_t>{7, 9}, seven}, std::nullopt},
      {"a row of the id twice", {seven, std::vector<uint32_t>{7, 7}}, std::nullopt},
      {"a row without a label", {seven, std::vector<uint32_t>{}, seven}, std::nullopt},
      {"a tombstone", {seven, std::nullopt}, std::nullopt},
      {"two ids, one per row", {seven, std::vector<uint32_t>{9}}, std::nullopt},
      {"ids past 2^31",
       {std::vector<uint32_t>{0x80000001u}, std::vector<uint32_t>{0x80000001u}},
       0x80000001u},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<parquet::FileMetaData> footer = table_of(c.rows);
    // Stops the test at once, since the checks below take group 0 as the whole table and group 1
    // as past the end.
    ASSERT_EQ(footer->num_row_groups(), 1) << c.name;
    EXPECT_EQ(sole_label_id(*footer, 0), c.sole) << c.name;
    EXPECT_EQ(sole_label_id(*footer, 1), std::nullopt) << c.name;  // no such row group
  }
}

}  // namespace
}  // namespace zelkra::storage
