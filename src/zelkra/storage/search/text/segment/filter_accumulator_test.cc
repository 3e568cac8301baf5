/*
 * Runs sorted (property, value, ordinal) triples through a FilterAccumulator and checks the spool
 * records it leaves, then in several tests passes that spool to write_filter_postings and decodes
 * the object's blocks again. Expected results come from the input itself: the random tests keep a
 * map of property to value to ordinal set and walk it in step with the returned directory. The
 * accumulator needs its calls in a fixed order, add in key order, then close_keyspace, then
 * end_spool, and one helper does this for the tests that want a whole spool. Refusals are matched
 * by their exact message.
 */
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

// The budget B of these tests; B / 8 = 32,768 bytes serves both as the default W and as the
// default R.
constexpr uint64_t kFilterTestBudget = 262'144;

using Input = std::vector<std::tuple<std::string, FilterValue, uint64_t>>;

// The resident limit can be lowered apart from the workspace, so a case can run out of record or
// directory room while its open posting still has the full 32,768 bytes.
FilterLimits limits(uint64_t documents, uint64_t cap = 4096,
                    uint64_t resident = kFilterTestBudget / 8) {
  return FilterLimits{documents, kFilterTestBudget / 8, resident, cap};
}

// The sorted property names of `input`.
std::vector<std::string> properties_of(const Input& input) {
  std::set<std::string> names;
  for (const auto& [p, v, o] : input) names.insert(p);
  return {names.begin(), names.end()};
}

// Feeds (property, value, ordinal) triples in sort-key order and ends the spool, advertising
// the properties of the input.
FilterSpool accumulate_within(const Input& input, FilterLimits l) {
  std::vector<SortRecord> records;
  for (const auto& [p, v, o] : input)
    records.push_back(SortRecord::native_filter(filter_sort_key(p, v), o));
  // The accumulator takes ordinals of one key only in strictly increasing order and a property's
  // records only as one contiguous range, so input listed in another order has to be sorted first.
  std::sort(records.begin(), records.end());
  FilterAccumulator acc(SpoolTempFile::create(), l);
  for (const SortRecord& r : records) acc.add(r);
  acc.close_keyspace();
  // end_spool can be called only on an rvalue, hence the move; the accumulator is not used after
  // it.
  return std::move(acc).end_spool(properties_of(input));
}

FilterSpool accumulate(uint64_t documents, const Input& input, uint64_t cap = 4096) {
  return accumulate_within(input, limits(documents, cap));
}

// The ordinals of one posting's raw bytes.
std::vector<uint64_t> ordinals_of(std::string_view raw, PostingKind kind, uint64_t cardinality) {
  std::vector<uint64_t> out;
  if (kind == PostingKind::Dense) {
    // Bit i % 8 of byte i / 8, lowest bit first, stands for ordinal i. The scan covers the whole
    // bitmap and not just the document count, so a stray bit in the padding shows up as an extra
    // ordinal. The cardinality plays no part here and needs its own check.
    for (uint64_t i = 0; i < raw.size() * 8; ++i) {
      if (static_cast<uint8_t>(raw[i / 8]) >> (i % 8) & 1) out.push_back(i);
    }
    return out;
  }
  size_t position = 0;
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < cardinality; ++i) {
    // The first varint is the ordinal itself and each later one is the distance from the ordinal
    // before it.
    const uint64_t v = read_sparse_varint(raw, position);
    ordinal = i == 0 ? v : ordinal + v;
    out.push_back(ordinal);
  }
  // Bytes left after the stated number of varints mean that the cardinality and the length
  // disagree.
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
  // Ordinals 3, 500 and 999 are stored as 3, 497 and 499. 497 is 3 * 128 + 113, so its low seven
  // bits with the continuation bit give f1 and the rest gives 03; 499 gives f3 03 in the same way.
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
    // The bitmap is 16 bytes and not 13, because its size is rounded up to whole 8-byte words: 100
    // bits need two of them.
    EXPECT_EQ(raw.size(), count >= 16 ? 16u : count);
    std::vector<uint64_t> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ordinals_of(raw, r.encoding, r.cardinality), expected);
    if (count == 100) {
      // Byte 12 holds bits 96 to 103, of which 96 to 99 are set, giving 0f. The explicit length 4
      // is needed because the literal contains NUL bytes, at which a plain conversion to string
      // would stop.
      EXPECT_EQ(raw.substr(12), std::string("\x0f\0\0\0", 4));  // bits 100..127 clear
    }
  }
}

// Each block uses a fresh accumulator, so a refused add cannot influence the next case. Ordinal 10
// with 10 documents is one past the last valid ordinal, 9, and is refused with the same message as
// a repeated one.
TEST(TextV4FilterAccumulator, RefusesRepeatedOrdinalsAndForeignKeys) {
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
}

// The properties of one spool: its records' names and how many values each has.
std::map<std::string, size_t> values_per_property(const FilterSpool& spool) {
  std::map<std::string, size_t> out;
  for (const FilterSpoolRecord& r : spool.records) ++out[r.property];
  return out;
}

// A property whose postings do not fit is left out whole; the others keep every value.
TEST(TextV4FilterAccumulator, LeavesOutPropertiesThatDoNotFit) {
  // Properties a (2 values), q (`q_values` values, each on ordinals `q_ordinals`), z (1 value).
  struct Case {
    const char* name;
    uint64_t documents;
    uint64_t q_values;
    uint64_t q_ordinals;
    FilterLimits limits;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> all{"a", "q", "z"};
  const std::vector<std::string> without_q{"a", "z"};
  // The case that just fits has to pass both charges. With 15 values of q the records take 194 +
  // 1,470 + 97 = 1,761 bytes and the output directory 233 + 1,392 + 145 = 1,770, both under 1,900.
  // In the two cases with 300,000 documents the ordinals of q lie 7 apart, so each gap is one byte
  // and the posting's size in bytes equals its number of ordinals: 30,000 stays below W = 32,768
  // and 40,000 does not.
  const Case cases[] = {
      {"at the distinct-value cap", 8, 4, 1, limits(8, 4), all},
      {"one value past the cap", 8, 5, 1, limits(8, 4), without_q},
      // W = 32 KiB; N = 300,000 needs a 37,504-byte bitmap, and 40,000 ordinals pass W as gaps.
      {"bitmap above the workspace", 300'000, 1, 40'000, limits(300'000), without_q},
      {"sparse posting within the workspace", 300'000, 1, 30'000, limits(300'000), all},
      // A record charges 88 + 1 + the value (8 bytes for a and z, 9 for q): a's two and q's
      // first 18 pass 1,900, and q is the larger.
      {"records above R", 8, 20, 1, limits(8, 4096, 1'900), without_q},
      {"records within R", 8, 15, 1, limits(8, 4096, 1'900), all},
      // The records take 389; the output directory 56 + 1 per property and 80 + the value per
      // value, 524: a, the dearest at 233, goes.
      {"output directory above R", 8, 1, 1, limits(8, 4096, 450), {"q", "z"}},
  };
  for (const Case& c : cases) {
    Input input;
    for (int v = 0; v < 2; ++v)
      input.emplace_back("a", FilterValue::str("value-a" + std::to_string(v)), v);
    for (uint64_t v = 0; v < c.q_values; ++v) {
      for (uint64_t o = 0; o < c.q_ordinals; ++o) {
        input.emplace_back("q", FilterValue::str("value-" + std::to_string(100 + v)),
                           (o * 7 + v) % c.documents);
      }
    }
    input.emplace_back("z", FilterValue::str("value-zz"), 0);
    std::sort(input.begin(), input.end());
    // A triple given twice would reach the accumulator as a repeated ordinal of one key and be
    // refused.
    input.erase(std::unique(input.begin(), input.end()), input.end());
    FilterSpool spool = accumulate_within(input, c.limits);
    EXPECT_EQ(spool.properties, c.kept) << c.name;
    EXPECT_EQ(spool.left_out_count, 3 - c.kept.size()) << c.name;
    const std::map<std::string, size_t> counts{{"a", 2}, {"q", c.q_values}, {"z", 1}};
    std::map<std::string, size_t> want;
    for (const std::string& name : c.kept) want[name] = counts.at(name);
    EXPECT_EQ(values_per_property(spool), want) << c.name;
    EXPECT_LE(spool.resident_estimate, c.limits.resident_budget) << c.name;
    SpoolTempFile out = SpoolTempFile::create();
    // Copied before the spool is moved into the writer, which takes it by value; a span over
    // spool.properties would point into the moved object.
    const std::vector<std::string> properties = spool.properties;
    // The writer is given B and the accumulator R = B / 8, so the resident budget is multiplied by
    // 8 to hold both to the same limit.
    const FilterPostingsResult result = write_filter_postings(
        out, std::move(spool), properties, c.documents, c.limits.resident_budget * 8, 3);
    ASSERT_EQ(result.directory.size(), c.kept.size()) << c.name;
  }
}

// Random properties and values under small budgets and caps: whatever is left out, every kept
// property holds exactly its input postings and both budgets hold.
TEST(TextV4FilterAccumulator, KeptPropertiesAreCompleteUnderRandomBudgets) {
  std::mt19937_64 rng(29);
  for (int round = 0; round < 40; ++round) {
    const uint64_t n = 1 + rng() % 500;
    std::map<std::string, std::map<FilterValue, std::set<uint64_t>>> truth;
    Input input;
    const int property_count = 1 + static_cast<int>(rng() % 5);
    for (int p = 0; p < property_count; ++p) {
      // Every property repeats a letter of its own, so names of differing lengths never collide.
      const std::string name(1 + rng() % 4, static_cast<char>('a' + p));
      const uint64_t distinct = 1 + rng() % 60;
      for (uint64_t o = 0; o < n; ++o) {
        if (rng() % 3 == 0) continue;
        const FilterValue v =
            FilterValue::str(std::string(rng() % 6, 'x') + std::to_string(rng() % distinct));
        // A property enters truth only with its first ordinal. One whose documents were all
        // skipped is missing from the input as well, which is why the totals below use
        // truth.size() and not property_count.
        if (truth[name][v].insert(o).second) input.emplace_back(name, v, o);
      }
    }
    const FilterLimits l = limits(n, 1 + rng() % 50, 500 + rng() % 4000);
    FilterSpool spool = accumulate_within(input, l);
    EXPECT_LE(spool.resident_estimate, l.resident_budget);
    const std::vector<std::string> kept = spool.properties;
    EXPECT_EQ(kept.size() + spool.left_out_count, truth.size());
    for (const std::string& name : kept) EXPECT_LE(truth[name].size(), l.distinct_value_cap);
    SpoolTempFile out = SpoolTempFile::create();
    const FilterPostingsResult result =
        write_filter_postings(out, std::move(spool), kept, n, l.resident_budget * 8, 3);
    out.sync();
    const std::string object = out.read_at(0, out.file_length());
    ASSERT_EQ(result.directory.size(), kept.size());
    for (const auto& property : result.directory) {
      const auto& values = truth[property.property];
      ASSERT_EQ(property.values.size(), values.size()) << property.property;
      // The map iterates in FilterValue's own ordering, so walking it beside the directory also
      // checks that the values come in filter order.
      auto it = values.begin();
      for (const auto& ref : property.values) {
        EXPECT_EQ(ref.value, it->first);
        const std::string raw = read_block(object, ref.block, "filter posting block");
        const std::vector<uint64_t> got = ordinals_of(raw, ref.posting_kind, ref.cardinality);
        EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), it->second);
        ++it;
      }
    }
  }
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
      // The first 300 documents draw from all eight values and the rest from the first two. Those
      // two expect about 158 ordinals per property, more than the 88-byte bitmap of 700 documents,
      // while the other six expect about 25, so both encodings should occur.
      const FilterValue& v = pool[rng() % (o < 300 ? 8 : 2)];
      truth[property][v].insert(o);
      input.emplace_back(property, v, o);
    }
  }
  FilterSpool spool = accumulate(n, input);
  SpoolTempFile out = SpoolTempFile::create();
  // Four bytes ahead of the postings show that block offsets count from the start of the object
  // and not from the first posting.
  out.write_all("head");
  // No document holds c, which must still get a directory entry, with the full row count and no
  // values.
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
      // Blocks must follow one another without gaps in directory order; the check after the loop
      // adds that nothing follows the last one.
      EXPECT_EQ(ref.block.offset, expected_offset);
      expected_offset += ref.block.stored_len;
      const std::string raw = read_block(object, ref.block, "filter posting block");
      // A posting may be as long as the bitmap but no longer, whichever encoding it has.
      EXPECT_LT(raw.size(), dense_filter_bytes(n) + 1);
      const std::vector<uint64_t> got = ordinals_of(raw, ref.posting_kind, ref.cardinality);
      EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), it->second);
      // For a dense posting this is the check that covers the stored cardinality, since
      // ordinals_of ignores it there.
      EXPECT_EQ(ref.cardinality, it->second.size());
      ++it;
    }
  }
  EXPECT_EQ(expected_offset, object.size());
  EXPECT_TRUE(result.directory[2].values.empty());
  // Pins the head of the filter order to a literal value, independent of the map the loop compares
  // with.
  EXPECT_EQ(result.directory[0].values[0].value, FilterValue::boolean(false));
}

// The first block spools a and b but lists only a to the writer, which must refuse b instead of
// dropping it.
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
    // The posting of a is the single byte 00, for ordinal 0. Overwriting it with 01 keeps the
    // length and still reads as a valid ordinal of two documents, so the checksum is what tells
    // the difference.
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
