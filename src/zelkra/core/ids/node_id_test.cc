/*
 * Exercises the text forms, the refusal message and the ordering of NodeId. The randomised tests
 * take memcmp as the reference order and use fixed seeds, so a failure repeats on the next run.
 */
#include "zelkra/core/ids/node_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "zelkra/core/errors/core_error.h"

namespace zelkra::core {
namespace {

TEST(NodeId, ParsesAnyFormAndDisplaysLowerCase) {
  const NodeId id = NodeId::parse_str("6FA459EA-EE8A-3CA4-894E-DB77E160355E");
  EXPECT_EQ(id.to_string(), "6fa459ea-ee8a-3ca4-894e-db77e160355e");
  EXPECT_EQ(id.debug(), "NodeId(6fa459ea-ee8a-3ca4-894e-db77e160355e)");
  EXPECT_EQ(NodeId::parse_str("{6fa459ea-ee8a-3ca4-894e-db77e160355e}"), id);
  EXPECT_EQ(NodeId::parse_str("urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e"), id);
}

TEST(NodeId, RefusalIsAnInvalidIdentifierError) {
  try {
    NodeId::parse_str("6fa459ea-ee8a-3ca4-894e-db77e160355");
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), CoreError::Kind::InvalidId);
    // The last group has 11 digits, and the message counts groups from 0. parse_str() supplies the
    // text from "NodeId: " on; the prefix before it comes from CoreError.
    EXPECT_STREQ(e.what(),
                 "invalid identifier: NodeId: invalid group length in group 4: expected 12, "
                 "found 11");
  }
}

// The word comparison against the plain byte-by-byte order, on identifiers that share
// prefixes of every length (random ones would differ in the first byte).
TEST(NodeId, WordOrderEqualsByteOrder) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20000; ++round) {
    NodeId a, b;
    for (auto& byte : a.bytes) byte = static_cast<uint8_t>(rng());
    b = a;
    // Ranges over 0 to 16, where 16 leaves b an exact copy, so equality is covered too.
    const size_t shared = rng() % 17;
    // Yields 0x00, 0x55, 0xaa or 0xff, values on both sides of 0x80, where a signed comparison
    // would go wrong.
    for (size_t i = shared; i < 16; ++i) b.bytes[i] = static_cast<uint8_t>(rng() % 4 * 0x55);
    const int bytewise = std::memcmp(a.bytes.data(), b.bytes.data(), 16);
    EXPECT_EQ(a <=> b, bytewise <=> 0);
    EXPECT_EQ(a == b, bytewise == 0);
  }
}

TEST(NodeId, OrdersAsBigEndianUnsigned) {
  NodeId low, high;
  // low is 7f ff .. ff and high is 80 00 .. 00: signed bytes, or words loaded without the swap on
  // a little-endian machine, would reverse them.
  low.bytes.fill(0xff);
  low.bytes[0] = 0x7f;
  high.bytes[0] = 0x80;
  EXPECT_LT(low, high);
  NodeId a, b;
  // The first eight bytes are equal, so the second word decides, 0 against 1.
  b.bytes[15] = 1;
  EXPECT_LT(a, b);
  // Against the plain byte order on random ids that often share a prefix.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    NodeId x, y;
    for (size_t k = 0; k < 16; ++k) {
      x.bytes[k] = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0x80);
      y.bytes[k] = rng() % 4 == 0 ? static_cast<uint8_t>(rng()) : x.bytes[k];
    }
    const int plain = std::memcmp(x.bytes.data(), y.bytes.data(), 16);
    EXPECT_EQ(x <=> y, plain <=> 0);
    EXPECT_EQ(x == y, plain == 0);
  }
}

}  // namespace
}  // namespace zelkra::core
