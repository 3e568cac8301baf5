/*
 * Checks the byte format of the legacy equality and unique maps from three sides: encoding then
 * decoding, decoding damaged bytes, and spooling entries one at a time. An object opens with an
 * entry count; an entry is a length-prefixed key followed by 16-byte ids, with a posting count
 * before the ids in the equality form. The in-memory encoder is the reference: the damage cases
 * start from its output, and the random test compares the spool's bytes with it.
 */
#include "zelkra/storage/index/property/legacy_property_sidecar.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/property/legacy_property_map.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// Writes v lowest byte first, as the format stores counts and lengths. The eight bytes from at
// must already exist, since indexing does not grow the string.
void put_u64_at(std::string& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(LegacyPropertySidecar, EqualityAndUniqueMapsRoundTrip) {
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
  // Cutting off the first 8 bytes removes the second object's own entry count and leaves a bare
  // entry. With the first count left at 1, that entry would be ignored as a tail.
  const std::string second = encode_legacy_unique_sidecar({{"k", test_node_id(2)}}).substr(8);
  put_u64_at(bytes, 0, 2);
  EXPECT_EQ(decode_legacy_unique_sidecar(bytes + second),
            (LegacyUniqueMap{{"k", test_node_id(2)}}));
}

// Every length is bounded by the bytes present: a damaged count fails, it never sizes memory.
TEST(LegacyPropertySidecar, DamagedObjectsNameTheirFault) {
  // The object is 8 + 8 + 2 + 8 + 32 = 58 bytes long, which gives the remainders in the messages:
  // 50 after byte 8, 42 after byte 16 and 32 after byte 26.
  const std::string good =
      encode_legacy_equality_sidecar({{"ab", {test_node_id(1), test_node_id(2)}}});
  // Layout: count @0, key length @8, key @16, posting count @18, ids @26.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* message;
  };
  // The oversized counts of 16-byte items would wrap in 64 bits: 2^61 x 16 is 2^65, which becomes
  // 0. Comparing that wrapped product with the bytes left would let the count through.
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
    std::string bytes = good;
    c.damage(bytes);
    try {
      decode_legacy_equality_sidecar(bytes);
      ADD_FAILURE() << c.name << ": nothing thrown";
    } catch (const StorageError& e) {
      // The comparison stops at the expected length because the UTF-8 message goes on after its
      // colon.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message)
          << c.name;
    }
  }
  EXPECT_THROW_MESSAGE(decode_legacy_unique_sidecar("1234"), StorageError,
                       "invariant violation: unique-index bincode decode: truncated entry count "
                       "at byte 0");
}

// The flush spools legacy maps entry by entry (postings from memory or from a scratch file);
// on random maps its bytes equal the in-memory encoding that the decoder reads.
std::string spooled_bytes(LegacyPropertyMapSpool spool) {
  LegacyPropertyMapSpool::Finished finished = std::move(spool).finish();
  return finished.file.read_at(0, finished.length);
}

// UTF-8 keys of 0 to 11 pieces, some of them two-byte characters and NUL.
std::string random_key(std::mt19937_64& rng) {
  static const char* const kPieces[] = {"a", "b", "z", "\xc3\xa9"};
  std::string key;
  for (size_t n = rng() % 12; n > 0; --n) {
    // Five outcomes for four table entries: 4 stands for NUL, which needs push_back because
    // appending it as a C string would add nothing.
    const size_t piece = rng() % 5;
    if (piece == 4) {
      key.push_back('\0');
    } else {
      key += kPieces[piece];
    }
  }
  return key;
}

TEST(LegacyPropertySidecar, SpooledMapsEqualTheInMemoryEncoding) {
  // The fixed seed repeats the same maps on each run, so a failing round can be reproduced.
  std::mt19937_64 rng(68);
  for (int round = 0; round < 40; ++round) {
    LegacyUniqueMap unique;
    LegacyEqualityMap equality;
    const size_t entries = rng() % 30;
    for (size_t i = 0; i < entries; ++i) {
      unique.insert_or_assign(random_key(rng), test_node_id(rng()));
      std::vector<core::NodeId> ids(rng() % 5);
      for (core::NodeId& id : ids) id = test_node_id(rng());
      equality.insert_or_assign(random_key(rng), std::move(ids));
    }

    LegacyPropertyMapSpool unique_spool = LegacyPropertyMapSpool::create(UINT64_MAX);
    for (const auto& [key, id] : unique) unique_spool.push_entry(key, id);
    EXPECT_EQ(spooled_bytes(std::move(unique_spool)), encode_legacy_unique_sidecar(unique));

    LegacyPropertyMapSpool equality_spool = LegacyPropertyMapSpool::create(UINT64_MAX);
    for (const auto& [key, ids] : equality) {
      std::string posting;
      for (const core::NodeId& id : ids) {
        posting.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
      }
      // A random draw sends each posting through memory or through a file, and the resulting bytes
      // must not depend on the choice. Empty postings can take either road.
      if (rng() % 2 == 0) {
        equality_spool.push_posting(key, posting);
      } else {
        SpoolTempFile scratch = SpoolTempFile::create();
        scratch.write_all(posting);
        equality_spool.push_posting_file(key, scratch, posting.size());
      }
    }
    const std::string spooled = spooled_bytes(std::move(equality_spool));
    EXPECT_EQ(spooled, encode_legacy_equality_sidecar(equality));
    EXPECT_EQ(decode_legacy_equality_sidecar(spooled), equality);
  }
}

}  // namespace
}  // namespace zelkra::storage
