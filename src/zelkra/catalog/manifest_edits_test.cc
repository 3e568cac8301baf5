/*
 * Checks the manifest list operations on small hand-built lists. The helpers make tables and
 * search states that differ in one number, and the assertions read that number back to see which
 * entries survived and in what order. Repeated keys are planted in the search-state lists, so that
 * removing all matches and finding the first match can be told apart.
 */
#include "zelkra/catalog/manifest_edits.h"

#include <gtest/gtest.h>

namespace zelkra::catalog {
namespace {

Uuid id(uint8_t n) {
  Uuid u;
  // The number goes into the last byte, where table_ids reads it back.
  u.bytes[15] = n;
  return u;
}

SstDescriptor table(uint8_t n) {
  SstDescriptor d;
  d.id = id(n);
  d.path = "t" + std::to_string(n);
  return d;
}

SearchLsmState state(SearchIndexKind kind, std::string name, uint64_t next) {
  SearchLsmState s;
  s.kind = kind;
  s.index_name = std::move(name);
  s.next_event_seq = next;
  return s;
}

std::vector<uint8_t> table_ids(const Manifest& m) {
  std::vector<uint8_t> out;
  for (const auto& d : m.ssts) out.push_back(d.id.bytes[15]);
  return out;
}

TEST(ManifestEdits, RemoveSstsDropsThenReplacesThenAppends) {
  using K = SearchIndexKind;
  Manifest m;
  m.ssts = {table(1), table(2), table(3)};
  // Text "a" occurs twice, as 1 and 4. Both must go when one replacement arrives, so four states
  // become 4 - 2 + 1 = 3.
  m.search_lsm = {state(K::Text, "a", 1), state(K::Vector, "a", 2), state(K::Text, "b", 3),
                  state(K::Text, "a", 4)};
  // Id 2 names a present table, id 9 names none, and id 4 names only a table being added.
  m.remove_ssts({id(2), id(9), id(4)}, {table(4), table(5)}, {state(K::Text, "a", 10)});
  EXPECT_EQ(table_ids(m), (std::vector<uint8_t>{1, 3, 4, 5}));  // 4 is new: kept
  ASSERT_EQ(m.search_lsm.size(), 3u);
  EXPECT_EQ(m.search_lsm[0].next_event_seq, 2u);  // the vector "a" stays in place
  EXPECT_EQ(m.search_lsm[1].next_event_seq, 3u);
  EXPECT_EQ(m.search_lsm[2].next_event_seq, 10u);

  Manifest only_append;
  only_append.ssts = {table(1)};
  only_append.remove_ssts({}, {table(2)}, {});
  EXPECT_EQ(table_ids(only_append), (std::vector<uint8_t>{1, 2}));
  // Dropping all the old tables must still leave the append to run.
  only_append.remove_ssts({id(1), id(2)}, {table(7)}, {});
  EXPECT_EQ(table_ids(only_append), (std::vector<uint8_t>{7}));
}

TEST(ManifestEdits, MembershipTestsScanFromTheFront) {
  using K = SearchIndexKind;
  const std::vector<Uuid> ids{id(1), id(2), id(3)};
  EXPECT_EQ(first_id_missing_from(ids, {id(1), id(3)}), id(2));
  EXPECT_EQ(first_id_missing_from(ids, {}), id(1));
  EXPECT_EQ(first_id_missing_from({}, {id(1)}), std::nullopt);
  EXPECT_EQ(first_id_missing_from(ids, {id(1), id(2), id(3)}), std::nullopt);

  const std::vector<IndexDef> defs{{"i", "L", {}}, {"j", "L", {}}};
  // The record type is spelled out because a span parameter cannot deduce it from a vector.
  EXPECT_TRUE(contains_name<IndexDef>(defs, "j"));
  EXPECT_FALSE(contains_name<IndexDef>(defs, "J"));

  const std::vector<SearchLsmState> states{state(K::Text, "a", 1), state(K::Vector, "a", 2),
                                           state(K::Vector, "a", 3)};
  EXPECT_TRUE(any_state_in_key_list(states, std::vector<SearchIndexKey>{{K::Vector, "a"}}));
  EXPECT_FALSE(any_state_in_key_list(states, std::vector<SearchIndexKey>{{K::Text, "b"}}));
  EXPECT_FALSE(any_state_in_key_list(states, {}));
  // Entries 1 and 2 share this key; the address shows that the first is returned, and in place
  // rather than as a copy.
  EXPECT_EQ(find_state_by_key(states, K::Vector, "a"), &states[1]);
  EXPECT_EQ(find_state_by_key(states, K::Text, "b"), nullptr);
  EXPECT_EQ(position_of_state_by_key(states, K::Vector, "a"), 1u);
  EXPECT_EQ(position_of_state_by_key(states, K::Text, "A"), std::nullopt);

  const std::vector<WalSegmentDescriptor> wal{{1, "a", 0, std::nullopt}, {2, "b", 5, 77}};
  EXPECT_TRUE(wal_segment_listed(wal, 1, std::nullopt));
  // Segment 1 has no digest, which must differ from a digest of 0.
  EXPECT_FALSE(wal_segment_listed(wal, 1, 0));
  EXPECT_TRUE(wal_segment_listed(wal, 2, 77));
  EXPECT_FALSE(wal_segment_listed(wal, 2, std::nullopt));
  EXPECT_FALSE(wal_segment_listed(wal, 3, std::nullopt));

  std::vector<SstDescriptor> destination{table(1)};
  std::vector<SstDescriptor> source{table(2), table(3)};
  append_descriptors(destination, std::move(source));
  ASSERT_EQ(destination.size(), 3u);
  EXPECT_EQ(destination[2].id, id(3));
}

TEST(ManifestEdits, DescriptorListsCompareInOrder) {
  SstDescriptor a = table(1);
  a.property_stats = {{"x", 0, {}, {}, {}}, {"y", 0, {}, {}, {}}};
  SstDescriptor b = a;
  // The same two entries in the other order make the descriptors unequal, so list order is part of
  // equality.
  std::swap(b.property_stats[0], b.property_stats[1]);
  EXPECT_NE(a, b);
  b = a;
  b.equality_property_indices = {{"p", "x", 1, 1}};
  EXPECT_NE(a, b);
  a.equality_property_indices = {{"p", "x", 1, 1}};
  EXPECT_EQ(a, b);
  // Filling the optional member of one nested record is enough to break equality, so the
  // comparison reaches below the list entries.
  b.equality_property_indices[0].paged = PagedPropertyIndexDescriptor{"pg", 0};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zelkra::catalog
