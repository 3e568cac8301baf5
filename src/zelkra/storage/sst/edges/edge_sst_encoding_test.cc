/*
 * Pins the stored forms and the refusals of the edge encoders and decoders. Fixed cases cover the
 * limits of varints, offset rows, the decode ceiling and the choice between the two block forms,
 * in places down to exact bytes and error texts. A randomized test then encodes id lists both ways
 * and compares decoding and lookup with a sorted vector. Ceiling tests pass their own environment
 * map, so those results do not depend on the process that runs them.
 */
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/edges/edge_sst_test_image.h"

namespace zelkra::storage::sst::edges {
namespace {

using testing::test_id;

std::string encoded_varint(uint64_t value) {
  std::string out;
  encode_varint(value, out);
  return out;
}

TEST(EdgeVarint, DecodesEveryLengthAndRoundTrips) {
  struct Case {
    std::string bytes;
    uint64_t value;
    size_t length;
  };
  // Strings with a zero byte are built with an explicit count, because a plain literal would end
  // at its first NUL.
  const Case cases[] = {
      {std::string(1, '\x00'), 0, 1},
      {std::string("\x80\x00", 2), 0, 2},  // not the shortest form: accepted
      {"\x7f", 127, 1},
      {"\x80\x01", 128, 2},
      {std::string(9, '\xFF') + '\x01', UINT64_MAX, 10},
      {std::string(9, '\x80') + '\x01', 1ull << 63, 10},
  };
  for (const Case& c : cases) {
    // The two bytes in front prove that decoding starts at `position`, and the two behind that it
    // stops at the varint's end and that length leaves the start out.
    const DecodedVarint decoded = decode_varint("ab" + c.bytes + "cd", 2);
    EXPECT_EQ(decoded.value, c.value) << c.value;
    EXPECT_EQ(decoded.length, c.length) << c.value;
  }
  // Values sit on both sides of the length steps: 127 takes one byte and 128 two, 16383 two and
  // 16384 three, 2^63 - 1 nine and 2^63 ten.
  for (const uint64_t value :
       std::vector<uint64_t>{0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 1ull << 56,
                             (1ull << 63) - 1, 1ull << 63, UINT64_MAX}) {
    const std::string bytes = encoded_varint(value);
    const DecodedVarint decoded = decode_varint(bytes, 0);
    EXPECT_EQ(decoded.value, value);
    EXPECT_EQ(decoded.length, bytes.size());
  }
}

TEST(EdgeOffsetsRows, WidthCodesAndRows) {
  EXPECT_EQ(offsets_row_width(24), 0);
  EXPECT_EQ(offsets_row_width(32), 1);
  EXPECT_EQ(offsets_row_width(40), 2);
  EXPECT_EQ(offsets_row_width(48), 3);
  const std::string rows("\x01\x02\x03\xff\xff\xff", 6);
  EXPECT_EQ(read_offsets_row(rows, 0, 3), 0x030201u);
  EXPECT_EQ(read_offsets_row(rows, 1, 3), 0xffffffu);
  // The same six bytes read as a single row of width 6: the first byte stays lowest, so both
  // 3-byte values appear with row 1 on top.
  EXPECT_EQ(read_offsets_row(rows, 0, 6), 0xffffff030201ull);
}

TEST(EdgeDecodeCeiling, ReadsTheVariable) {
  const auto with = [](std::string value) {
    return core::env_from_map({{kEdgeDecodeMaxBytesEnv, std::move(value)}});
  };
  // An empty map means the variable is unset, so this is the default of 64 * 2^20.
  EXPECT_EQ(decode_limit_from_env(core::env_from_map({})), 67108864u);
  EXPECT_EQ(decode_limit_from_env(with(" 64 ")), 64u);
  EXPECT_EQ(decode_limit_from_env(with("+64")), 64u);
  EXPECT_EQ(decode_limit_from_env(with("16")), 16u);
  const std::string prefix =
      "invariant violation: ZELKRA_EDGE_DECODE_MAX_BYTES must be an exact positive byte count: ";
  // "15" parses but lies below the floor, so it gets a different text from the values that do not
  // parse. The last value is 2^64, one more than a u64 holds.
  const std::pair<const char*, std::string> refused[] = {
      {"15", "invariant violation: ZELKRA_EDGE_DECODE_MAX_BYTES must be at least 16"},
      {"-1", prefix + "invalid digit found in string"},
      {"1e6", prefix + "invalid digit found in string"},
      {"", prefix + "cannot parse integer from empty string"},
      {"18446744073709551616", prefix + "number too large to fit in target type"},
  };
  for (const auto& [value, message] : refused) {
    // Written out because EXPECT_THROW would check the type only, and the full text is wanted.
    // ADD_FAILURE is reached only when nothing was thrown.
    try {
      decode_limit_from_env(with(value));
      ADD_FAILURE() << value;
    } catch (const core::StorageError& e) {
      EXPECT_EQ(e.what(), message) << value;
    }
  }
}

TEST(EdgePartnerBlock, ChoosesTheFormByTheSplitRule) {
  // Ids whose first 8 bytes are equal split cheaply (a 1-byte delta and 8 bot bytes).
  const auto close_ids = [](uint64_t n) {
    // The first id costs 9 + 8 bytes and each later one 1 + 8, so three take 35 bytes against 48
    // dense.
    std::vector<NodeId> ids;
    for (uint64_t i = 0; i < n; ++i) ids.push_back(test_id(7, i));
    return ids;
  };
  // Ids whose tops differ in their high byte as split reads them cost 9 + 8 bytes each.
  const auto far_ids = [](uint64_t n) {
    // Each delta takes 9 varint bytes, so three ids need 51 bytes split against 48 dense.
    std::vector<NodeId> ids;
    for (uint64_t i = 0; i < n; ++i) ids.push_back(test_id(i + 1, 0));
    return ids;
  };
  struct Case {
    const char* name;
    std::vector<NodeId> ids;
    uint64_t limit;
    uint8_t tag;
  };
  // The pair 1024 and 1025 shows that the limit is inclusive: 1025 close ids would still be
  // smaller split, and only the limit turns them dense.
  const Case cases[] = {
      {"degree 0 is dense", {}, 1024, kDenseBlockTag},
      {"cheap split", close_ids(3), 1024, kSplitBlockTag},
      {"degree at the limit", close_ids(1024), 1024, kSplitBlockTag},
      {"degree above the limit", close_ids(1025), 1024, kDenseBlockTag},
      {"a lower limit", close_ids(3), 2, kDenseBlockTag},
      {"split no smaller than dense", far_ids(3), 1024, kDenseBlockTag},
  };
  for (const Case& c : cases) {
    std::string block;
    encode_partner_block(c.ids, c.limit, block);
    const DecodedVarint degree = decode_varint(block, 0);
    EXPECT_EQ(degree.value, c.ids.size()) << c.name;
    EXPECT_EQ(static_cast<uint8_t>(block[degree.length]), c.tag) << c.name;
    // A ceiling of 2^30 is far above the largest case, 1025 * 16 = 16400 bytes, so it cannot
    // decide the result.
    const DecodedPartnerBlock decoded = decode_partner_block(block, 0, c.ids.size(), 1ull << 30);
    EXPECT_EQ(decoded.partners, c.ids) << c.name;
    EXPECT_EQ(decoded.bytes_used, block.size()) << c.name;
  }
  std::string empty;
  encode_partner_block({}, 1024, empty);
  EXPECT_EQ(empty, std::string("\x00\x10", 2));
}

TEST(EdgePartnerBlock, SplitDeltasWrapAround) {
  // Ascending ids whose first 8 bytes, read little-endian, decrease: the delta wraps modulo
  // 2^64 and takes the full 10 varint bytes.
  const std::vector<NodeId> ids = {test_id(0x0101, 1), test_id(0x0200, 2), test_id(0x0300, 3)};
  std::string block;
  encode_split_block(ids, block);
  const DecodedPartnerBlock decoded = decode_partner_block(block, 0, std::nullopt, 1 << 20);
  EXPECT_EQ(decoded.partners, ids);
  EXPECT_EQ(decoded.bytes_used, block.size());
  // Degree and tag take 1 byte each. The tops are 0x0101 << 48, 0x0002 << 48 and 0x0003 << 48: the
  // first needs 57 bits and 9 bytes, the step down wraps to 10 bytes, and the last step of 2^48
  // needs 49 bits and 7 bytes.
  EXPECT_EQ(block.size(), 1 + 1 + (9 + 8) + (10 + 8) + (7 + 8));
  // Lookup must find each id although the second top is below the first, which would fail if the
  // walk stopped by tops.
  for (size_t j = 0; j < ids.size(); ++j) EXPECT_EQ(find_partner_in_block(block, ids[j]), j);
}

TEST(EdgePartnerBlock, CeilingAdmitsExactlyItsSize) {
  std::string block;
  const std::vector<NodeId> ids = {test_id(1, 1), test_id(1, 2)};
  encode_dense_block(ids, block);
  // Two partners decode to exactly 32 bytes: a ceiling of 32 admits them and 31 does not.
  EXPECT_EQ(decode_partner_block(block, 0, 2, 32).partners.size(), 2u);
  EXPECT_THROW(decode_partner_block(block, 0, 2, 31), core::StorageError);
  // 29 is the longest legal block of degree 1, 18 + 11, so the bound itself is accepted.
  EXPECT_NO_THROW(check_decode_budget(1, 29, core::env_from_map({})));
}

// Encoding, decoding and the two searches agree with a sorted-vector oracle on random blocks.
TEST(EdgePartnerBlock, RandomBlocksMatchTheOracle) {
  // A fixed seed gives the same blocks on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<NodeId> ids;
    const uint64_t degree = rng() % 40;
    // A spread of 4 makes many ids share their first half and gives zero deltas, 1000 mixes both
    // kinds, and the widest makes long and wrapping deltas common.
    const uint64_t spread = round % 3 == 0 ? 4 : (round % 3 == 1 ? 1000 : UINT64_MAX);
    for (uint64_t i = 0; i < degree; ++i) {
      ids.push_back(test_id(rng() % spread, rng() % 16));
    }
    // The encoders expect strictly ascending ids. Removing duplicates can shorten the list, so
    // later checks use ids.size() and not `degree`.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const bool split : {false, true}) {
      // Six bytes in front make the block start at a nonzero offset, so an offset forgotten in
      // decoding or in bytes_used would show.
      std::string block = "prefix";
      split ? encode_split_block(ids, block) : encode_dense_block(ids, block);
      const DecodedPartnerBlock decoded = decode_partner_block(block, 6, ids.size(), 1 << 20);
      ASSERT_EQ(decoded.partners, ids);
      ASSERT_EQ(decoded.bytes_used, block.size() - 6);
      // find_partner_in_block expects the degree at byte 0, so the prefix is cut off first.
      const std::string_view own = std::string_view(block).substr(6);
      for (int probe = 0; probe < 20; ++probe) {
        // Even probes ask for an id that is present. Odd ones draw at random from the same ranges
        // and so test misses as well as chance hits.
        const NodeId wanted = probe % 2 == 0 && !ids.empty() ? ids[rng() % ids.size()]
                                                             : test_id(rng() % spread, rng() % 16);
        const auto it = std::lower_bound(ids.begin(), ids.end(), wanted);
        const std::optional<uint64_t> expected = it != ids.end() && *it == wanted
                                                     ? std::optional<uint64_t>(it - ids.begin())
                                                     : std::nullopt;
        ASSERT_EQ(find_partner_in_block(own, wanted), expected);
        if (!split) {
          // A dense block ends with its ids, so its last 16 * n bytes are just the sequence to
          // search.
          ASSERT_EQ(search_fixed16(own.substr(own.size() - 16 * ids.size()), wanted), expected);
        }
      }
    }
  }
  EXPECT_EQ(search_fixed16("", test_id(0, 0)), std::nullopt);
}

TEST(EdgePerEdgeRows, LsnsAndTombstoneBits) {
  std::string lsns;
  append_le(lsns, 5, 8);
  append_le(lsns, 9, 8);
  EXPECT_EQ(read_edge_lsn(lsns, 0), 5u);
  EXPECT_EQ(read_edge_lsn(lsns, 1), 9u);
  // Nine edge rows take two bytes; row 8 is bit 0 of byte 1.
  const std::string tombstones("\x00\x01", 2);
  for (uint64_t row = 0; row < 9; ++row) EXPECT_EQ(read_tombstone(tombstones, row), row == 8);
  // Bit 7 is the highest of a byte, and 0x80 is negative where char is signed, so this covers the
  // unsigned cast in the reader.
  EXPECT_TRUE(read_tombstone("\x80", 7));
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
