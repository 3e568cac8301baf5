/*
 * Checks the signatures against hash inputs spelled out byte by byte, and the JSON forms against
 * literal text. Expected signatures come from expected_signature, which applies the prefix and hex
 * digits on its own but shares the BLAKE3 function with the code under test, so what the tests pin
 * is the layout of the input. The remaining cases cover lookup by name in a Manifest, with shared,
 * absent and excluded names. Each test builds its own labels and descriptors, so they can run in
 * any order.
 */
#include "zelkra/catalog/catalog_signature.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "zelkra/core/hash/blake3.h"

namespace zelkra::catalog::search_lsm {
namespace {

using namespace std::string_literals;

// Formats with fmt instead of the production digit table, so a mistake in that table would show up
// as a mismatch.
std::string expected_signature(const std::string& input) {
  std::string out = "search-lsm-v1:";
  for (const uint8_t b : core::blake3(input)) out += fmt::format("{:02x}", b);
  return out;
}

// Spelled out again so that a change to the production constant fails these tests.
const std::string kDomain = "zelkra-search-lsm-catalog";

// Pins the descriptor-only layout, then shows which changes to the property list the signature
// ignores.
TEST(CatalogSignature, TextSignatureHashesNameLabelAndSortedDistinctProperties) {
  const TextIndexDescriptor index{"txt", "Doc", {"title", "body", "title"}};
  // The s suffix keeps the zero bytes, at which a plain C string would end. Lengths and texts are
  // separate literals because a hex escape swallows the hex digits after it: "\x00body" would
  // start with the single escape \x00b.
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
  // 14 characters of prefix plus two digits for each of the 32 digest bytes.
  EXPECT_EQ(text_catalog_signature(index).size(), 78u);
  // Another order without the repeat gives the same sorted, distinct list, hence the same
  // signature.
  EXPECT_EQ(text_catalog_signature({"txt", "Doc", {"body", "title"}}),
            text_catalog_signature(index));
  // Dropping a distinct property does change the input.
  EXPECT_NE(text_catalog_signature({"txt", "Doc", {"body"}}), text_catalog_signature(index));
}

// Builds one label up in stages, from absent, through properties that all fail the filter test, to
// two that pass, and compares the signature at each stage.
TEST(CatalogSignature, SearchLsmTextSignatureAddsTheLabelsFilterSchema) {
  using K = DataType::Kind;
  const TextIndexDescriptor index{"txt", "Doc", {"title", "body", "title"}};
  auto prop = [](const char* name, K kind, bool indexed, bool unique) {
    PropertyDef def;
    def.name = name;
    def.data_type.kind = kind;
    def.indexed = indexed;
    def.unique = unique;
    return def;
  };
  std::map<std::string, LabelDef> labels;
  // Without the label, and with a label without filter properties, the input still ends in
  // u16 1 and a count of 0, so the two text signatures never agree.
  const std::string descriptor_input = kDomain + "\x01\x00"s + "\x01"s +
                                       "\x03\x00\x00\x00\x00\x00\x00\x00"
                                       "txt"s +
                                       "\x03\x00\x00\x00\x00\x00\x00\x00"
                                       "Doc"s +
                                       "\x01\x00"s + "\x02\x00\x00\x00\x00\x00\x00\x00"s +
                                       "\x04\x00\x00\x00\x00\x00\x00\x00"
                                       "body"s +
                                       "\x05\x00\x00\x00\x00\x00\x00\x00"
                                       "title"s;
  // The schema part is ten bytes here: u16 1 and eight zero bytes for the count.
  const std::string no_filters =
      expected_signature(descriptor_input + "\x01\x00"s + std::string(8, '\0'));
  EXPECT_EQ(text_lsm_catalog_signature(labels, index), no_filters);
  EXPECT_NE(text_lsm_catalog_signature(labels, index), text_catalog_signature(index));
  // Each property fails for a different reason: n by its type, u because it is unique, plain
  // because it is not indexed.
  labels["Doc"].properties = {prop("n", K::Int64, true, false), prop("u", K::Utf8, true, true),
                              prop("plain", K::Utf8, false, false)};
  EXPECT_EQ(text_lsm_catalog_signature(labels, index), no_filters);
  EXPECT_TRUE(native_filter_properties(labels, "Doc").empty());

  // Added as lang, then flag, while the expected bytes have flag first, which shows that the
  // schema is sorted by name.
  labels["Doc"].properties.push_back(prop("lang", K::Utf8, true, false));
  labels["Doc"].properties.push_back(prop("flag", K::Bool, true, false));
  // After each name come type, indexed and unique: 00 01 00 for the Bool flag, 05 01 00 for the
  // Utf8 lang.
  const std::string with_filters = expected_signature(
      descriptor_input + "\x01\x00"s + "\x02\x00\x00\x00\x00\x00\x00\x00"s +
      "\x04\x00\x00\x00\x00\x00\x00\x00"
      "flag"s +
      "\x00\x01\x00"s + "\x04\x00\x00\x00\x00\x00\x00\x00"s + "lang"s + "\x05\x01\x00"s);
  EXPECT_EQ(text_lsm_catalog_signature(labels, index), with_filters);
  EXPECT_NE(text_lsm_catalog_signature(labels, index), text_catalog_signature(index));
  EXPECT_EQ(native_filter_properties(labels, "Doc"), (std::vector<std::string>{"flag", "lang"}));
  EXPECT_TRUE(native_filter_properties(labels, "Other").empty());

  // By name: none unless exactly one definition of that kind has the name.
  Manifest m;
  m.schema.labels = labels;
  m.text_indexes = {index};
  EXPECT_EQ(catalog_signature_by_name(m, SearchIndexKind::Text, "txt"), with_filters);
  // Each kind has its own list, so a text index name is not found among the vector indexes.
  EXPECT_EQ(catalog_signature_by_name(m, SearchIndexKind::Vector, "txt"), std::nullopt);
  EXPECT_EQ(catalog_signature_by_name(m, SearchIndexKind::Text, "other"), std::nullopt);
  // Even an identical copy makes the name ambiguous, and the lookup then gives nothing.
  m.text_indexes.push_back(index);
  EXPECT_EQ(catalog_signature_by_name(m, SearchIndexKind::Text, "txt"), std::nullopt);
}

// Covers the JSON text of both kinds, then the pairing of signature and JSON for a definition
// looked up by name.
TEST(CatalogSignature, DescriptorJsonFormsAndDescriptions) {
  using K = DataType::Kind;
  auto prop = [](const char* name, K kind, bool indexed, bool unique) {
    PropertyDef def;
    def.name = name;
    def.data_type.kind = kind;
    def.indexed = indexed;
    def.unique = unique;
    return def;
  };
  Manifest m;
  // Three of the five are listed in the vector JSON: z is indexed, b only unique, id both. n drops
  // out by type and off for having neither flag. The names are out of order here, so the expected
  // b, id, z also checks the sort.
  m.schema.labels["Doc"].properties = {
      prop("z", K::LargeUtf8, true, false), prop("id", K::Utf8, true, true),
      prop("n", K::Int64, true, false), prop("b", K::Bool, false, true),
      prop("off", K::Utf8, false, false)};
  // Two text definitions share a name but not a label, so that a lookup returning the second one
  // would be noticed.
  m.text_indexes = {{"txt", "Doc", {"title", "body", "title"}}, {"txt", "Other", {}}};
  m.vector_indexes = {
      {"emb", "Doc", "v", 3, VectorMetric::Dot, 16, 32, 1.5f, VectorQuantization::Int8}};
  // The repeated title stays, although the signature of the same descriptor counts it once.
  EXPECT_EQ(serialize_text_descriptor_json(m.text_indexes[0]),
            R"({"name":"txt","label":"Doc","properties":["title","body","title"]})");
  // 1.5 has an exact binary form, so the expected text does not depend on how floats are rounded.
  EXPECT_EQ(serialize_vector_descriptor_json(m.schema.labels, m.vector_indexes[0]),
            R"([{"name":"emb","label":"Doc","property":"v","dim":3,"metric":"dot","r":16,)"
            R"("l_build":32,"alpha":1.5,"quantization":"int8"},)"
            R"([["b","Bool",false,true],["id","Utf8",true,true],["z","LargeUtf8",true,false]]])");
  // One copy covers two edge cases: a NaN alpha becomes null, and an unknown label still writes an
  // empty filter list as the second element.
  VectorIndexDescriptor nan = m.vector_indexes[0];
  nan.alpha = std::numeric_limits<float>::quiet_NaN();
  nan.label = "Missing";
  EXPECT_EQ(serialize_vector_descriptor_json(m.schema.labels, nan),
            R"([{"name":"emb","label":"Missing","property":"v","dim":3,"metric":"dot","r":16,)"
            R"("l_build":32,"alpha":null,"quantization":"int8"},[]])");
  // The first definition of a shared name is described; a missing one gives nothing.
  EXPECT_EQ(describe_search_indexes(m, SearchIndexKind::Text, "txt"),
            (std::vector<std::string>{text_catalog_signature(m.text_indexes[0]),
                                      serialize_text_descriptor_json(m.text_indexes[0])}));
  EXPECT_EQ(describe_search_indexes(m, SearchIndexKind::Vector, "emb"),
            (std::vector<std::string>{
                vector_catalog_signature(m.schema.labels, m.vector_indexes[0]),
                serialize_vector_descriptor_json(m.schema.labels, m.vector_indexes[0])}));
  EXPECT_TRUE(describe_search_indexes(m, SearchIndexKind::Vector, "txt").empty());
}

// Pins the whole vector layout, with parameters whose bytes show the order and width of the
// fields.
TEST(CatalogSignature, VectorSignatureHashesParametersAndNativeFilterProperties) {
  using K = DataType::Kind;
  std::map<std::string, LabelDef> labels;
  // The last two flags are unique and indexed, in that order. The flag before them does not reach
  // the hash: it is set for the property named flag, whose bytes still end in 00 01 00. emb and n
  // fail by type, which leaves a, flag and title.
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
  // After the texts come dim 384 (80 01), metric 1, r 64 (40), l_build 128 (80), alpha 1.2f (9a 99
  // 99 3f) and quantization 1. The closing 01 00 already belongs to the filter schema.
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
  // A count of 3, then the filters by name; LargeUtf8 is hashed as 6, Bool as 0 and Utf8 as 5.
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

// Mixes items that are found, unknown, excluded and of the wrong kind, and expects only the found
// ones, in item order.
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
  // An ASSERT, because the lines below index out[0] and out[1] and must not run on a shorter
  // result.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].index_name, "v");
  EXPECT_EQ(out[0].table_kind, SstKind::VectorGraph);
  // An empty label map matches because this manifest's schema has no labels, so both inputs end in
  // a filter count of 0.
  EXPECT_EQ(out[0].catalog_signature, vector_catalog_signature({}, m.vector_indexes[0]));
  EXPECT_EQ(out[1].index_name, "t");
  EXPECT_EQ(out[1].table_kind, SstKind::TextIndex);
  // Expects the first of the two definitions named t, in the descriptor-only form.
  EXPECT_EQ(out[1].catalog_signature, text_catalog_signature(m.text_indexes[0]));
}

}  // namespace
}  // namespace zelkra::catalog::search_lsm
