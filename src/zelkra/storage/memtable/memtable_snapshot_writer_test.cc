/*
 * Compares the streaming writer with the encoder that takes a decoded MemtableSnapshot, then
 * decodes the bytes again to check the entries and the binding. The second test covers the
 * smallest input, with no entries and no segments.
 */
#include "zelkra/storage/memtable/memtable_snapshot_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage::recovery {
namespace {

// The writer's bytes equal those of the reference encoder for the same entries, and entries
// above the covered lsn are left out.
TEST(MemtableSnapshotWriter, WritesTheDecodedLayoutAndOnlyCoveredEntries) {
  MemtableMap memtable;
  memtable.insert(MemKey::edge("KNOWS", test_node_id(1), test_node_id(2)),
                  {SharedBytes::copy_of("{}"), 3});
  memtable.insert(MemKey::node(test_node_id(9)), {nullptr, 4});  // a tombstone: the 4-byte tag
  memtable.insert(MemKey::node(test_node_id(1)), {SharedBytes::copy_of("{\"a\":1}"), 5});
  // LSN 6 lies above the covered LSN 5 passed below, so this entry must be missing from the
  // output.
  memtable.insert(MemKey::node(test_node_id(5)), {SharedBytes::copy_of("late"), 6});
  // One segment has a hash and the other has none, so both forms of the optional field are
  // encoded.
  const std::vector<catalog::WalSegmentDescriptor> binding{
      {1, "ns/wal/0000000000000001.wal", 3, 77}, {2, "ns/wal/0000000000000002.wal", 5, {}}};

  const std::string bytes = encode_memtable_snapshot(memtable, 5, binding);

  MemtableSnapshot expected;
  expected.covered_lsn = 5;
  // The entries are listed in map order, not in the order inserted above: nodes by id, then the
  // edge.
  expected.entries = {
      {MemKey::node(test_node_id(1)), 5, WriteValue::put("{\"a\":1}")},
      {MemKey::node(test_node_id(9)), 4, WriteValue::tombstone()},
      {MemKey::edge("KNOWS", test_node_id(1), test_node_id(2)), 3, WriteValue::put("{}")}};
  expected.wal_binding = binding;
  EXPECT_EQ(bytes, encode_memtable_snapshot(expected));
  const MemtableSnapshot decoded = decode_memtable_snapshot(bytes);
  EXPECT_EQ(decoded.entries, expected.entries);
  EXPECT_EQ(decoded.wal_binding, expected.wal_binding);
}

TEST(MemtableSnapshotWriter, EmptyMemtableAndEmptyBinding) {
  const std::string bytes = encode_memtable_snapshot(MemtableMap{}, 0, {});
  const MemtableSnapshot decoded = decode_memtable_snapshot(bytes);
  EXPECT_TRUE(decoded.entries.empty());
  // An empty segment list is written as a present binding with count zero, so it must decode to an
  // empty list and not to an absent one.
  ASSERT_TRUE(decoded.wal_binding.has_value());
  EXPECT_TRUE(decoded.wal_binding->empty());
}

}  // namespace
}  // namespace zelkra::storage::recovery
