#include "zelkra/catalog/catalog_signature.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelkra/core/hash/blake3.h"

namespace zelkra::catalog::search_lsm {
namespace {

using namespace std::string_literals;

std::string expected_signature(const std::string& input) {
  std::string out = "search-lsm-v1:";
  for (const uint8_t b : core::blake3(input)) out += fmt::format("{:02x}", b);
  return out;
}

const std::string kDomain = "zelkra-search-lsm-catalog";

TEST(CatalogSignature, TextSignatureHashesNameLabelAndSortedDistinctProperties) {
  const TextIndexDescriptor index{"txt", "Doc", {"title", "body", "title"}};
  const std::string input = kDomain + "\x01\x00"s + "\x01"s +
                            "\x03\x00\x00\x00\x00\x00\x00\x00"
                            "txt"s +
                            "\x03\x00\x00\x00\x00\x00\x00\x00"
                            "Doc"s +
                            "\x01\x00"s + "\x02\x00\x00\x00\x00\x00\x00\x00"s +
                            "\x04\x00\x00\x00\x00\x00\x00\x00"
                            "body"s +
                            "\x05\x00\x00\x00\x00\x00\x00\x00"
                            "title"s;
  EXPECT_EQ(text_catalog_signature(index), expected_signature(input));
  EXPECT_EQ(text_catalog_signature(index).size(), 78u);
  EXPECT_EQ(text_catalog_signature({"txt", "Doc", {"body", "title"}}),
            text_catalog_signature(index));
  EXPECT_NE(text_catalog_signature({"txt", "Doc", {"body"}}), text_catalog_signature(index));
}

TEST(CatalogSignature, VectorSignatureHashesParametersAndNativeFilterProperties) {
  using K = DataType::Kind;
  std::map<std::string, LabelDef> labels;
  labels["Doc"] = {"Doc",
                   {{"title", {K::Utf8}, false, false, true},
                    {"code", {K::LargeUtf8}, false, true, true},  // unique: not a filter
                    {"body", {K::Utf8}, false, false, false},     // not indexed
                    {"emb", {K::FloatVector, 3}, false, false, true},
                    {"n", {K::Int64}, false, false, true},
                    {"flag", {K::Bool}, true, false, true},
                    {"a", {K::LargeUtf8}, false, false, true}}};
  const VectorIndexDescriptor index{
      "vec", "Doc", "embedding", 384, VectorMetric::Dot, 64, 128, 1.2f, VectorQuantization::Int8};
  const std::string head =
      kDomain + "\x01\x00"s + "\x00"s +
      "\x03\x00\x00\x00\x00\x00\x00\x00"
      "vec"s +
      "\x03\x00\x00\x00\x00\x00\x00\x00"
      "Doc"s +
      "\x09\x00\x00\x00\x00\x00\x00\x00"
      "embedding"s +
      "\x80\x01\x00\x00\x00\x00\x00\x00"s + "\x01"s + "\x40\x00\x00\x00\x00\x00\x00\x00"s +
      "\x80\x00\x00\x00\x00\x00\x00\x00"s + "\x9a\x99\x99\x3f"s + "\x01"s + "\x01\x00"s;
  const std::string filters = "\x03\x00\x00\x00\x00\x00\x00\x00"s +
                              "\x01\x00\x00\x00\x00\x00\x00\x00"
                              "a\x06\x01\x00"s +
                              "\x04\x00\x00\x00\x00\x00\x00\x00"
                              "flag\x00\x01\x00"s +
                              "\x05\x00\x00\x00\x00\x00\x00\x00"
                              "title\x05\x01\x00"s;
  EXPECT_EQ(vector_catalog_signature(labels, index), expected_signature(head + filters));
  // A label the schema lacks contributes no filter properties.
  const std::string none = "\x00\x00\x00\x00\x00\x00\x00\x00"s;
  EXPECT_EQ(vector_catalog_signature({}, index), expected_signature(head + none));
}

TEST(CatalogSignature, SignaturesOfTheManifestsCurrentDefinitionsInWorkOrder) {
  Manifest m;
  m.text_indexes = {{"t", "Doc", {"title"}}, {"t", "Other", {}}};
  m.vector_indexes = {{"v", "Doc", "e", 3, VectorMetric::Cosine, 8, 16, 1.0f}};
  const SearchIndexWorkItem items[] = {
      {"v", SearchIndexKind::Vector, false}, {"gone", SearchIndexKind::Text, false},
      {"t", SearchIndexKind::Text, true},    {"t", SearchIndexKind::Text, false},
      {"t", SearchIndexKind::Vector, false},  // no vector index of that name
  };
  const auto out = search_index_signatures(items, m);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].index_name, "v");
  EXPECT_EQ(out[0].table_kind, SstKind::VectorGraph);
  EXPECT_EQ(out[0].catalog_signature, vector_catalog_signature({}, m.vector_indexes[0]));
  EXPECT_EQ(out[1].index_name, "t");
  EXPECT_EQ(out[1].table_kind, SstKind::TextIndex);
  EXPECT_EQ(out[1].catalog_signature, text_catalog_signature(m.text_indexes[0]));
}

}  // namespace
}  // namespace zelkra::catalog::search_lsm
