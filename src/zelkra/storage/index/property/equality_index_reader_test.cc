/*
 * Checks the reader on small indexes built in memory, and the side-car choice on hand-made
 * descriptors. Entries go through the real paged index writer, and the resulting bytes are served
 * back by a StringRangeSource. Where it can, a test takes its expected result from a second road:
 * visit() is compared with the map of lookup(), and a visit with a cache with one that has none.
 */
#include "zelkra/storage/index/property/equality_index_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::StorageError;
using core::Value;
using testing_paged::object_bytes;
using testing_paged::StringRangeSource;

// Sixteen equal bytes, so one small number names an id and a wrong order shows at once in a
// failure.
NodeId filled_id(uint8_t n) {
  NodeId id;
  id.bytes.fill(n);
  return id;
}

// Joins the ids as given, without sorting: posting({9, 3}) is 32 bytes with 9 first.
std::string posting(std::initializer_list<uint8_t> ids) {
  std::string out;
  for (uint8_t n : ids) {
    const NodeId id = filled_id(n);
    out.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
  }
  return out;
}

// Values are pushed as raw bytes with no look at their length, which lets the tests store
// malformed postings. The callers list their keys in ascending order.
std::string equality_object(const std::vector<std::pair<std::string, std::string>>& entries) {
  SpooledPagedIndexWriter writer(PagedIndexKind::Equality);
  for (const auto& [key, value] : entries) writer.push_external(key, value);
  SpooledPagedIndex index = std::move(writer).finish();
  return object_bytes(index);
}

TEST(EqualityIndexReader, PostingsAreNodeIdsInStoredOrderUpToTheLimit) {
  StringRangeSource source(equality_object(
      {{"alpha", posting({9, 3})}, {"beta", posting({1, 2, 3, 4, 5})}, {"gamma", ""}}));
  // Asked out of order, with one absent key. gamma is stored with an empty posting, so it must
  // come back found and empty, while delta must not come back at all.
  const std::vector<std::string> keys{"beta", "alpha", "gamma", "delta"};
  EqualityPostings all = EqualityIndexReader::postings(source, "eq", keys);
  // Counts the entries of the index, not the keys found; here both happen to be 3.
  EXPECT_EQ(all.entry_count, 3u);
  EXPECT_EQ(all.postings.size(), 3u);
  EXPECT_EQ(all.postings.at("alpha"), (std::vector<NodeId>{filled_id(9), filled_id(3)}));
  EXPECT_EQ(all.postings.at("beta").size(), 5u);
  EXPECT_TRUE(all.postings.at("gamma").empty());
  EXPECT_FALSE(all.stats.value_truncated);

  EqualityPostings two = EqualityIndexReader::postings(source, "eq", keys, 2);
  EXPECT_EQ(two.postings.at("beta"), (std::vector<NodeId>{filled_id(1), filled_id(2)}));
  EXPECT_TRUE(two.stats.value_truncated);
  // The count covers stored lengths, not the part read: alpha has 2 ids, beta 5 and gamma none, so
  // 7 ids or 112 bytes, although only 2 of beta's are returned.
  EXPECT_EQ(two.stats.external_value_bytes, 7u * 16);
  // 2^60 NodeIds or more means whole postings.
  EXPECT_EQ(EqualityIndexReader::postings(source, "eq", keys, uint64_t{1} << 60)
                .postings.at("beta")
                .size(),
            5u);
}

TEST(EqualityIndexReader, RefusesUnalignedPostingsAndNonTextKeys) {
  // 20 bytes are one NodeId and 4 bytes over.
  StringRangeSource unaligned(equality_object({{"k", std::string(20, 'x')}}));
  EXPECT_THROW_MESSAGE(
      EqualityIndexReader::postings(unaligned, "eq", std::vector<std::string>{"k"}), StorageError,
      "invariant violation: equality paged-index posting is not NodeId-aligned");
  // The byte 0xff occurs nowhere in UTF-8. It stands at offset 1, after the z, which is the index
  // the message names.
  StringRangeSource binary(equality_object({{"ok", posting({1})}, {"z\xff", posting({2})}}));
  const std::vector<std::string> keys{"ok", "z\xff"};
  // postings() takes keys as plain bytes, so both are found; the same request through lookup()
  // throws.
  EXPECT_EQ(EqualityIndexReader::postings(binary, "eq", keys).postings.size(), 2u);
  EXPECT_THROW_MESSAGE(
      EqualityIndexReader::lookup(binary, "eq", keys), StorageError,
      "invariant violation: equality index key utf8: invalid utf-8 sequence of 1 bytes from "
      "index 1");
}

// The visiting road hands over what postings() maps, in key order, and visits nothing when a
// check fails or the header's count is not the one required.
TEST(EqualityIndexReader, VisitsThePostingsInKeyOrderOrNothingAtAll) {
  StringRangeSource source(equality_object(
      {{"alpha", posting({9, 3})}, {"beta", posting({1, 2, 3, 4, 5})}, {"gamma", ""}}));
  // Unsorted, with beta twice and delta absent: the visits must still be alpha, beta, gamma, once
  // each.
  const std::vector<std::string> keys{"gamma", "beta", "delta", "alpha", "beta"};
  using Visited = std::vector<std::pair<std::string, std::vector<NodeId>>>;
  const auto visited = [&](RangeSource& from, std::optional<uint64_t> required) {
    Visited out;
    // No cache is passed, so this test covers the descent alone.
    const uint64_t count = EqualityIndexReader::visit(
        from, "eq", keys, required, [&](std::string_view key, std::span<const NodeId> ids) {
          // Both views end with the call, so the key and the ids are copied.
          out.emplace_back(std::string(key), std::vector<NodeId>(ids.begin(), ids.end()));
        });
    return std::make_pair(count, out);
  };
  const EqualityPostings mapped = EqualityIndexReader::lookup(source, "eq", keys);
  // The map iterates in ascending key order, the order the visits must have.
  const Visited expected(mapped.postings.begin(), mapped.postings.end());
  EXPECT_EQ(visited(source, std::nullopt), std::make_pair(uint64_t{3}, expected));
  EXPECT_EQ(visited(source, 3), std::make_pair(uint64_t{3}, expected));
  // The count returned is the header's 3 and not the 4 asked for, which is how a caller tells a
  // refusal from keys that were not found.
  EXPECT_EQ(visited(source, 4), std::make_pair(uint64_t{3}, Visited{}));

  // A bad posting after good ones: the good ones are not handed over either.
  StringRangeSource unaligned(
      equality_object({{"alpha", posting({1})}, {"beta", posting({2})}, {"gamma", "xyz"}}));
  // gamma's three bytes fail the alignment check, and gamma is the last of the found keys, so
  // alpha and beta have passed by then.
  Visited partial;
  EXPECT_THROW_MESSAGE(
      EqualityIndexReader::visit(unaligned, "eq", keys, std::nullopt,
                                 [&](std::string_view key, std::span<const NodeId>) {
                                   partial.emplace_back(std::string(key), std::vector<NodeId>{});
                                 }),
      StorageError, "invariant violation: equality paged-index posting is not NodeId-aligned");
  EXPECT_TRUE(partial.empty());
}

// With a page cache, the postings a descent found (and the keys it did not find) are kept, so a
// later visit of the same keys reads nothing; whatever mix of kept and new keys a visit asks, it
// hands over what a visit without a cache does, and the required count still holds.
TEST(EqualityIndexReader, KeptPostingsAnswerAsTheDescentDoes) {
  // A fixed seed makes a failing round come out the same on each run.
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 3000; i += 2) {  // odd keys are absent
    std::string ids;
    // Each key gets 0 to 3 ids, so some present keys have empty postings, which the cache must
    // keep apart from absent keys.
    for (uint32_t n = rng() % 4; n > 0; --n) ids += posting({static_cast<uint8_t>(rng())});
    entries.emplace_back(fmt::format("k{:05}", i), ids);
  }
  StringRangeSource source(equality_object(entries));
  testing_paged::CountingRangeSource counted(source);
  // Must be roomy: the repeat visit reads nothing only while the entries of the first are still
  // held.
  DecodedPageCache pages(64 << 20);
  // Kept postings are filed under this object id, not under the name "eq", so all rounds share
  // them.
  const PagedIndexPageCache cache{&pages, DecodedPageCache::next_object_id()};
  using Visited = std::vector<std::pair<std::string, std::vector<NodeId>>>;
  const auto visited = [&](RangeSource& from, const std::vector<std::string>& keys,
                           std::optional<uint64_t> required, const PagedIndexPageCache* with) {
    Visited out;
    const uint64_t count = EqualityIndexReader::visit(
        from, "eq", keys, required,
        [&](std::string_view key, std::span<const NodeId> ids) {
          out.emplace_back(std::string(key), std::vector<NodeId>(ids.begin(), ids.end()));
        },
        with);
    return std::make_pair(count, out);
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> keys;
    // One to six keys out of only 400, half of them absent, so repeats within a request occur and
    // later rounds mix kept keys with new ones.
    for (uint32_t n = 1 + rng() % 6; n > 0; --n) keys.push_back(fmt::format("k{:05}", rng() % 400));
    // Every tenth round requires 7 entries where the index has 1500, so the visit must be refused
    // whether its keys are kept or not.
    const std::optional<uint64_t> required =
        round % 10 == 9 ? std::optional<uint64_t>(7) : std::optional<uint64_t>(entries.size());
    // Reads the plain source, so this visit leaves the counters alone.
    const auto expected = visited(source, keys, required, nullptr);
    ASSERT_EQ(visited(counted, keys, required, &cache), expected) << round;
    // Taken between the two visits: the first may descend for new keys, the second must leave the
    // sum as it is. Adding up all three counters catches a read of whichever kind.
    const uint64_t reads = counted.single_reads + counted.batched_reads + counted.exact_reads;
    ASSERT_EQ(visited(counted, keys, required, &cache), expected) << round;
    if (required == entries.size()) {  // a refused count keeps nothing
      ASSERT_EQ(counted.single_reads + counted.batched_reads + counted.exact_reads, reads) << round;
    }
  }
}

TEST(CollectEqualitySidecars, EveryCandidateNeedsACompleteSidecarForTheValue) {
  using catalog::EqualityIndexDescriptor;
  using catalog::EqualityKeyEncoding;
  const auto descriptor = [](std::string property, EqualityKeyEncoding encoding, bool mixed,
                             bool numeric) {
    EqualityIndexDescriptor d;
    d.property = std::move(property);
    d.path = "sst/level0/x.eq";
    d.key_encoding = encoding;
    d.mixed_type_complete = mixed;
    d.numeric_complete = numeric;
    return d;
  };
  // Each table after the first falls short in one way: table 1 is not complete for numbers, table
  // 2 has string keys, and table 3 indexes another property.
  std::vector<catalog::SstDescriptor> tables(4);
  // Table 0: an incomplete descriptor first, then a complete scalar one.
  tables[0].equality_property_indices = {
      descriptor("age", EqualityKeyEncoding::ScalarV1, false, true),
      descriptor("age", EqualityKeyEncoding::ScalarV1, true, true)};
  tables[1].equality_property_indices = {
      descriptor("age", EqualityKeyEncoding::ScalarV1, true, false)};
  tables[2].equality_property_indices = {
      descriptor("age", EqualityKeyEncoding::StringV0, true, true)};
  tables[3].equality_property_indices = {
      descriptor("name", EqualityKeyEncoding::ScalarV1, true, true)};

  const auto chosen =
      collect_equality_sidecars(tables, std::vector<size_t>{0}, "age", Value::i64(4));
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), 1u);
  // An incomplete descriptor earlier in the list is passed over and does not end the search. The
  // result points into `tables`, so those must outlive it.
  EXPECT_EQ((*chosen)[0].descriptor, &tables[0].equality_property_indices[1]);

  struct Case {
    const char* name;
    std::vector<size_t> candidates;
    Value value;
    // Whether a list comes back at all; a single unfit candidate turns the whole answer into
    // nullopt.
    bool usable;
  };
  // The first two cases use the same tables, so only the kind of value decides: table 1 lacks
  // numeric completeness, which rules out the integer but not the text.
  const Case cases[] = {
      {"numbers need numeric completeness", {0, 1}, Value::i64(4), false},
      {"text on a scalar side-car", {0, 1}, Value::str("x"), true},
      {"text on a string side-car", {0, 2}, Value::str("x"), true},
      {"a number on a string side-car", {2}, Value::f64(1.5), false},
      {"a boolean on a string side-car", {2}, Value::boolean(true), false},
      {"a boolean on a scalar side-car", {0}, Value::boolean(true), true},
      {"a date never uses a side-car", {0}, Value::date(3), false},
      {"NaN has no key", {0}, Value::f64(std::nan("")), false},
      {"no side-car of the property", {0, 3}, Value::str("x"), false},
      {"no candidates", {}, Value::str("x"), true},
  };
  for (const auto& c : cases) {
    const auto got = collect_equality_sidecars(tables, c.candidates, "age", c.value);
    EXPECT_EQ(got.has_value(), c.usable) << c.name;
    if (got) {
      // For no candidates this expects an empty list.
      EXPECT_EQ(got->size(), c.candidates.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
