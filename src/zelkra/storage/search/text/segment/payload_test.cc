/*
 * Checks how property values become the searchable payloads of text and vector entries. The tests
 * follow the path of the data: a single value to a filter value, a property map to a payload
 * source, a source to a tokenized payload, and that payload to a fingerprint. Expected hashes are
 * computed over bytes laid out by hand, so a change of encoding fails here even if the code still
 * agrees with itself.
 */
#include "zelkra/storage/search/text/segment/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using core::Value;

TEST(TextV4NativeFilterValue, ConvertsScalarsAndSkipsTheRest) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    std::optional<FilterValue> expected;
  };
  const Case cases[] = {
      {Value::boolean(true), FilterValue::boolean(true)},
      {Value::i64(-4), FilterValue::i64(-4)},
      {Value::f64(2.5), FilterValue::f64(2.5)},
      {Value::f64(-0.0), FilterValue::f64(0.0)},
      {Value::f64(std::nan("")), std::nullopt},
      {Value::f64(-inf), std::nullopt},
      {Value::str("x"), FilterValue::str("x")},
      {Value::bytes({0, 255}), FilterValue::byte_string(std::string("\0\xff", 2))},
      {Value::date(-2), FilterValue::date(-2)},
      {Value::datetime(5), FilterValue::date_time(5)},
      {Value::null(), std::nullopt},
      {Value::vec({1.0f}), std::nullopt},
      {Value::vec_i8({1}, 1.0f), std::nullopt},
      {Value::list({Value::i64(1)}), std::nullopt},
      {Value::map({}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_filter_value_from_value(c.value), c.expected) << c.value.debug();
  }
  // Negative zero differs from positive zero only in its sign bit and compares equal as a double,
  // so the raw bits are read to prove that the sign was dropped.
  const auto zero = native_filter_value_from_value(Value::f64(-0.0));
  EXPECT_EQ(zero->bits, 0u);  // stored as +0.0
}

TEST(TextV4PayloadSource, JoinsStringTextPropertiesAndCollectsAdvertisedFilters) {
  const std::vector<std::string> text = {"title", "body"};
  const std::vector<std::string> advertised = {"year", "tag"};
  struct Case {
    const char* name;
    core::PropertyMap properties;
    bool has_label;
    // Empty when no source may be produced at all, which is different from a source whose text is
    // the empty string.
    std::optional<std::string> expected_text;
  };
  const Case cases[] = {
      {"both",
       {{"title", Value::str("Hello")}, {"body", Value::str("World")}},
       true,
       "Hello World"},
      {"title absent", {{"body", Value::str("World")}}, true, "World"},
      {"body not a string", {{"body", Value::i64(3)}}, true, std::nullopt},
      {"empty string counts", {{"title", Value::str("")}}, true, ""},
      {"no label", {{"title", Value::str("Hello")}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto source =
        text_v4_payload_source_from_properties(text, c.properties, c.has_label, advertised);
    ASSERT_EQ(source.has_value(), c.expected_text.has_value()) << c.name;
    if (source) {
      EXPECT_EQ(source->text, *c.expected_text) << c.name;
    }
  }
  // Of the two advertised names only year survives: tag holds a NaN, which has no filter value,
  // while other would convert but is not advertised.
  const core::PropertyMap properties = {{"title", Value::str("t")},
                                        {"year", Value::i64(2020)},
                                        {"tag", Value::f64(std::nan(""))},
                                        {"other", Value::i64(1)}};
  const auto source = text_v4_payload_source_from_properties(text, properties, true, advertised);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->native_filters, (FilterValueMap{{"year", FilterValue::i64(2020)}}));
}

TEST(TextV4PayloadSource, VectorSourceChecksDimensionFinitenessAndCosineZero) {
  catalog::VectorIndexDescriptor index;
  index.property = "v";
  index.dim = 2;
  const std::vector<std::string> advertised = {"k"};
  const auto source = [&](Value v, catalog::VectorMetric metric) {
    index.metric = metric;
    return vector_v6_payload_source_from_properties(index, advertised, true,
                                                    {{"v", std::move(v)}, {"k", Value::str("a")}});
  };
  // Quantized components are multiplied by their scale: 2 * 0.5 = 1.0 and -1 * 0.5 = -0.5.
  const auto quantized = source(Value::vec_i8({2, -1}, 0.5f), catalog::VectorMetric::Cosine);
  ASSERT_TRUE(quantized);
  EXPECT_EQ(quantized->components, (std::vector<float>{1.0f, -0.5f}));
  EXPECT_EQ(quantized->native_filters, (FilterValueMap{{"k", FilterValue::str("a")}}));
  // A zero vector has no direction, so cosine similarity is undefined for it, while dot product
  // and Euclidean distance still work.
  EXPECT_FALSE(source(Value::vec({0, 0}), catalog::VectorMetric::Cosine));
  EXPECT_TRUE(source(Value::vec({0, 0}), catalog::VectorMetric::Dot));
  EXPECT_TRUE(source(Value::vec({0, 0}), catalog::VectorMetric::Euclidean));
  // Dot accepts even the zero vector above, so these refusals come from the value itself: three
  // components against dim 2, a NaN, and a string, which is not parsed.
  EXPECT_FALSE(source(Value::vec({1, 2, 3}), catalog::VectorMetric::Dot));
  EXPECT_FALSE(source(Value::vec({1, std::nanf("")}), catalog::VectorMetric::Dot));
  EXPECT_FALSE(source(Value::str("1,2"), catalog::VectorMetric::Dot));
  // The vector is valid and the metric is still Dot from the last lambda call, so the false flag
  // alone causes the refusal.
  EXPECT_FALSE(vector_v6_payload_source_from_properties(index, advertised, false,
                                                        {{"v", Value::vec({1, 2})}}));
}

TEST(TextV4Payload, FingerprintCoversTokensInOrderAndFilters) {
  const TextV4Payload empty;
  // With no tokens and no filters the encoding is the domain followed by two zero counts of 8
  // bytes each, hence the 16 zero bytes.
  EXPECT_EQ(text_v4_payload_fingerprint(empty),
            core::nonzero_xxh3_64(std::string(kPayloadDomain) + std::string(16, '\0')));

  const TextV4Payload payload =
      text_v4_payload_from_properties({"Hello hello WORLD", {{"year", FilterValue::i64(1)}}});
  EXPECT_EQ(payload.tokens, (std::vector<std::string>{"hello", "hello", "world"}));
  // The encoding order is the domain, the token count, each token, the filter count, then the
  // filter's name, a u32 and the value. Repeated tokens are written again, so hello appears twice.
  core::BinaryWriter w{std::string(kPayloadDomain)};
  w.count(3);
  w.string("hello");
  w.string("hello");
  w.string("world");
  w.count(1);
  w.string("year");
  w.u32(1);
  w.i64(1);
  EXPECT_EQ(text_v4_payload_fingerprint(payload), core::nonzero_xxh3_64(w.data()));

  const TextV4Payload a = text_v4_payload_from_properties({"one two", {}});
  const TextV4Payload b = text_v4_payload_from_properties({"two one", {}});
  EXPECT_FALSE(text_v4_payloads_equal(a, b));
  EXPECT_NE(text_v4_payload_fingerprint(a), text_v4_payload_fingerprint(b));
  EXPECT_TRUE(text_v4_payloads_equal(a, text_v4_payload_from_properties({"One, two!", {}})));
  EXPECT_FALSE(text_v4_payloads_equal(
      a, text_v4_payload_from_properties({"one two", {{"k", FilterValue::boolean(false)}}})));
  EXPECT_EQ(text_v4_reconciled_payload({"Hello hello WORLD", {{"year", FilterValue::i64(1)}}}),
            text_v4_payload_fingerprint(payload));
}

TEST(TextV4Payload, RefusesEmptyAndUnadvertisedFilterNames) {
  EXPECT_THROW_MESSAGE(text_v4_payload_from_properties({"x", {{"", FilterValue::i64(1)}}}),
                       StorageError, "invariant violation: native-filter property name is empty");
  const std::vector<std::string> advertised = {"a", "c"};
  const TextV4Payload with_b = text_v4_payload_from_properties({"x", {{"b", FilterValue::i64(1)}}});
  const TextV4Payload with_c = text_v4_payload_from_properties({"x", {{"c", FilterValue::i64(1)}}});
  const TextV4Payload plain = text_v4_payload_from_properties({"x", {}});
  EXPECT_THROW_MESSAGE(
      validate_text_v4_payload(advertised, &with_b), StorageError,
      "precondition failed: text v4 payload contains an unadvertised native-filter property");
  // These calls pass by returning, since an uncaught StorageError fails the test. A null payload
  // has no filters to check and is accepted.
  validate_text_v4_payload(advertised, &with_c);
  validate_text_v4_payload({}, &plain);
  validate_text_v4_payload({}, nullptr);
  EXPECT_THROW(validate_text_v4_payload({}, &with_c), StorageError);
}

TEST(TextV4Payload, FlushDigestEntryFeedsIdLsnAndOptionalFingerprints) {
  core::NodeId id;
  id.bytes[15] = 7;
  core::Xxh3Stream stream;
  search_flush_digest_entry(stream, id, 9, std::nullopt, 0x0102);
  std::string expected(16, '\0');
  expected[15] = 7;
  // The number 9 takes 8 bytes, lowest first. The explicit lengths keep the zero bytes, which
  // would otherwise end the C string early.
  expected += std::string("\x09\0\0\0\0\0\0\0", 8);
  // An absent fingerprint is a single 0 byte; a present one is a 1 byte and then 8 bytes, lowest
  // first, so 0x0102 becomes 02 01 and six zeros.
  expected += std::string("\0", 1);
  expected += std::string("\x01\x02\x01\0\0\0\0\0\0", 9);
  EXPECT_EQ(stream.digest(), core::xxh3_64(expected));
}

}  // namespace
}  // namespace zelkra::storage::text_v4
