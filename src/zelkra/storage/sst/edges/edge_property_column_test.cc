/*
 * Builds small edge tables in memory, attaches one property stream named "w" in a chosen form, and
 * reads it back through EdgeSstReader. The helpers produce the stream bodies, as a single raw page
 * or as an Arrow IPC stream, and open_with_stream pairs a body with any codec number. Refusals are
 * compared by their full message, which pins down the check that fired as well as the failure. The
 * last test merges overflow text with declared cells and then feeds the map code from a real
 * reader.
 */
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/sst/edges/edge_property_map.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"
#include "zelkra/storage/sst/edges/edge_sst_test_image.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;
using testing::build_edge_sst;
using testing::test_id;
using testing::TestEdge;
using testing::TestImageOptions;

// Three edges, so a stream must have three rows to be accepted. They are listed by source and then
// by target.
const std::vector<TestEdge> kEdges = {{test_id(1, 0), test_id(2, 0), 5, false},
                                      {test_id(1, 0), test_id(3, 0), 6, false},
                                      {test_id(4, 0), test_id(2, 0), 7, false}};

// One raw page behind its directory. `declared_rows` goes only into the header, so it can be made
// to disagree with the rows present. The payload offset 76 is the 32-byte header plus one 44-byte
// entry; encoded and decoded lengths are equal because nothing is compressed.
std::string page_stream(const std::vector<PropertyCell>& rows, uint64_t declared_rows) {
  std::string page;
  EdgePropertyPage::encode_rows(rows, page);
  std::string out;
  encode_property_page_header(1, declared_rows, out);
  PropertyPageEntry{
      0, static_cast<uint32_t>(rows.size()), 76, page.size(), page.size(), core::xxh3_64(page)}
      .encode(out);
  return out + page;
}

// Writes one batch with one column of the given type; the builder is a parameter so that a column
// of a wrong type can be made too.
template <class Builder, class Append>
std::string ipc_stream(std::shared_ptr<arrow::DataType> type, Append append) {
  Builder builder;
  append(builder);
  std::shared_ptr<arrow::Array> array = builder.Finish().ValueOrDie();
  auto schema = arrow::schema({arrow::field("v", type)});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  EXPECT_TRUE(
      writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, array->length(), {array})).ok());
  EXPECT_TRUE(writer->Close().ok());
  return sink->Finish().ValueOrDie()->ToString();
}

// Row 1 is null and the others hold their number: three rows give "0", null, "2", the same cells
// as the page form uses.
std::string utf8_ipc(int rows) {
  return ipc_stream<arrow::StringBuilder>(arrow::utf8(), [&](arrow::StringBuilder& b) {
    for (int i = 0; i < rows; ++i) {
      EXPECT_TRUE((i == 1 ? b.AppendNull() : b.Append(std::to_string(i))).ok());
    }
  });
}

// The codec is set on the section before the image is assembled, so a body can be labelled with a
// codec that does not exist.
EdgeSstReader open_with_stream(std::string body, uint8_t codec) {
  TestImageOptions options;
  options.property_streams.push_back({"w", std::move(body)});
  auto image = build_edge_sst(kEdges, options);
  image.find(section_kind::kPropertyStream)->codec = codec;
  return EdgeSstReader::open(image.assemble());
}

std::string corrupted(std::string_view detail) {
  return "corrupted artefact at <edges>: " + std::string(detail);
}

TEST(EdgePropertyColumn, ReadsEveryStreamForm) {
  const std::vector<PropertyCell> rows = {std::string("0"), std::nullopt, std::string("2")};
  EXPECT_EQ(*open_with_stream(page_stream(rows, 3), kPropertyCodecPages).property_column("w"),
            rows);
  EXPECT_EQ(*open_with_stream(utf8_ipc(3), kPropertyCodecIpc).property_column("w"), rows);
  const std::string ipc = utf8_ipc(3);
  std::string zipped(ZSTD_compressBound(ipc.size()), '\0');
  // The string is first sized for the worst case, then cut to the length the compressor returns,
  // so no padding follows the frame.
  zipped.resize(ZSTD_compress(zipped.data(), zipped.size(), ipc.data(), ipc.size(), 3));
  EXPECT_EQ(*open_with_stream(zipped, kPropertyCodecIpcZstd).property_column("w"), rows);
  // A stream name the table lacks gives no value; it is not an error.
  EXPECT_FALSE(open_with_stream(page_stream(rows, 3), 2).property_column("v").has_value());
}

TEST(EdgePropertyColumn, RefusesStreamsThatDoNotFitTheTable) {
  const std::vector<PropertyCell> two = {std::string("0"), std::nullopt};
  // Has the right number of rows, so only the column type can cause the refusal.
  const std::string ints =
      ipc_stream<arrow::Int64Builder>(arrow::int64(), [](arrow::Int64Builder& b) {
        EXPECT_TRUE(b.AppendValues({1, 2, 3}).ok());
      });
  // The stream agrees with itself, two rows declared and two present; only the comparison with the
  // table's edges fails.
  EXPECT_THROW_MESSAGE(open_with_stream(page_stream(two, 2), 2).property_column("w"), StorageError,
                       corrupted("property page stream w row count 2 != edge_count 3"));
  EXPECT_THROW_MESSAGE(open_with_stream(utf8_ipc(2), 0).property_column("w"), StorageError,
                       corrupted("property stream w row count 2 != edge_count 3"));
  EXPECT_THROW_MESSAGE(open_with_stream(ints, 0).property_column("w"), StorageError,
                       "invariant violation: property IPC column (w) is not Utf8");
  EXPECT_THROW_MESSAGE(open_with_stream(utf8_ipc(3), 9).property_column("w"), StorageError,
                       corrupted("unknown codec 9 for property stream w"));

  // A damaged stream does not fail open; reading it does.
  TestImageOptions options;
  options.property_streams.push_back({"w", page_stream(two, 3)});
  std::string image = build_edge_sst(kEdges, options).assemble();
  const EdgeSstReader intact = EdgeSstReader::open(image);
  const EdgeSectionEntry& entry =
      *intact.footer().sections_of_kind(section_kind::kPropertyStream)[0];
  // Byte 40 is the low byte of the page entry's row count: 32 header bytes, then 8 of first_row.
  // The flip turns 2 into 3, which would match the declared total, yet the section hash is checked
  // before the directory is parsed.
  image[entry.offset + 40] ^= 1;
  const EdgeSstReader damaged = EdgeSstReader::open(image);
  EXPECT_THROW_MESSAGE(damaged.property_column("w"), StorageError,
                       corrupted("section 'w' (kind 0x0100) xxhash mismatch"));
}

TEST(EdgePropertyMap, DeclaredValuesWinOverOverflow) {
  const std::vector<DeclaredPropertyColumn> columns = {
      {"w", {std::string("2"), std::nullopt, std::string("not json")}},
      {"x", {std::string("\"s\"")}}};
  const auto text = [](const core::PropertyMap& m) { return core::Value::map(m).debug(); };
  // At index 0 the declared "2" replaces the overflow 1, "x" is added, and "y" stays because no
  // column declares it.
  EXPECT_EQ(text(edge_property_map(R"({"w":1,"y":true})", columns, 0)),
            R"(Map({"w": I64(2), "x": Str("s"), "y": Bool(true)}))");
  // No declared cell: the overflow entry stays; a column shorter than the index is skipped.
  EXPECT_EQ(text(edge_property_map(R"({"w":1})", columns, 1)), R"(Map({"w": I64(1)}))");
  EXPECT_EQ(text(edge_property_map(std::nullopt, {}, 7)), "Map({})");
  EXPECT_THROW_MESSAGE(edge_property_map(std::nullopt, columns, 2), StorageError,
                       "invariant violation: edge declared property 'w' decode at idx 2: expected "
                       "ident at line 1 column 2");
  try {
    // Valid JSON, but an array, so it must fail as Json and not as Invariant.
    edge_property_map("[1]", {}, 0);
    ADD_FAILURE() << "overflow that is not a map accepted";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::Json);
  }

  const std::vector<PropertyCell> rows = {std::string("0"), std::nullopt, std::string("2")};
  const EdgeSstReader reader = open_with_stream(page_stream(rows, 3), 2);
  // "v" has no stream and is left out, so the result has one column for two names.
  const auto declared = declared_property_columns(reader, {"v", "w"});
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].name, "w");
  EXPECT_EQ(declared[0].cells, rows);
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
