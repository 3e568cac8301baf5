/*
 * Checks the Bloom filter side-car from sizing to parsing. Filters are filled by insert, encoded
 * to bytes, and read back either through parse or through view, which must answer alike. Damaged
 * encodings must be refused with the message of the first check that fails, so the cases also fix
 * the order of those checks. Random ids come from generators with fixed seeds, which makes each
 * run repeat the same inserts and probes.
 */
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::sst::nodes {
namespace {

using core::NodeId;
using core::StorageError;

// The copy is not bounded, so `bytes` must not hold more elements than the id has.
NodeId id_from(std::initializer_list<uint8_t> bytes) {
  NodeId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

std::string hex(std::string_view bytes) {
  std::string text;
  for (unsigned char c : bytes) text += fmt::format("{:02x}", c);
  return text;
}

// Rewrites the trailer after a deliberate edit, so that a test can get past the checksum to
// whatever is checked behind it. The digest covers everything but the last 8 bytes and is stored
// low byte first. `bytes` must hold at least 8 bytes, or `body` wraps round.
void reseal(std::string& bytes) {
  const size_t body = bytes.size() - 8;
  const uint64_t digest = core::xxh3_64(std::string_view(bytes).substr(0, body));
  for (int i = 0; i < 8; ++i) bytes[body + i] = static_cast<char>(digest >> (8 * i));
}

TEST(BloomFilter, SizedAtTenBitsPerExpectedKey) {
  struct Case {
    uint64_t keys;
    uint8_t bits;
    uint32_t blocks;
  };
  // A block has 256 bits: 25 keys at 10 bits need 250 and fit in one, 26 need 260 and take two,
  // and 1000000 need 39062.5 blocks, rounded up. No keys still give one block, and a huge count
  // stops at UINT32_MAX instead of wrapping.
  const Case cases[] = {
      {0, 0, 1}, {25, 10, 1}, {26, 10, 2}, {1000000, 10, 39063}, {UINT64_MAX, 10, UINT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BloomFilter::blocks_for(c.keys, c.bits), c.blocks) << c.keys;
  }
  EXPECT_EQ(BloomFilter(26, 10).block_count(), 2u);
}

// The expected bytes were computed apart from this code, from the split-block rule and the
// system's XXH3-64.
TEST(BloomFilter, EncodingMatchesGolden) {
  // 30 keys at 10 bits need 300 bits, hence two blocks, so the golden bytes also depend on which
  // block each id selects.
  BloomFilter filter(30, 10);
  NodeId counting;
  for (int i = 0; i < 16; ++i) counting.bytes[i] = static_cast<uint8_t>(i);
  filter.insert(counting);
  filter.insert(id_from({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff}));
  filter.insert(id_from({1}));
  EXPECT_EQ(hex(filter.encode()),
            "5651424c4f4f4d00010000000a00000002000000030000000000000000a000000000028000020000"
            "00600000400000080000280006000000000008040000004020000000000002000000000800000002"
            "000000104000000000000040b740096d465cf0c6");
}

TEST(BloomFilter, EveryInsertedIdProbesTrueBeforeAndAfterEncoding) {
  std::mt19937_64 rng(7);
  BloomFilter filter(10000, kBloomBitsPerKey);
  std::vector<NodeId> ids(10000);
  for (auto& id : ids) {
    for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
    filter.insert(id);
  }
  filter.insert(ids[0]);
  EXPECT_EQ(filter.key_count(), 10001u);  // insertions, not distinct ids
  const BloomFilter parsed = BloomFilter::parse("b", filter.encode());
  EXPECT_EQ(parsed.key_count(), 10001u);
  EXPECT_EQ(parsed.bits_per_key(), 10);
  EXPECT_EQ(parsed.blocks(), filter.blocks());
  size_t false_positives = 0;
  for (const auto& id : ids) {
    ASSERT_TRUE(filter.may_contain(id));
    ASSERT_TRUE(parsed.may_contain(id));
    NodeId other = id;
    // Flipping one bit gives an id that was almost certainly never inserted, so a hit here counts
    // as a false positive. Of 10000 such probes about 100 should pass; the limit of 300 leaves
    // room for chance.
    other.bytes[0] ^= 0x80;
    false_positives += parsed.may_contain(other);
  }
  EXPECT_LT(false_positives, 300u);  // about 1% at 10 bits per key
}

TEST(BloomFilter, ParseNamesTheFirstFailingCheck) {
  BloomFilter filter(1, 10);
  filter.insert(id_from({9}));
  const std::string good = filter.encode();
  // 28 bytes of header, one block of 32 and a trailer of 8. The offsets in the cases below rely on
  // this layout.
  ASSERT_EQ(good.size(), 68u);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string message;
  };
  const std::string prefix = "corrupted artefact at sst/b.bloom: ";
  // Most edits leave the trailer stale, yet the magic, format and size cases name their own fault,
  // which shows that those checks run before the checksum. A block count of 2 makes the expected
  // size 28 + 64 + 8 = 100. Bits per key, byte 13 and the key count have no earlier check, so the
  // checksum reports them.
  const Case cases[] = {
      {"35 bytes", [](auto& b) { b.resize(35); }, "bloom body too small (35 bytes)"},
      {"magic", [](auto& b) { b[1] = 'X'; }, "bloom magic mismatch"},
      {"format", [](auto& b) { b[8] = 2; }, "unsupported bloom format_major=2"},
      {"block count", [](auto& b) { b[16] = 2; }, "bloom size mismatch: expected 100, got 68"},
      {"truncated", [](auto& b) { b.resize(67); }, "bloom size mismatch: expected 68, got 67"},
      {"bits per key", [](auto& b) { b[12] = 11; }, "bloom trailer xxhash mismatch"},
      {"byte 13", [](auto& b) { b[13] = 1; }, "bloom trailer xxhash mismatch"},
      {"key count", [](auto& b) { b[23] = 1; }, "bloom trailer xxhash mismatch"},
      {"block byte", [](auto& b) { b[40] ^= 1; }, "bloom trailer xxhash mismatch"},
      {"trailer", [](auto& b) { b[67] ^= 1; }, "bloom trailer xxhash mismatch"},
      {"no blocks",
       [](auto& b) {
         // Removing the only block leaves 36 bytes, exactly what a count of 0 calls for, so the
         // size check passes. With the trailer resealed as well, only the check for blocks can
         // refuse it.
         b.erase(28, 32);
         b[16] = 0;
         reseal(b);
       },
       "bloom filter has no blocks"},
  };
  // A viewed filter is checked as a parsed one is.
  for (const auto& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_THROW_MESSAGE(BloomFilter::parse("sst/b.bloom", bytes), StorageError, prefix + c.message)
        << c.name;
    EXPECT_THROW_MESSAGE(BloomFilter::view("sst/b.bloom", nullptr, bytes), StorageError,
                         prefix + c.message)
        << c.name;
  }

  // Offsets 9 to 11 are ignored.
  std::string spare = good;
  spare[9] = 7;
  reseal(spare);
  EXPECT_TRUE(BloomFilter::parse("b", spare).may_contain(id_from({9})));
  // With a null owner the filter keeps nothing alive; `spare` outlives the view here.
  EXPECT_TRUE(BloomFilter::view("b", nullptr, spare).may_contain(id_from({9})));
}

// A filter that probes the side-car's bytes where they lie answers every probe as the parsed
// copy does, also when those bytes start at an odd address, keeps them alive through its owner,
// encodes the same side-car, and takes blocks of its own on an insert.
TEST(BloomFilter, ViewedFilterAnswersAsTheParsedOne) {
  std::mt19937_64 rng(11);
  // At 10 bits per key these sizes give 1, 2 and 196 blocks.
  for (const uint64_t keys : {uint64_t{1}, uint64_t{40}, uint64_t{5000}}) {
    BloomFilter filter(keys, kBloomBitsPerKey);
    std::vector<NodeId> ids(keys);
    for (auto& id : ids) {
      for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
      filter.insert(id);
    }
    const std::string side_car = filter.encode();
    const BloomFilter parsed = BloomFilter::parse("b", side_car);
    // The side-car one byte into the owner's buffer: a misaligned view.
    auto owner = std::make_shared<std::string>("x" + side_car);
    BloomFilter viewed =
        BloomFilter::view("b", owner, std::string_view(*owner).substr(1, side_car.size()));
    // The weak pointer watches the buffer without holding it. Once `owner` is reset, only the
    // filter's own reference can keep the buffer from being freed.
    std::weak_ptr<std::string> watch = owner;
    owner.reset();
    ASSERT_FALSE(watch.expired()) << keys;
    EXPECT_EQ(viewed.block_count(), parsed.block_count()) << keys;
    EXPECT_EQ(viewed.key_count(), parsed.key_count()) << keys;
    EXPECT_EQ(viewed.blocks(), parsed.blocks()) << keys;
    EXPECT_EQ(viewed.encode(), side_car) << keys;
    size_t passed = 0;
    for (int probe = 0; probe < 4000; ++probe) {
      NodeId id;
      // Inserted ids are probed first and random ones fill the rest: with 1 key 3999 probes are
      // random, with 5000 keys none are. This is why the lower bound on `passed` is the smaller of
      // the two counts.
      if (probe < static_cast<int>(ids.size())) {
        id = ids[probe];
      } else {
        for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
      }
      ASSERT_EQ(viewed.may_contain(id), parsed.may_contain(id)) << keys << " " << probe;
      passed += viewed.may_contain(id);
    }
    EXPECT_GE(passed, std::min<size_t>(ids.size(), 4000)) << keys;

    NodeId added;
    added.bytes.fill(0xAB);
    BloomFilter grown = parsed;
    grown.insert(added);
    viewed.insert(added);
    // The insert moved the filter to blocks of its own, so it must also have let go of the shared
    // buffer. The equal encodings then show that the bits set earlier came along.
    EXPECT_TRUE(watch.expired()) << keys;
    EXPECT_EQ(viewed.encode(), grown.encode()) << keys;
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
