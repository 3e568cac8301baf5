/*
 * Pins the snapshot's byte format and the order in which the decoder refuses damage. The round
 * trip and refusal tests start from Sample, and the latter changes bytes at offsets counted from
 * the layout and reads the error text through Refusal. Damage meant for the binding decode is
 * followed by Reseal, because the checksum would otherwise refuse it first. The other tests fix
 * the binding's field order and the handling of spare bytes.
 */
#include "zelkra/storage/memtable/memtable_snapshot.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using recovery::decode_memtable_snapshot;
using recovery::encode_memtable_snapshot;

// The entries cover a put, a tombstone and an edge key. kSampleBody and the offsets in the refusal
// cases are counted from these exact keys, texts and their order, so they must change together.
MemtableSnapshot Sample() {
  MemtableSnapshot s;
  s.covered_lsn = 9;
  s.entries = {
      {MemKey::node(test_node_id(1)), 3, WriteValue::put(R"({"properties":{}})")},
      {MemKey::node(test_node_id(1)), 5, WriteValue::tombstone()},  // duplicates stay, in order
      {MemKey::edge("KNOWS", test_node_id(1), test_node_id(2)), 9, WriteValue::put("{}")},
  };
  // The first segment carries a hash and the second does not, so both forms of the inner option
  // are encoded.
  s.wal_binding = std::vector<catalog::WalSegmentDescriptor>{
      {1, "ns/wal/0000000000000001.wal", 5, 77}, {2, "ns/wal/0000000000000002.wal", 9, {}}};
  return s;
}

// Body length of Sample(): header 20, entries (28+8+4+8+17), (28+8+4), (65+8+4+8+2).
constexpr size_t kSampleBody = 20 + 65 + 40 + 87;

// Stores a fresh checksum, low byte first, over the last 8 bytes. The string must already end in a
// field of that size, whatever it holds.
void Reseal(std::string& b) {
  const uint64_t sum = core::xxh3_64(std::string_view(b).substr(0, b.size() - 8));
  for (int i = 0; i < 8; ++i) b[b.size() - 8 + i] = static_cast<char>(sum >> (8 * i));
}
// Overwrites 8 bytes in place, low byte first, and leaves the checksum stale; its users expect a
// refusal before the checksum is looked at.
void PutU64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// "(accepted)" matches no expected text, so a case that decodes without an error fails its
// comparison. An exception of another type is not caught here and fails the test.
std::string Refusal(const std::string& bytes) {
  try {
    decode_memtable_snapshot(bytes);
  } catch (const MemtableSnapshotError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(MemtableSnapshot, RoundTripKeepsOrderDuplicatesAndBinding) {
  const MemtableSnapshot s = Sample();
  const std::string bytes = encode_memtable_snapshot(s);
  const MemtableSnapshot back = decode_memtable_snapshot(bytes);
  EXPECT_EQ(back.version, 2u);
  EXPECT_EQ(back.covered_lsn, 9u);
  EXPECT_EQ(back.entries, s.entries);
  EXPECT_EQ(back.wal_binding, s.wal_binding);
  // Finding the magic at offset 212 confirms the hand-counted body length that the refusal cases
  // build on.
  EXPECT_EQ(bytes.substr(kSampleBody, 8), "ZELKMS02");

  MemtableSnapshot unbound = s;
  unbound.wal_binding.reset();
  EXPECT_FALSE(decode_memtable_snapshot(encode_memtable_snapshot(unbound)).wal_binding);
}

TEST(MemtableSnapshot, BindingLayoutIsTheDocumentedOne) {
  MemtableSnapshot s;
  s.wal_binding = std::vector<catalog::WalSegmentDescriptor>{{7, "p", 8, 0x1122}};
  const std::string bytes = encode_memtable_snapshot(s);
  // Written field by field apart from the encoder, so a field moved or added there shows as a
  // difference.
  core::BinaryWriter expected_binding;
  expected_binding.option_tag(true);
  expected_binding.count(1);
  expected_binding.u64(7);
  expected_binding.string("p");
  expected_binding.u64(8);
  expected_binding.option_tag(true);
  expected_binding.u64(0x1122);
  const std::string binding = expected_binding.take();
  // Without entries the body is the 20 header bytes; the 24 are magic, length and checksum, and
  // the binding begins 16 bytes after the body.
  ASSERT_EQ(bytes.size(), 20 + 24 + binding.size());
  EXPECT_EQ(bytes.substr(20 + 16, binding.size()), binding);
  // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
  EXPECT_EQ(bytes.substr(0, 20), std::string("\x02\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20));
}

TEST(MemtableSnapshot, RefusesInCheckOrder) {
  const std::string good = encode_memtable_snapshot(Sample());
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string text;  // exact, or a prefix when it ends with ": " or "0x"
  };
  auto damaged = [&](std::function<void(std::string&)> f) {
    // Holds its own copy of `good` and damages a fresh one per call, so no case sees the damage of
    // another.
    return [f, good] {
      std::string b = good;
      f(b);
      return b;
    };
  };
  MemtableSnapshot v1 = Sample();
  v1.version = 1;
  // Offsets follow the layout. The edge entry starts at 20 + 65 + 40 = 125; after 4 bytes of
  // variant, 8 of length and the 5 of KNOWS, byte 142 is the length of its first id. The two
  // overflow cases aim at different sums: the binding starts at 228, so a length of 2^64 - 11
  // overflows at once, while 2^64 - 232 ends at 2^64 - 4 and overflows when the checksum's 8 bytes
  // are added.
  const Case cases[] = {
      {"empty", [] { return std::string(); }, "decode memtable snapshot prefix: "},
      {"19 bytes", [&] { return good.substr(0, 19); }, "decode memtable snapshot prefix: "},
      {"edge id length 15", damaged([](auto& b) { b[20 + 65 + 40 + 4 + 8 + 5] = 15; }),
       "decode memtable snapshot prefix: "},
      {"key variant 2", damaged([](auto& b) { b[20] = 2; }), "decode memtable snapshot prefix: "},
      {"version 1, body decodes", [&] { return encode_memtable_snapshot(v1); },
       "snapshot payload version 1 is unsupported (expected 2)"},
      {"version 1, body does not decode",
       [&] {
         std::string b = encode_memtable_snapshot(v1);
         // Byte 20 is the first entry's key variant, so the body fails to decode before the
         // version is compared.
         b[20] = 7;
         return b;
       },
       "decode memtable snapshot prefix: "},
      {"body and 23 bytes", [&] { return good.substr(0, kSampleBody) + std::string(23, 'Z'); },
       "body is too short for the v2 appendix"},
      {"24 bytes without the magic",
       [&] { return good.substr(0, kSampleBody) + std::string(24, 'Z'); },
       "missing or unknown snapshot appendix magic"},
      {"binding end overflows", damaged([](auto& b) { PutU64(b, kSampleBody + 8, ~0ull - 10); }),
       "snapshot binding end overflow"},
      {"wire length overflows",
       damaged([](auto& b) { PutU64(b, kSampleBody + 8, ~0ull - (kSampleBody + 16) - 3); }),
       "snapshot wire length overflow"},
      {"one byte more", [&] { return good + "x"; },
       "snapshot wire length mismatch: declared " + std::to_string(good.size()) + ", actual " +
           std::to_string(good.size() + 1)},
      {"record byte changed", damaged([](auto& b) { b[20 + 28 + 8 + 4 + 8 + 3] = 'X'; }),
       "snapshot checksum mismatch: declared 0x"},
      {"binding path byte changed",
       damaged([](auto& b) { b[kSampleBody + 16 + 1 + 8 + 8 + 8] ^= 1; }),
       "snapshot checksum mismatch: declared 0x"},
      {"binding length 0",
       [&] {
         // The 16 zeros are a length of 0 and room for the checksum. Once resealed, the empty
         // binding fails for want of its option tag.
         std::string b = good.substr(0, kSampleBody + 8) + std::string(16, '\0');
         Reseal(b);
         return b;
       },
       "decode snapshot binding: "},
      {"binding tag 2", damaged([](auto& b) {
         // Offset 228 holds the binding's option tag, and a 2 there is reached only when the
         // checksum matches again.
         b[kSampleBody + 16] = 2;
         Reseal(b);
       }),
       "decode snapshot binding: "},
  };
  for (const Case& c : cases) {
    const std::string text = Refusal(c.bytes());
    // Decode errors end in the reader's own message and checksum errors in hash values, so just
    // their fixed beginning is compared.
    if (c.text.ends_with(": ") || c.text.ends_with("0x")) {
      EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.name;
    }
  }
}

TEST(MemtableSnapshot, LeftoverBindingBytesAndAbsentBindingAreAccepted) {
  std::string b = encode_memtable_snapshot(MemtableSnapshot{});
  // Binding "absent" (one tag byte 0) followed by two spare bytes inside L.
  b = b.substr(0, 20 + 8);
  // The 28 bytes kept are the empty body and the magic; the tail supplies the length, the binding
  // and the checksum field.
  core::BinaryWriter tail;
  tail.u64(3);
  tail.raw(std::string("\0ab", 3));
  // Holds the place of the checksum, so that Reseal overwrites these 8 bytes and not the binding.
  tail.u64(0);
  b += tail.data();
  Reseal(b);
  const MemtableSnapshot s = decode_memtable_snapshot(b);
  EXPECT_FALSE(s.wal_binding);
  EXPECT_TRUE(s.entries.empty());
}

}  // namespace
}  // namespace zelkra::storage
