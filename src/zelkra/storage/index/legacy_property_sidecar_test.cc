/*
 * Checks that both legacy map encodings survive a round trip, that a repeated key resolves to its
 * later entry, and that damaged bytes are reported by position. Each bad object starts as the
 * output of a real encoder and is then patched at fixed offsets, since a std::map cannot hold a
 * repeated key and the encoders take no raw counts. The expected messages therefore depend on the
 * exact byte layout of the small sample objects.
 */
#include "zelkra/storage/index/legacy_property_sidecar.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// Overwrites eight existing bytes, least significant first, so the caller must keep at + 8 within
// the string.
void put_u64_at(std::string& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(LegacyPropertySidecar, EqualityAndUniqueMapsRoundTrip) {
  // The empty key with no postings covers zero-length fields: its entry is just two zero u64
  // values.
  const LegacyEqualityMap equality{{"", {}},
                                   {"a", {test_node_id(1)}},
                                   {"n:4014000000000000", {test_node_id(2), test_node_id(3)}}};
  EXPECT_EQ(decode_legacy_equality_sidecar(encode_legacy_equality_sidecar(equality)), equality);
  const LegacyUniqueMap unique{{"a", test_node_id(1)}, {"b", test_node_id(9)}};
  EXPECT_EQ(decode_legacy_unique_sidecar(encode_legacy_unique_sidecar(unique)), unique);
  // Bytes after the last entry are ignored.
  EXPECT_EQ(decode_legacy_unique_sidecar(encode_legacy_unique_sidecar(unique) + "tail"), unique);
}

TEST(LegacyPropertySidecar, RepeatedKeyKeepsTheLaterEntry) {
  std::string bytes = encode_legacy_unique_sidecar({{"k", test_node_id(1)}});
  // Dropping the 8-byte count leaves a bare entry that can follow the first object once its count
  // is raised to 2.
  const std::string second = encode_legacy_unique_sidecar({{"k", test_node_id(2)}}).substr(8);
  put_u64_at(bytes, 0, 2);
  EXPECT_EQ(decode_legacy_unique_sidecar(bytes + second),
            (LegacyUniqueMap{{"k", test_node_id(2)}}));
}

// Every length is bounded by the bytes present: a damaged count fails, it never sizes memory.
TEST(LegacyPropertySidecar, DamagedObjectsNameTheirFault) {
  // The object is 8 + 8 + 2 + 8 + 32 = 58 bytes, which gives the remainders in the messages: 50
  // after byte 8, 42 after byte 16 and 32 after byte 26.
  const std::string good =
      encode_legacy_equality_sidecar({{"ab", {test_node_id(1), test_node_id(2)}}});
  // Layout: count @0, key length @8, key @16, posting count @18, ids @26.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* message;
  };
  // The counts are chosen to strain the arithmetic too: 2^61 postings x 16 bytes is 2^65, which
  // wraps to 0 in 64 bits, so a bound that multiplied first would let it through.
  const Case cases[] = {
      {"short count", [](std::string& b) { b.resize(7); },
       "invariant violation: equality-index bincode decode: truncated entry count at byte 0"},
      {"huge entry count", [](std::string& b) { put_u64_at(b, 0, UINT64_MAX); },
       "invariant violation: equality-index bincode decode: entries of 18446744073709551615 x "
       "16 bytes exceeds the 50 bytes left at byte 8"},
      {"key beyond the object", [](std::string& b) { put_u64_at(b, 8, 1ull << 62); },
       "invariant violation: equality-index bincode decode: key of 4611686018427387904 x 1 "
       "bytes exceeds the 42 bytes left at byte 16"},
      {"postings beyond the object", [](std::string& b) { put_u64_at(b, 18, 1ull << 61); },
       "invariant violation: equality-index bincode decode: postings of 2305843009213693952 x "
       "16 bytes exceeds the 32 bytes left at byte 26"},
      {"truncated id", [](std::string& b) { b.resize(b.size() - 1); },
       "invariant violation: equality-index bincode decode: postings of 2 x 16 bytes exceeds "
       "the 31 bytes left at byte 26"},
      {"key not UTF-8", [](std::string& b) { b[16] = '\xff'; },
       "invariant violation: equality-index bincode decode: key at byte 16 is not UTF-8: "},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so no fault carries over into the next.
    std::string bytes = good;
    c.damage(bytes);
    try {
      decode_legacy_equality_sidecar(bytes);
      ADD_FAILURE() << c.name << ": nothing thrown";
    } catch (const StorageError& e) {
      // Only the prefix is compared, because the UTF-8 message goes on with detail after its
      // colon.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message)
          << c.name;
    }
  }
  EXPECT_THROW_MESSAGE(decode_legacy_unique_sidecar("1234"), StorageError,
                       "invariant violation: unique-index bincode decode: truncated entry count "
                       "at byte 0");
}

}  // namespace
}  // namespace zelkra::storage
