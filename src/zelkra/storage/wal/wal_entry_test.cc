/*
 * Pins the order of memtable keys and the byte format of WAL entries. The format is tested from
 * several sides: sizes and round trips through both decoders, one entry compared with bytes built
 * by hand, and damaged payloads that both decoders must refuse. A failure in the golden test means
 * that stored bytes have changed meaning, so the encoder is at fault and not the expectation.
 */
#include "zelkra/storage/wal/wal_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::BinaryDecodeError;
using core::NodeId;

// Sets only the outer bytes; the golden test relies on the 14 between them being zero.
NodeId Id(uint8_t first, uint8_t last = 0) {
  NodeId id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

TEST(MemKey, OrdersNodesBeforeEdgesThenByNameSourceTarget) {
  // Each key sorts strictly after the one before it.
  const std::vector<MemKey> ordered{
      MemKey::node(Id(0x01)),
      MemKey::node(Id(0x01, 0x01)),
      MemKey::node(Id(0xff)),  // a high first byte is a large unsigned number
      MemKey::edge("", Id(0), Id(0)),
      MemKey::edge("A", Id(0xff), Id(0xff)),
      MemKey::edge("K", Id(0x01), Id(0x02)),
      MemKey::edge("K", Id(0x02), Id(0x01)),
      MemKey::edge("K", Id(0x02), Id(0x03)),
      MemKey::edge("KNOWS", Id(0x00), Id(0x00)),  // a prefix sorts first
      MemKey::edge("\xc3\xa9", Id(0), Id(0)),     // bytes compare unsigned
  };
  for (size_t i = 1; i < ordered.size(); ++i) {
    EXPECT_LT(ordered[i - 1], ordered[i]) << i;
  }
  // Sorting the reversed list checks the order across all pairs the sort compares, not just
  // neighbours.
  std::vector<MemKey> shuffled(ordered.rbegin(), ordered.rend());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, ordered);
}

TEST(WalEntry, EncodedSizesAndRoundTrip) {
  struct Case {
    WalEntry entry;
    size_t size;
  };
  // A node key takes 4 + 8 + 16 = 28 bytes, so its tombstone is 28 + 4 + 8 = 40 and a put of 30
  // bytes is 28 + 12 + 30 + 8 = 78. The edge key for KNOWS takes 12 + 5 + 24 + 24 = 65, which
  // gives 77.
  const Case cases[] = {
      {{MemKey::node(Id(1)), WriteValue::tombstone(), 3}, 40},
      {{MemKey::edge("KNOWS", Id(1), Id(2)), WriteValue::tombstone(), 4}, 77},
      {{MemKey::node(Id(9)), WriteValue::put(std::string(30, 'j')), 5}, 78},
      {{MemKey::edge("T", Id(3), Id(4)), WriteValue::put("{}"), 6}, 83},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.entry.encode();
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(c.entry.encoded_size(), c.size);
    EXPECT_EQ(WalEntry::decode(bytes), c.entry);
    // Replay ignores whatever follows the lsn.
    EXPECT_EQ(WalEntry::decode(bytes + "trailing"), c.entry);
    // The view decodes the same entry, its record inside the payload.
    for (const std::string& payload : {bytes, bytes + "trailing"}) {
      const WalEntryView view = WalEntryView::decode(payload);
      EXPECT_EQ(view.key, c.entry.key);
      EXPECT_EQ(view.lsn, c.entry.lsn);
      ASSERT_EQ(view.record.has_value(), c.entry.value.is_put());
      if (view.record) {
        EXPECT_EQ(*view.record, *c.entry.value.record());
        // Equal text would also pass for a copy; the pointer range proves that the record lies
        // inside the payload.
        EXPECT_TRUE(view.record->data() >= payload.data() &&
                    view.record->data() + view.record->size() <= payload.data() + payload.size());
      }
    }
  }
}

TEST(WalEntry, GoldenBytesOfAnEdgePut) {
  // The lsn has two different non-zero bytes, so a swapped byte order would show.
  const WalEntry entry{MemKey::edge("K", Id(0xaa), Id(0xbb, 0x01)), WriteValue::put("{}"), 0x0102};
  std::string expected;
  auto le = [&](uint64_t v, int width) {
    for (int i = 0; i < width; ++i) expected.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto id = [&](uint8_t first, uint8_t last) {
    // Each id carries its own 8-byte length, 16, before its bytes.
    le(16, 8);
    expected.push_back(static_cast<char>(first));
    expected.append(14, '\0');
    expected.push_back(static_cast<char>(last));
  };
  le(1, 4);  // MemKey::Edge
  le(1, 8);
  expected += "K";
  id(0xaa, 0);
  id(0xbb, 1);
  le(0, 4);  // WriteValue::Put
  le(2, 8);
  expected += "{}";
  le(0x0102, 8);
  EXPECT_EQ(entry.encode(), expected);
}

TEST(WalEntry, RefusesMalformedPayloads) {
  const std::string node_put = WalEntry{MemKey::node(Id(1)), WriteValue::put("{}"), 1}.encode();
  std::string bad_key = node_put;
  bad_key[0] = 2;
  std::string bad_value = node_put;
  // Byte 28 is the low byte of the value's variant, right after the 28-byte node key; 2 is neither
  // put nor tombstone.
  bad_value[28] = 2;
  std::string bad_id_length = node_put;
  // Byte 4 starts the id's length, just past the key's 4-byte variant.
  bad_id_length[4] = 15;
  std::string bad_utf8 =
      WalEntry{MemKey::edge("\xff", Id(1), Id(2)), WriteValue::tombstone(), 1}.encode();
  for (const std::string& bytes : {bad_key, bad_value, bad_id_length, bad_utf8,
                                   node_put.substr(0, node_put.size() - 1), std::string()}) {
    EXPECT_THROW(WalEntry::decode(bytes), BinaryDecodeError);
    EXPECT_THROW(WalEntryView::decode(bytes), BinaryDecodeError);
  }
}

}  // namespace
}  // namespace zelkra::storage
