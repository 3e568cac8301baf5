#include "zelkra/storage/search/text/segment/filter_accumulator.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <tuple>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/filter_section.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using search::FilterValue;
using search::PostingKind;

constexpr uint64_t kFilterTestBudget = 262'144;

FilterLimits limits(uint64_t documents, uint64_t cap = 4096) {
  return FilterLimits{documents, kFilterTestBudget / 8, kFilterTestBudget / 8, cap};
}

// Feeds (property, value, ordinal) triples in sort-key order and ends the spool.
FilterSpool accumulate(uint64_t documents,
                       const std::vector<std::tuple<std::string, FilterValue, uint64_t>>& input,
                       uint64_t cap = 4096) {
  std::vector<SortRecord> records;
  for (const auto& [p, v, o] : input)
    records.push_back(SortRecord::native_filter(filter_sort_key(p, v), o));
  std::sort(records.begin(), records.end());
  FilterAccumulator acc(SpoolTempFile::create(), limits(documents, cap));
  for (const SortRecord& r : records) acc.add(r);
  acc.close_keyspace();
  return std::move(acc).end_spool();
}

// The ordinals of one posting's raw bytes.
std::vector<uint64_t> ordinals_of(std::string_view raw, PostingKind kind, uint64_t cardinality) {
  std::vector<uint64_t> out;
  if (kind == PostingKind::Dense) {
    for (uint64_t i = 0; i < raw.size() * 8; ++i) {
      if (static_cast<uint8_t>(raw[i / 8]) >> (i % 8) & 1) out.push_back(i);
    }
    return out;
  }
  size_t position = 0;
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < cardinality; ++i) {
    const uint64_t v = read_sparse_varint(raw, position);
    ordinal = i == 0 ? v : ordinal + v;
    out.push_back(ordinal);
  }
  EXPECT_EQ(position, raw.size());
  return out;
}

TEST(TextV4FilterAccumulator, SparsePostingIsTheOrdinalGaps) {
  FilterSpool spool = accumulate(1000, {{"p", FilterValue::i64(1), 3},
                                        {"p", FilterValue::i64(1), 500},
                                        {"p", FilterValue::i64(1), 999}});
  ASSERT_EQ(spool.records.size(), 1u);
  const FilterSpoolRecord& r = spool.records[0];
  EXPECT_EQ(r.encoding, PostingKind::Sparse);
  EXPECT_EQ(r.cardinality, 3u);
  EXPECT_EQ(spool.file.read_at(r.offset, r.length), "\x03\xf1\x03\xf3\x03");
}

TEST(TextV4FilterAccumulator, TurnsDenseWhenTheSparseFormReachesTheBitmapSize) {
  // N = 100: D = 16 bytes. Ordinals 0..14 take 15 one-byte varints; the 16th turns it dense.
  for (const uint64_t count : {15, 16, 100}) {
    std::vector<std::tuple<std::string, FilterValue, uint64_t>> input;
    for (uint64_t o = 0; o < count; ++o) input.emplace_back("p", FilterValue::boolean(true), o);
    FilterSpool spool = accumulate(100, input);
    const FilterSpoolRecord& r = spool.records.at(0);
    EXPECT_EQ(r.encoding, count >= 16 ? PostingKind::Dense : PostingKind::Sparse) << count;
    const std::string raw = spool.file.read_at(r.offset, r.length);
    EXPECT_EQ(raw.size(), count >= 16 ? 16u : count);
    std::vector<uint64_t> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ordinals_of(raw, r.encoding, r.cardinality), expected);
    if (count == 100) {
      EXPECT_EQ(raw.substr(12), std::string("\x0f\0\0\0", 4));  // bits 100..127 clear
    }
  }
}

TEST(TextV4FilterAccumulator, RefusesRepeatedOrdinalsForeignKeysAndTooManyValues) {
  const std::string key = filter_sort_key("p", FilterValue::i64(1));
  {
    FilterAccumulator acc(SpoolTempFile::create(), limits(10));
    acc.add(SortRecord::native_filter(key, 4));
    EXPECT_THROW_MESSAGE(
        acc.add(SortRecord::native_filter(key, 4)), StorageError,
        "invariant violation: text v4 filter ordinals are not strictly increasing");
  }
  {
    FilterAccumulator acc(SpoolTempFile::create(), limits(10));
    EXPECT_THROW_MESSAGE(
        acc.add(SortRecord::native_filter(key, 10)), StorageError,
        "invariant violation: text v4 filter ordinals are not strictly increasing");
  }
  {
    FilterAccumulator acc(SpoolTempFile::create(), limits(10));
    acc.close_keyspace();
    EXPECT_THROW_MESSAGE(acc.add(SortRecord::native_filter(key, 1)), StorageError,
                         "invariant violation: text v4 filter record appears outside the filter "
                         "keyspace");
  }
  std::vector<std::tuple<std::string, FilterValue, uint64_t>> input;
  for (int v = 0; v < 4; ++v) input.emplace_back("q", FilterValue::i64(v), 0);
  input.emplace_back("p", FilterValue::i64(0), 0);
  EXPECT_EQ(accumulate(4, input, 4).records.size(), 5u);
  input.emplace_back("q", FilterValue::i64(9), 1);
  EXPECT_THROW_MESSAGE(accumulate(4, input, 4), StorageError,
                       "precondition failed: text v4 filter property q exceeds explicit "
                       "distinct-value cap 4");
}

TEST(TextV4FilterAccumulator, DenseBitmapAboveTheWorkspaceIsRefused) {
  // W = 32 KiB; N = 300,000 needs a 37,504-byte bitmap.
  const std::string key = filter_sort_key("p", FilterValue::i64(1));
  FilterAccumulator acc(SpoolTempFile::create(), limits(300'000));
  for (uint64_t o = 0; o < 32'767; ++o) acc.add(SortRecord::native_filter(key, o));
  EXPECT_THROW_MESSAGE(acc.add(SortRecord::native_filter(key, 40'000)), StorageError,
                       "precondition failed: one text v4 filter posting exceeds the 32768-byte "
                       "block workspace");
}

// Random postings through the accumulator, the spool and the object: every block decodes to
// exactly the ordinals given, values in filter order, properties in list order.
TEST(TextV4FilterPostings, DirectoryDecodesToTheInputPostings) {
  std::mt19937_64 rng(11);
  const uint64_t n = 700;
  std::map<std::string, std::map<FilterValue, std::set<uint64_t>>> truth;
  std::vector<std::tuple<std::string, FilterValue, uint64_t>> input;
  const FilterValue pool[] = {FilterValue::f64(-1.0), FilterValue::f64(2.0),
                              FilterValue::f64(0.0),  FilterValue::boolean(false),
                              FilterValue::str("z"),  FilterValue::str(""),
                              FilterValue::date(-5),  FilterValue::i64(5)};
  for (uint64_t o = 0; o < n; ++o) {
    for (const char* property : {"a", "b"}) {
      if (rng() % 3 == 0) continue;
      const FilterValue& v = pool[rng() % (o < 300 ? 8 : 2)];
      truth[property][v].insert(o);
      input.emplace_back(property, v, o);
    }
  }
  FilterSpool spool = accumulate(n, input);
  SpoolTempFile out = SpoolTempFile::create();
  out.write_all("head");
  const std::vector<std::string> properties = {"a", "b", "c"};
  const FilterPostingsResult result =
      write_filter_postings(out, std::move(spool), properties, n, kFilterTestBudget, 3);
  out.sync();
  const std::string object = out.read_at(0, out.file_length());
  ASSERT_EQ(result.directory.size(), 3u);
  uint64_t expected_offset = 4;
  for (const auto& property : result.directory) {
    EXPECT_EQ(property.row_count, n);
    const auto& values = truth[property.property];
    ASSERT_EQ(property.values.size(), values.size()) << property.property;
    auto it = values.begin();
    for (const auto& ref : property.values) {
      EXPECT_EQ(ref.value, it->first);
      EXPECT_EQ(ref.block.offset, expected_offset);
      expected_offset += ref.block.stored_len;
      const std::string raw = read_block(object, ref.block, "filter posting block");
      EXPECT_LT(raw.size(), dense_filter_bytes(n) + 1);
      const std::vector<uint64_t> got = ordinals_of(raw, ref.posting_kind, ref.cardinality);
      EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), it->second);
      EXPECT_EQ(ref.cardinality, it->second.size());
      ++it;
    }
  }
  EXPECT_EQ(expected_offset, object.size());
  EXPECT_TRUE(result.directory[2].values.empty());
  EXPECT_EQ(result.directory[0].values[0].value, FilterValue::boolean(false));
}

TEST(TextV4FilterPostings, RefusesUnadvertisedPropertiesAndDamagedSpools) {
  const auto input = std::vector<std::tuple<std::string, FilterValue, uint64_t>>{
      {"a", FilterValue::i64(1), 0}, {"b", FilterValue::i64(1), 1}};
  {
    SpoolTempFile out = SpoolTempFile::create();
    const std::vector<std::string> properties = {"a"};
    EXPECT_THROW_MESSAGE(
        write_filter_postings(out, accumulate(2, input), properties, 2, kFilterTestBudget, 3),
        StorageError, "invariant violation: text v4 filter spool contains unadvertised property b");
  }
  {
    FilterSpool spool = accumulate(2, input);
    spool.file.write_at(spool.records[0].offset, "\x01");
    SpoolTempFile out = SpoolTempFile::create();
    const std::vector<std::string> properties = {"a", "b"};
    EXPECT_THROW_MESSAGE(
        write_filter_postings(out, std::move(spool), properties, 2, kFilterTestBudget, 3),
        StorageError, "invariant violation: text v4 filter spool checksum mismatch");
  }
}

}  // namespace
}  // namespace zelkra::storage::text_v4
