// The prefix walk over paged Equality and Unique indexes against the map they were built
// from: every budget gives the leading ids in key order, the truncated flag says whether
// anything was left unread, and damaged objects fail with their own messages.
#include "zelkra/storage/index/property/equality_prefix_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/paged_index_format.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::StorageError;
using testing_paged::StringRangeSource;

// Stores n big-endian in the last four bytes, so byte order follows numeric order: 258 puts 1 in
// byte 14 and 2 in byte 15.
NodeId prefix_id(uint32_t n) {
  NodeId id;
  for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

std::string prefix_id_bytes(const std::vector<NodeId>& ids) {
  std::string out;
  for (const NodeId& id : ids) out.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
  return out;
}

using PrefixPostings = std::map<std::string, std::vector<NodeId>>;

// Key k holds (k % 5) ids; 600 keys span several leaves.
PrefixPostings prefix_postings() {
  // Each run of five keys holds 0 + 1 + 2 + 3 + 4 = 10 ids, so 600 keys hold 1200. Starting the
  // numbers at 1000 keeps them four digits long, which makes the map's text order the same as the
  // order of k.
  PrefixPostings postings;
  uint32_t next = 0;
  for (uint32_t k = 0; k < 600; ++k) {
    std::vector<NodeId>& ids = postings["key" + std::to_string(1000 + k)];
    for (uint32_t i = 0; i < k % 5; ++i) ids.push_back(prefix_id(next++));
  }
  return postings;
}

std::string prefix_object(PagedIndexKind kind, const PrefixPostings& postings) {
  SpooledPagedIndexWriter writer(kind);
  for (const auto& [key, ids] : postings) {
    // Follows the storage form the reader demands of each kind: inline values for Unique, external
    // postings for Equality.
    if (kind == PagedIndexKind::Unique) {
      writer.push(key, prefix_id_bytes(ids));
    } else {
      writer.push_external(key, prefix_id_bytes(ids));
    }
  }
  SpooledPagedIndex index = std::move(writer).finish();
  return testing_paged::object_bytes(index);
}

// The leading `budget` ids of `postings` in key order, keyed as the walk records them.
PrefixPostings expected_prefix(const PrefixPostings& postings, uint64_t budget, bool& truncated) {
  PrefixPostings out;
  uint64_t gathered = 0;
  truncated = false;
  for (const auto& [key, ids] : postings) {
    // Tested before every key, also one with an empty posting, as the walk stops as soon as the
    // budget is met. Budget 1 records key1000 (no ids) and key1001 (one id), then key1002 sets
    // truncated.
    if (gathered >= budget) {
      truncated = true;
      break;
    }
    const uint64_t take = std::min<uint64_t>(budget - gathered, ids.size());
    if (take < ids.size()) truncated = true;
    out[key].assign(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(take));
    gathered += take;
  }
  return out;
}

TEST(EqualityPrefixReader, ReadsTheLeadingIdsInKeyOrderForEveryBudget) {
  const PrefixPostings postings = prefix_postings();
  StringRangeSource source(prefix_object(PagedIndexKind::Equality, postings));
  // Budget 7 cuts inside a posting: the first four keys hold 6 ids, so key1004 gives 1 of its 4.
  // 1199 drops only the very last id, 1200 meets the end exactly and must not be truncated, and
  // 5000 is never used up.
  for (const uint64_t budget : {1ull, 2ull, 3ull, 7ull, 250ull, 1199ull, 1200ull, 5000ull}) {
    bool truncated = false;
    const PrefixPostings expected = expected_prefix(postings, budget, truncated);
    const EqualityPrefix read = paged_index::read_equality_prefix(source, budget);
    EXPECT_EQ(read.postings, expected) << budget;
    EXPECT_EQ(read.truncated, truncated) << budget;
    // Comes from the header, so it does not depend on the budget.
    EXPECT_EQ(read.entry_count, postings.size());
  }
  // Unique entries hold one inline id each.
  PrefixPostings unique;
  for (uint32_t k = 0; k < 500; ++k) unique["u" + std::to_string(1000 + k)] = {prefix_id(k)};
  StringRangeSource unique_source(prefix_object(PagedIndexKind::Unique, unique));
  // 499 leaves one entry unread, 500 ends exactly on the last one and 600 goes past it.
  for (const uint64_t budget : {1ull, 499ull, 500ull, 600ull}) {
    bool truncated = false;
    const PrefixPostings expected = expected_prefix(unique, budget, truncated);
    const EqualityPrefix read = paged_index::read_unique_prefix(unique_source, budget);
    EXPECT_EQ(read.postings, expected) << budget;
    EXPECT_EQ(read.truncated, truncated) << budget;
  }
}

TEST(EqualityPrefixReader, KeyRangesMatchTheMapForEveryBound) {
  const PrefixPostings postings = prefix_postings();
  StringRangeSource source(prefix_object(PagedIndexKind::Equality, postings));
  struct Case {
    std::string lo, hi;
    uint64_t budget;
  };
  // Besides inner ranges, these cover all keys, the last key alone, ranges below and above every
  // key, a key whose posting is empty (key1000) and a range with equal bounds. From key1040 a
  // budget of 300 is met exactly at the end of key1189, so truncation there comes from unread keys
  // and not from a cut posting.
  const Case cases[] = {{"key1", "key2", 5000},
                        {"key1200", "key1300", 5000},
                        {"key1599", "key1600", 50},
                        {"key15", "key16", 20},
                        {"a", "b", 10},
                        {"zz", "zzz", 10},
                        {"key1000", "key1001", 10},
                        {"key1003", "key1003", 10},
                        {"key1040", "key1400", 300},
                        {"key1", "key1~", 1}};
  for (const Case& c : cases) {
    PrefixPostings expected;
    uint64_t gathered = 0;
    bool truncated = false;
    // lower_bound makes `lo` inclusive and the comparison makes `hi` exclusive, the same half-open
    // range the reader uses.
    for (auto it = postings.lower_bound(c.lo); it != postings.end() && it->first < c.hi; ++it) {
      if (gathered >= c.budget) {
        truncated = true;
        break;
      }
      const uint64_t take = std::min<uint64_t>(c.budget - gathered, it->second.size());
      truncated = truncated || take < it->second.size();
      expected[it->first].assign(it->second.begin(),
                                 it->second.begin() + static_cast<ptrdiff_t>(take));
      gathered += take;
    }
    const EqualityPrefix read =
        paged_index::read_key_range(source, PagedIndexKind::Equality, c.lo, c.hi, c.budget);
    EXPECT_EQ(read.postings, expected) << c.lo << ".." << c.hi;
    // A budget met exactly at the end of the range may still say truncated; never the reverse.
    if (truncated) {
      EXPECT_TRUE(read.truncated) << c.lo << ".." << c.hi;
    }
    // When the budget is met exactly and nothing was cut, neither check applies: the walk stops
    // without learning whether the range had more keys.
    if (!truncated && gathered < c.budget) {
      EXPECT_FALSE(read.truncated) << c.lo << ".." << c.hi;
    }
  }
}

TEST(EqualityPrefixReader, DamagedObjectsFailWithTheirMessages) {
  const PrefixPostings postings = prefix_postings();
  const std::string good = prefix_object(PagedIndexKind::Equality, postings);
  const auto h = PagedIndexHeader::parse(good, PagedIndexKind::Equality);
  // The cases below patch the first two leaves by fixed offsets, taking pages to start at byte 64
  // and to lie 4096 bytes apart. Linking the second leaf back to page 0 gives the walk 0, 1, 0, 1
  // and so on, until it has used up the leaf count.
  ASSERT_GT(h.leaf_count, 2u);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"V1 magic", [](auto& b) { b[7] = '1'; },
       "paged-index V1 has no complete integrity envelope; use the authoritative fallback"},
      {"leaf page body", [](auto& b) { b[64 + 2000] ^= 1; }, "paged-index page checksum mismatch"},
      {"posting bytes", [&](auto& b) { b[h.value_region_offset + 16] ^= 1; },
       "equality prefix external-value checksum mismatch"},
      {"leaf chain loops", [](auto& b) { PagedIndexPage::relink(b.data() + 64 + 4096, 0); },
       fmt::format("paged-index leaf chain is longer than its {} leaves", h.leaf_count)},
      {"leaf chain leaves the leaves",
       [&](auto& b) { PagedIndexPage::relink(b.data() + 64, h.leaf_count); },
       fmt::format("paged-index leaf chain names page {} outside its {} leaves", h.leaf_count,
                   h.leaf_count)},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy, so one fault cannot hide another.
    std::string bytes = good;
    c.damage(bytes);
    StringRangeSource source(bytes);
    // The budget is far above the 1200 stored ids. The walk therefore does not stop before the
    // fault, and postings are read in full, which the checksum comparison requires.
    EXPECT_THROW_MESSAGE(paged_index::read_equality_prefix(source, 1u << 20), StorageError,
                         "invariant violation: " + c.message)
        << c.name;
  }
  // A key that is not UTF-8 text cannot be a String's key.
  StringRangeSource bad_key(prefix_object(PagedIndexKind::Equality, {{"\xff", {prefix_id(1)}}}));
  // Only the error type is checked, since the message ends with the text of the UTF-8 check
  // itself.
  EXPECT_THROW(paged_index::read_equality_prefix(bad_key, 5), StorageError);
  // The limits are checked before the first read.
  QueryLimits cancelled;
  // The flag is already set when the read begins and the object is undamaged, so the error can
  // only come from the limits.
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  StringRangeSource source(good);
  EXPECT_THROW_MESSAGE(paged_index::read_equality_prefix(source, 5, &cancelled), StorageError,
                       StorageError::cancelled().what());
}

}  // namespace
}  // namespace zelkra::storage
