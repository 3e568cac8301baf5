/*
 * Exercises the native-filter posting build from single keys up to whole directories. The key and
 * varint tests call the codecs directly, pairing round trips with inputs that must be refused. The
 * posting tests send observations through fold_observations, which pushes them into a sorter,
 * builds the postings into a temporary file and copies that file into memory. posting_ordinals
 * then decodes one posting from the copy, so results can be compared with plain sets collected
 * while the observations were generated. Offsets in a directory make sense only against the bytes
 * of the same Folded.
 */
#include "zelkra/storage/search/vector/delta/filter_postings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/vector/delta/segment_reader.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::vector_v6 {
namespace {

using core::StorageError;

// The list mixes types on purpose: neighbours such as the largest i64 and 0.0 show that the tag
// byte outranks the value bytes. Comparing neighbours is enough, since strict order between each
// adjacent pair implies it for the whole list.
TEST(VectorV6FilterKeys, KeysSortAsTheFilterOrderWithNegativeFloatsLast) {
  // In the order the keys must sort: by tag, then by value; F64 by its raw bits.
  const std::vector<FilterValue> ordered = {
      FilterValue::boolean(false),
      FilterValue::boolean(true),
      FilterValue::i64(std::numeric_limits<int64_t>::min()),
      FilterValue::i64(-1),
      FilterValue::i64(0),
      FilterValue::i64(7),
      FilterValue::i64(std::numeric_limits<int64_t>::max()),
      FilterValue::f64(0.0),
      FilterValue::f64(1.5),
      FilterValue::f64(1e300),
      FilterValue::f64(-0.25),
      FilterValue::f64(-1.0),
      FilterValue::f64(-1e300),
      FilterValue::str(""),
      FilterValue::str("a"),
      FilterValue::str("ab"),
      FilterValue::str("b"),
      FilterValue::str("\xc3\xa9"),
      FilterValue::byte_string(std::string("\x00", 1)),
      FilterValue::byte_string("\xff"),
      FilterValue::date(-3),
      FilterValue::date(0),
      FilterValue::date(19'000),
      FilterValue::date_time(-1),
      FilterValue::date_time(1'700'000'000'000'000),
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    const std::string key = filter_value_key(ordered[i]);
    // The round trip runs for the first entry too, which has no predecessor to compare with.
    EXPECT_EQ(filter_value_from_key(key), ordered[i]) << i;
    if (i > 0) {
      EXPECT_LT(filter_value_key(ordered[i - 1]), key) << i;
      // The directory order (FilterValue's own) agrees with the key order.
      EXPECT_LT(ordered[i - 1], ordered[i]) << i;
    }
  }
  // Negative zero is stored as positive zero and keys alike.
  EXPECT_EQ(FilterValue::f64(-0.0).bits, 0u);
  // Without this folding, the sign bit would give negative zero a key of its own, sorted after the
  // positive values, and rows holding equal zeros would be split over two postings.
  EXPECT_EQ(filter_value_key(FilterValue::f64(-0.0)), filter_value_key(FilterValue::f64(0.0)));
  // 1 XOR 2^63 is 0x8000000000000001, written high byte first after tag 1. The explicit length 9
  // is needed because the literal holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(filter_value_key(FilterValue::i64(1)), std::string("\x01\x80\0\0\0\0\0\0\x01", 9));
  // Day -1 is 0xffffffff; flipping the top bit gives 0x7fffffff, just below day 0 at 0x80000000,
  // so negative days sort first.
  EXPECT_EQ(filter_value_key(FilterValue::date(-1)), std::string("\x05\x7f\xff\xff\xff", 5));
}

TEST(VectorV6FilterKeys, MalformedKeysAreRefused) {
  // In order: no tag at all, an unknown tag 7, a Bool of 2, a Bool without its byte, an I64 with
  // one byte instead of eight, a Date with five bytes instead of four, and a Str whose lone 0xff
  // is not UTF-8. Fixed-width types must match their width exactly, so both short and long
  // payloads are covered.
  const struct {
    std::string key;
    const char* message;
  } cases[] = {
      {"", "invariant violation: vector filter value is empty"},
      {std::string("\x07", 1),
       "invariant violation: vector filter value has an invalid ordered encoding"},
      {std::string("\x00\x02", 2),
       "invariant violation: vector filter value has an invalid ordered encoding"},
      {std::string("\x00", 1),
       "invariant violation: vector filter value has an invalid ordered encoding"},
      {std::string("\x01\x00", 2),
       "invariant violation: vector filter value has an invalid ordered encoding"},
      {std::string("\x05\0\0\0\0\0", 6),
       "invariant violation: vector filter value has an invalid ordered encoding"},
      {"\x03\xff",
       "invariant violation: vector filter string is not UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW_MESSAGE(filter_value_from_key(c.key), StorageError, c.message) << c.key.size();
  }
}

TEST(VectorV6SparseVarint, DecodesCanonicalVarintsAndNamesEachFault) {
  std::string bytes;
  // The values sit at the length steps of 7 bits per byte: 127 is the last one-byte value, 128
  // becomes 80 01, 300 becomes ac 02, 2^35 needs six bytes and the maximum needs ten.
  const std::vector<uint64_t> values = {
      0, 1, 127, 128, 300, uint64_t{1} << 35, std::numeric_limits<uint64_t>::max()};
  for (const uint64_t v : values) append_sparse_varint(bytes, v);
  size_t pos = 0;
  // pos is carried from call to call, so a decoder that consumed one byte too few or too many
  // would spoil the next value.
  for (const uint64_t v : values) EXPECT_EQ(read_sparse_varint(bytes, bytes.size(), pos), v);
  EXPECT_EQ(pos, bytes.size());

  // 80 00 spells zero with a needless second byte. Nine ff bytes supply 63 bits, leaving room for
  // just one more: a tenth byte of 02 would set bit 64 and overflows, while 81 fits its bit but
  // asks for an eleventh byte.
  const struct {
    std::string bytes;
    const char* message;
  } faults[] = {
      {std::string("\x80\x00", 2), "invariant violation: vector v6 sparse varint is not canonical"},
      {"\x80", "invariant violation: vector v6 sparse varint is truncated"},
      {"", "invariant violation: vector v6 sparse varint is truncated"},
      {std::string(9, '\xff') + "\x02", "invariant violation: vector v6 sparse varint overflows"},
      {std::string(9, '\xff') + "\x81", "invariant violation: vector v6 sparse varint is too long"},
  };
  for (const auto& f : faults) {
    size_t at = 0;
    EXPECT_THROW_MESSAGE(read_sparse_varint(f.bytes, f.bytes.size(), at), StorageError, f.message);
  }
  // A lone zero byte is the canonical zero, so the check that refuses 80 00 must not refuse this
  // one.
  size_t at = 0;
  EXPECT_EQ(read_sparse_varint(std::string(1, '\0'), 1, at), 0u);
}

// Observations of (property ordinal, value, row) folded into a directory; the postings are read
// back from the output file.
struct Folded {
  std::vector<FilterPropertyRef> directory;
  FilterPostingStats stats;
  // Holds the output from position 0, so a block's offset indexes this string directly.
  std::string bytes;
};

// Pushes the observations in the order given, so callers can pass them unsorted; the tag is an
// index into properties. Errors from the push or the build pass through to the caller, which the
// limit tests rely on.
Folded fold_observations(const std::vector<std::tuple<uint32_t, FilterValue, uint64_t>>& obs,
                         uint64_t rows, const std::vector<std::string>& properties,
                         uint64_t max_distinct = 4'096, uint64_t budget = 1 << 20) {
  ExternalPairSorter sorter(65'536);
  for (const auto& [tag, value, row] : obs) {
    push_filter_observation(sorter, tag, filter_value_key(value), row);
  }
  SpoolTempFile out = SpoolTempFile::create();
  Folded f;
  // The build takes the sorter by value and ends its input, so the sorter is moved in and not used
  // again. The limits are positional: memory budget, compression level, distinct-value cap.
  f.directory = build_filter_postings(std::move(sorter), out, rows, properties,
                                      FilterPostingLimits{budget, 3, max_distinct}, f.stats);
  // The write position must equal the file length even after a property was left out; blocks
  // lingering past the position would make the two differ.
  const uint64_t length = out.position();
  EXPECT_EQ(out.file_length(), length);
  f.bytes = length == 0 ? std::string() : out.read_at(0, length);
  return f;
}

// Cuts the stored bytes out by offset and stored length, lets read_block turn them into the raw
// block, and decodes that by posting kind. v must come from f's own directory.
std::vector<uint64_t> posting_ordinals(const Folded& f, const FilterValueRef& v, uint64_t rows) {
  std::string raw = read_block(std::string_view(f.bytes).substr(v.block.offset, v.block.stored_len),
                               v.block, "filter posting block");
  return decode_filter_posting(std::move(raw), v.cardinality, v.posting_kind, rows).to_list();
}

TEST(VectorV6FilterPostings, SparseUntilTheVarintsReachTheBitmapLength) {
  // 1,000 rows need 16 words of 64 bits, the last one partly used, which makes 128 bytes.
  const uint64_t rows = 1'000;  // bitmap: 128 bytes
  std::vector<std::tuple<uint32_t, FilterValue, uint64_t>> obs;
  // Consecutive rows give one-byte gaps, so the varints would reach 128 bytes long before row 999
  // and the posting has to switch to a bitmap.
  for (uint64_t r = 0; r < rows; ++r) obs.emplace_back(0, FilterValue::boolean(true), r);
  obs.emplace_back(0, FilterValue::boolean(false), 0);
  obs.emplace_back(1, FilterValue::boolean(true), 999);  // same value, another property
  const Folded f = fold_observations(obs, rows, {"active", "archived"});
  ASSERT_EQ(f.directory.size(), 2u);
  const auto& active = f.directory[0].values;
  ASSERT_EQ(active.size(), 2u);
  // False comes first although it was pushed after all the true observations: the directory
  // follows key order, not arrival order.
  EXPECT_EQ(active[0].value, FilterValue::boolean(false));
  EXPECT_EQ(active[0].posting_kind, search::PostingKind::Sparse);
  EXPECT_EQ(active[0].block.raw_len, 1u);  // ordinal 0 is the single byte 0
  EXPECT_EQ(active[1].posting_kind, search::PostingKind::Dense);
  EXPECT_EQ(active[1].block.raw_len, 128u);
  EXPECT_EQ(active[1].cardinality, rows);
  EXPECT_EQ(posting_ordinals(f, active[1], rows).size(), rows);
  ASSERT_EQ(f.directory[1].values.size(), 1u);
  // The key bytes equal those of the first property's true posting, so the tag alone keeps row 999
  // out of that one.
  EXPECT_EQ(posting_ordinals(f, f.directory[1].values[0], rows), std::vector<uint64_t>{999});
  // row_count is the segment's row count, not the number of observations, of which this property
  // has one.
  EXPECT_EQ(f.directory[1].row_count, rows);
  // Two values for the first property and one for the second; the same value under two properties
  // counts twice.
  EXPECT_EQ(f.stats.filter_value_count, 3u);
  EXPECT_EQ(f.stats.largest_filter_block_bytes, 128u);
  // The blocks follow one another from the file's start in directory order.
  EXPECT_EQ(active[0].block.offset, 0u);
  // Offsets advance by the stored length, not by raw_len.
  EXPECT_EQ(active[1].block.offset, active[0].block.stored_len);
}

TEST(VectorV6FilterPostings, RandomObservationsRoundTripThroughTheirPostings) {
  std::mt19937_64 rng(87);
  // The sizes surround the 64-row word boundary: 1, 63 and 64 rows share an 8-byte bitmap, 65 rows
  // need 16 bytes and 700 need 88.
  for (const uint64_t rows : {1u, 63u, 64u, 65u, 700u}) {
    std::map<std::pair<uint32_t, FilterValue>, std::set<uint64_t>> truth;
    std::vector<std::tuple<uint32_t, FilterValue, uint64_t>> obs;
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint32_t p = 0; p < 3; ++p) {
        // About a quarter of the cells stay empty, so a property may lack a value for a row, or
        // with one row have none whatever.
        if (rng() % 4 == 0) continue;
        // One property receives several value types, so its directory must order across type tags
        // as well. At most 17 distinct values can arise, far below the default cap.
        const int pick = static_cast<int>(rng() % 6);
        const FilterValue v = pick == 0   ? FilterValue::i64(static_cast<int64_t>(rng() % 5) - 2)
                              : pick == 1 ? FilterValue::f64(static_cast<double>(rng() % 3) - 1.0)
                              : pick == 2 ? FilterValue::str(std::string(rng() % 3, 'x'))
                              : pick == 3 ? FilterValue::date(static_cast<int32_t>(rng() % 3) - 1)
                              : pick == 4 ? FilterValue::boolean(rng() % 2 == 0)
                                          : FilterValue::i64(42);  // frequent: may turn dense
        truth[{p, v}].insert(r);
        obs.emplace_back(p, v, r);
      }
    }
    // Gap encoding needs ascending rows within a value, so after the shuffle the result depends on
    // the sorter restoring that order.
    std::shuffle(obs.begin(), obs.end(), rng);
    const Folded f = fold_observations(obs, rows, {"a", "b", "c"});
    std::map<std::pair<uint32_t, FilterValue>, std::set<uint64_t>> got;
    // Indexing by p is valid because a property without observations still has its directory
    // entry.
    for (uint32_t p = 0; p < 3; ++p) {
      validate_filter_directory(f.directory[p], rows);
      for (const FilterValueRef& v : f.directory[p].values) {
        const std::vector<uint64_t> list = posting_ordinals(f, v, rows);
        // Checked on the list, because the set built below would swallow a repeated ordinal.
        EXPECT_EQ(list.size(), v.cardinality);
        got[{p, v.value}] = std::set<uint64_t>(list.begin(), list.end());
      }
    }
    EXPECT_EQ(got, truth) << rows;
  }
}

// A property past the distinct-value cap is left out with its blocks, wherever it falls among
// the properties; the others keep every posting and their blocks stay contiguous.
TEST(VectorV6FilterPostings, PropertyPastTheCapIsLeftOutWhole) {
  const uint64_t rows = 200;
  for (const uint32_t wide : {0u, 1u, 2u}) {
    std::vector<std::tuple<uint32_t, FilterValue, uint64_t>> obs;
    std::map<std::pair<uint32_t, FilterValue>, std::set<uint64_t>> truth;
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint32_t p = 0; p < 3; ++p) {
        // The wide property gets 200 distinct values, past the cap of 8, while the others cycle
        // through 4.
        const FilterValue value = FilterValue::i64(static_cast<int64_t>(p == wide ? r : r % 4));
        obs.emplace_back(p, value, r);
        if (p != wide) truth[{p, value}].insert(r);
      }
    }
    const Folded f = fold_observations(obs, rows, {"a", "b", "c"}, 8);
    std::vector<std::string> names;
    std::map<std::pair<uint32_t, FilterValue>, std::set<uint64_t>> got;
    // Running end of the previous block: a hole left by the dropped property's blocks would show
    // up as an offset mismatch.
    uint64_t next = 0;
    for (const FilterPropertyRef& entry : f.directory) {
      names.push_back(entry.property);
      validate_filter_directory(entry, rows);
      // The directory index shifts once a property is missing, so the ordinal is recovered from
      // the name: with wide 0, entry 0 is "b" and maps to 1.
      const uint32_t p = static_cast<uint32_t>(entry.property[0] - 'a');
      for (const FilterValueRef& v : entry.values) {
        EXPECT_EQ(v.block.offset, next);
        next = v.block.offset + v.block.stored_len;
        const std::vector<uint64_t> list = posting_ordinals(f, v, rows);
        got[{p, v.value}] = std::set<uint64_t>(list.begin(), list.end());
      }
    }
    std::vector<std::string> expected{"a", "b", "c"};
    expected.erase(expected.begin() + wide);
    EXPECT_EQ(names, expected) << wide;
    // Catches leftover bytes behind the last kept block, which matters most when the last property
    // is the one dropped.
    EXPECT_EQ(next, f.bytes.size()) << wide;
    EXPECT_EQ(got, truth) << wide;
    EXPECT_EQ(f.stats.filter_properties_left_out, 1u);
    // Two kept properties with 4 values each; values of the dropped one are not counted.
    EXPECT_EQ(f.stats.filter_value_count, 8u);
  }
}

// Tries each limit at its edge where it has one. For the bitmap check, 300,000 rows round up to
// 4,688 words of 8 bytes, the 37,504 bytes named in the message.
TEST(VectorV6FilterPostings, LimitsAreEnforced) {
  std::vector<std::tuple<uint32_t, FilterValue, uint64_t>> obs;
  for (uint64_t r = 0; r < 4'097; ++r)
    obs.emplace_back(0, FilterValue::i64(static_cast<int64_t>(r)), r);
  // One value past the cap leaves the property out whole.
  const Folded over = fold_observations(obs, 4'097, {"tag"});
  EXPECT_TRUE(over.directory.empty());
  EXPECT_TRUE(over.bytes.empty());
  EXPECT_EQ(over.stats.filter_properties_left_out, 1u);
  EXPECT_EQ(over.stats.filter_value_count, 0u);
  // Removing the last observation leaves exactly 4,096 distinct values: the cap itself is still
  // allowed. Row 4,096 then simply has no value.
  obs.pop_back();
  EXPECT_EQ(fold_observations(obs, 4'097, {"tag"}).directory[0].values.size(), 4'096u);

  // The bitmap workspace is checked before any record is read, with no property at all.
  EXPECT_THROW_MESSAGE(fold_observations({}, 300'000, {}, 4'096, 16'000), StorageError,
                       "precondition failed: one vector native-filter bitmap requires 37504 "
                       "bytes, above its 4096-byte workspace");

  ExternalPairSorter sorter(65'536);
  // The longest key allowed passes and one byte more is refused, which pins the limit as
  // inclusive.
  EXPECT_NO_THROW(push_filter_observation(sorter, 0, std::string(65'535, 'k'), 0));
  EXPECT_THROW_MESSAGE(push_filter_observation(sorter, 0, std::string(65'536, 'k'), 0),
                       StorageError,
                       "invariant violation: secondary-index key exceeds paged wire limit");
  // Five rows have ordinals 0 to 4, so 5 is the first one out. The push knows neither the row
  // count nor the property list, so this error and the next come from the build.
  EXPECT_THROW_MESSAGE(fold_observations({{0, FilterValue::i64(1), 5}}, 5, {"a"}), StorageError,
                       "invariant violation: vector filter observation leaves live ordinals");
  EXPECT_THROW_MESSAGE(fold_observations({{1, FilterValue::i64(1), 0}}, 5, {"a"}), StorageError,
                       "invariant violation: vector filter property ordinal is out of bounds");
}

}  // namespace
}  // namespace zelkra::storage::vector_v6
