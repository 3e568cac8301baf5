/*
 * Round-trip tests for the property stream writer. A helper pushes cells through a builder, reads
 * the finished body back into memory, parses its directory and decodes each page, so the tests can
 * compare page sizes and cell contents with the input. The cases run with and without compression,
 * because page cuts depend on the value bytes before compression and must be the same in both
 * modes.
 */
#include "zelkra/storage/sst/edges/writer/property_column_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkra::storage::sst::edges {
namespace {

struct Built {
  PropertyPageDirectory directory;
  std::vector<PropertyCell> rows;
  uint8_t codec = 0;
};

// Returns nullopt when finish() yields no stream, which lets a test tell an omitted column from an
// empty result. The views pushed point into the caller's cells.
std::optional<Built> build(const std::vector<PropertyCell>& cells, bool compress) {
  PropertyColumnBuilder builder("w", compress);
  for (const PropertyCell& cell : cells) {
    builder.push(cell ? std::optional<std::string_view>(*cell) : std::nullopt);
  }
  std::optional<FinishedPropertyStream> stream = std::move(builder).finish();
  if (!stream) return std::nullopt;
  std::string body(stream->body.length(), '\0');
  stream->body.rewind();
  stream->body.read_exact(body.data(), body.size());
  Built out{PropertyPageDirectory::read_entries(body, body.size(), body.size()), {}, stream->codec};
  // Pages are decoded in directory order and their cells joined, so a wrong offset, length or page
  // order shows up as a difference from the input rows.
  for (const PropertyPageEntry& e : out.directory.entries) {
    for (auto& cell : EdgePropertyPage::decode(
             std::string_view(body).substr(e.payload_offset, e.encoded_len), e, compress)) {
      out.rows.push_back(std::move(cell));
    }
  }
  return out;
}

std::vector<uint32_t> page_rows(const Built& built) {
  std::vector<uint32_t> rows;
  for (const PropertyPageEntry& e : built.directory.entries) rows.push_back(e.row_count);
  return rows;
}

// Each case lists the expected row count of every page, in order.
TEST(PropertyColumnBuilder, CutsPagesAtRowsAndBytes) {
  struct Case {
    const char* name;
    std::vector<PropertyCell> cells;
    std::vector<uint32_t> pages;
  };
  std::vector<PropertyCell> short_values;
  // The digits add up to far less than 1 MiB, so the row limit alone cuts here: 1024 + 1024 + 452
  // = 2500.
  for (int i = 0; i < 2500; ++i) short_values.emplace_back(std::to_string(i));
  // Default cells are null. They add rows but no value bytes, so 1000 of them stay in one page,
  // below the 1024-row limit.
  std::vector<PropertyCell> one_of_thousand(1000);
  one_of_thousand[500] = "1";
  // The byte cases cover both cuts in push(). Two 600000-byte values together pass 1048576, so
  // each gets its own page. "x" is closed ahead of the 2 MiB value, that value closes its own page
  // right after being added, and "z" is left for finish().
  const Case cases[] = {
      {"2500 short values", short_values, {1024, 1024, 452}},
      {"three 600000-byte values",
       {std::string(600000, 'a'), std::string(600000, 'b'), std::string(600000, 'c')},
       {1, 1, 1}},
      {"a 2 MiB value alone",
       {std::string("x"), std::string(2 << 20, 'y'), std::string("z")},
       {1, 1, 1}},
      {"one value in 1000 rows", one_of_thousand, {1000}},
  };
  for (const Case& c : cases) {
    for (const bool compress : {false, true}) {
      const std::optional<Built> built = build(c.cells, compress);
      ASSERT_TRUE(built.has_value()) << c.name;
      EXPECT_EQ(page_rows(*built), c.pages) << c.name;
      EXPECT_EQ(built->rows, c.cells) << c.name;
      EXPECT_EQ(built->codec, compress ? kPropertyCodecPagesZstd : kPropertyCodecPages);
      // The first payload follows a 32-byte header and one 44-byte entry per page: 76 for one
      // page, 164 for three. This shows that finish() moved the offset from its starting value of
      // 0.
      EXPECT_EQ(built->directory.entries[0].payload_offset, 32 + 44 * c.pages.size()) << c.name;
    }
  }
  // Ten nulls and no value give no stream at all, even though rows were pushed.
  EXPECT_FALSE(build(std::vector<PropertyCell>(10), true).has_value());
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
