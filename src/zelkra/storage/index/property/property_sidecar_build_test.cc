// The unique, equality and composite side-car builds, read back through the paged-index reader
// (and a plain decoder of the legacy maps).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/paged_index_reader.h"
#include "zelkra/storage/index/property/composite_sidecar_build.h"
#include "zelkra/storage/index/property/equality_index_reader.h"
#include "zelkra/storage/index/property/equality_sidecar_build.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/index/property/unique_sidecar_build.h"
#include "zelkra/storage/testing/flush_output_bytes.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::StorageError;
using testing_paged::StringRangeSource;

const NamespacePaths kSidecarPaths{"", "ns"};
// One id serves the whole run and is part of the object names. It is new in each run, so the
// expected paths are assembled from sst_id_hex(kTableId) instead of being written out.
const core::Uuid kTableId = core::Uuid::new_v7();
constexpr const char* kLegacyLimit = "ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES";

// No value leaves the variable unset, which is different from setting it to a text that fails to
// parse. The tests get both the legacy map and the paged index when it is unset.
core::EnvLookup legacy_env(std::optional<std::string> limit) {
  if (!limit) return core::env_from_map({});
  return core::env_from_map({{kLegacyLimit, *limit}});
}

// (ordinal, key, node number) records of a plan's sorter.
struct Scratch {
  // Position of the record's target in the plan's list of entries, properties or definitions; the
  // builds refuse a position past the end of that list.
  uint32_t ordinal;
  std::string key;
  uint64_t node;
};

// Records enter in the order the test lists them, often unsorted on purpose. Ordering them is the
// sorter's work, so the tests can expect ascending keys and ids in the result.
void push_all(ExternalPairSorter& sorter, const std::vector<Scratch>& records) {
  for (const Scratch& r : records) {
    secondary_index_scratch_push(sorter, r.ordinal, r.key, test_node_id(r.node));
  }
}

// The objects of a build by file name, read whole.
std::map<std::string, std::string> objects_by_name(std::vector<FlushObject>& objects) {
  std::map<std::string, std::string> out;
  for (FlushObject& object : objects) {
    // The directory is dropped from the key, so a descriptor's path has to pass through name_of
    // before it is looked up here. Two objects with the same file name would collapse into one,
    // which the size checks on the map would show.
    out[std::string(object.path.parts().back())] = output_body_bytes(object.body);
  }
  return out;
}

// For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is
// returned.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Reads through the real paged reader over an object held in memory. The values come back as raw
// bytes; numbers() turns them into node numbers.
std::map<std::string, std::string> lookup(const std::string& object, PagedIndexKind kind,
                                          std::vector<std::string> keys) {
  StringRangeSource source(object);
  return PagedIndexReader::lookup_many(source, keys, {"object", 0, kind}).entries;
}

std::vector<uint64_t> numbers(const std::string& posting) {
  std::vector<uint64_t> out;
  // Steps through whole 16-byte ids. A shorter remainder is dropped without a failure: 40 bytes
  // give two numbers.
  for (size_t at = 0; at + 16 <= posting.size(); at += 16) {
    NodeId id;
    std::memcpy(id.bytes.data(), posting.data() + at, 16);
    out.push_back(test_node_number(id));
  }
  return out;
}

// A legacy map decoded: key -> NodeIds (one for a unique map).
std::map<std::string, std::vector<uint64_t>> legacy_entries(const std::string& bytes,
                                                            bool equality) {
  // Copying with memcpy avoids an unaligned load, as keys of any length precede the counts. The
  // value is taken in the host's byte order, so this matches the format's low-byte-first integers
  // on a little-endian host. There is no bounds check: the input must be a complete map.
  const auto u64_at = [&](size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  std::map<std::string, std::vector<uint64_t>> out;
  // Entries start after the 8-byte count. For a unique map holding "ab", the key length is at 8,
  // the key at 16 and the id at 18, so the cursor ends at 34.
  size_t at = 8;
  for (uint64_t i = 0, n = u64_at(0); i < n; ++i) {
    const uint64_t key_length = u64_at(at);
    std::string key = bytes.substr(at + 8, key_length);
    at += 8 + key_length;
    // A unique entry stores no posting count; its single id follows the key directly.
    const uint64_t count = equality ? u64_at(at) : 1;
    if (equality) at += 8;
    out[key] = numbers(bytes.substr(at, count * 16));
    at += count * 16;
  }
  // The cursor must land exactly on the end, so surplus bytes after the last entry fail the test
  // here although the production decoder ignores them.
  EXPECT_EQ(at, bytes.size());
  return out;
}

UniqueSidecarPlan unique_plan(std::vector<UniqueSidecarEntry> entries,
                              const std::vector<Scratch>& records) {
  // The plan's left_out member is not named here and starts empty; a test that needs it fills it
  // in afterwards.
  UniqueSidecarPlan plan{std::move(entries), ExternalPairSorter(1 << 20)};
  push_all(plan.sorter, records);
  return plan;
}

EqualitySidecarPlan equality_plan(std::vector<EqualityIndexProperty> properties,
                                  const std::vector<Scratch>& records) {
  EqualitySidecarPlan plan{std::move(properties), ExternalPairSorter(1 << 20)};
  push_all(plan.sorter, records);
  return plan;
}

// Follows two labels sharing a property name through one build, to show that ids compete within a
// (label, property) pair and not across labels.
TEST(UniqueSidecarBuild, GreatestIdWinsPerLabelAndProperty) {
  // Labels A and B both declare name unique; nodes 5 (A) and 9 (B) hold "x".
  UniqueSidecarBuild built =
      build_unique_index_sidecar(unique_plan({{"A", 0, "name"}, {"B", 1, "name"}, {"C", 2, "name"}},
                                             {{0, "x", 5}, {0, "x", 3}, {0, "y", 4}, {1, "x", 9}}),
                                 kSidecarPaths, 0, kTableId, legacy_env(std::nullopt));
  ASSERT_EQ(built.descriptors.size(), 2u) << "a pair no row holds gets nothing";
  EXPECT_TRUE(built.notes.empty());
  const std::string hex = sst_id_hex(kTableId);
  const auto& a = built.descriptors[0];
  EXPECT_EQ(a.property, "name");
  EXPECT_EQ(a.path, "sst/level0/" + hex + "-nodes-A.idx_name.bin");
  // When both forms are written, the descriptor itself describes the .bin map and its paged member
  // describes the .pidx object beside it.
  EXPECT_EQ(a.format, catalog::SidecarFormat::BincodeV0);
  // Counts distinct keys, not records: the two records for "x" collapse into one entry, and "y" is
  // the other.
  EXPECT_EQ(a.entry_count, 2u);
  ASSERT_TRUE(a.paged.has_value());
  EXPECT_EQ(a.paged->path, "sst/level0/" + hex + "-nodes-A.idx_name.pidx");
  EXPECT_FALSE(a.paged_build_unsupported);
  EXPECT_TRUE(unique_sidecar_covers(a, "A", "name"));
  EXPECT_FALSE(unique_sidecar_covers(a, "B", "name"));

  auto objects = objects_by_name(built.objects);
  // Two descriptors with a map and a paged index each make four objects; label C adds none.
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[name_of(a.path)].size(), a.size_bytes);
  EXPECT_EQ(objects[name_of(a.paged->path)].size(), a.paged->size_bytes);
  const auto found = lookup(objects[name_of(a.paged->path)], PagedIndexKind::Unique, {"x", "y"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("x"),
            std::string(reinterpret_cast<const char*>(test_node_id(5).bytes.data()), 16))
      << "of 3 and 5 the greater id wins, and B's node 9 is not A's";
  EXPECT_EQ(legacy_entries(objects[name_of(a.path)], false),
            (std::map<std::string, std::vector<uint64_t>>{{"x", {5}}, {"y", {4}}}));
  const auto b =
      lookup(objects[name_of(built.descriptors[1].paged->path)], PagedIndexKind::Unique, {"x"});
  EXPECT_EQ(numbers(b.at("x")), std::vector<uint64_t>{9});
}

// Walks the limit on the legacy map's size: 0 turns the map off, a number that is large enough
// lets it through, and a smaller or unreadable one fails the whole build.
TEST(UniqueSidecarBuild, LegacyLimitSettings) {
  const std::vector<Scratch> records{{0, "ab", 1}};  // legacy map: 8 + 8 + 2 + 16 = 34 bytes
  const auto build = [&](std::optional<std::string> limit) {
    return build_unique_index_sidecar(unique_plan({{"L", 0, "p"}}, records), kSidecarPaths, 0,
                                      kTableId, legacy_env(std::move(limit)));
  };
  const UniqueSidecarBuild off = build("0");
  ASSERT_EQ(off.descriptors.size(), 1u);
  // With the map off the paged index becomes the main object: format says PagedV1 and the paged
  // member stays empty, instead of describing a second object.
  EXPECT_EQ(off.descriptors[0].format, catalog::SidecarFormat::PagedV1);
  EXPECT_FALSE(off.descriptors[0].paged.has_value());
  EXPECT_EQ(off.objects.size(), 1u) << "only the paged index";
  EXPECT_EQ(build("34").objects.size(), 2u) << "a map reaching the limit exactly is accepted";
  // The parser takes a leading plus sign.
  EXPECT_EQ(build("+34").objects.size(), 2u);

  struct Case {
    const char* limit;
    const char* message;
  };
  // The limit is applied while the map grows, so the size in the message is the one reached at the
  // refusal. Limit 5 already fails on the 8-byte entry count, before an entry is added, while 33
  // fails at the full 34. The 20-digit number is 2^64, one above the largest 64-bit value.
  const Case refused[] = {
      {"33",
       "precondition failed: legacy property sidecar requires 34 bytes, above "
       "ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES=33"},
      {"5",
       "precondition failed: legacy property sidecar requires 8 bytes, above "
       "ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES=5"},
      {"",
       "precondition failed: invalid ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES=: cannot parse "
       "integer from empty string"},
      {"1k",
       "precondition failed: invalid ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES=1k: invalid "
       "digit found in string"},
      {"18446744073709551616",
       "precondition failed: invalid ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES=18446744073709551616: "
       "number too large to fit in target type"},
      {"\xff", "precondition failed: ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES is not valid UTF-8"},
  };
  for (const Case& c : refused) {
    EXPECT_THROW_MESSAGE(build(c.limit), StorageError, c.message) << c.limit;
  }
  // With no unique property the variable is still read: a bad value fails, 5 does not.
  const auto empty_build = [](const char* limit) {
    return build_unique_index_sidecar(unique_plan({}, {}), kSidecarPaths, 0, kTableId,
                                      legacy_env(limit));
  };
  // A limit of 5 passes here because no map is begun, so even the 8-byte count is never held
  // against it.
  EXPECT_TRUE(empty_build("5").descriptors.empty());
  EXPECT_THROW_MESSAGE(empty_build("x"), StorageError,
                       "precondition failed: invalid ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES=x: "
                       "invalid digit found in string");
}

// One key too long for the paged index rules that index out for the whole property, short keys
// included. What remains depends on whether the legacy map is allowed.
TEST(UniqueSidecarBuild, OversizeKeyKeepsThePagedIndexOut) {
  const std::string big(5000, 'k');
  const std::vector<Scratch> records{{0, "a", 1}, {0, big, 2}};
  UniqueSidecarBuild legacy = build_unique_index_sidecar(
      unique_plan({{"L", 0, "p"}}, records), kSidecarPaths, 0, kTableId, legacy_env(std::nullopt));
  ASSERT_EQ(legacy.descriptors.size(), 1u);
  EXPECT_FALSE(legacy.descriptors[0].paged.has_value());
  // The flag tells this case apart from a descriptor whose paged index is absent for another
  // reason.
  EXPECT_TRUE(legacy.descriptors[0].paged_build_unsupported);
  EXPECT_EQ(legacy.descriptors[0].entry_count, 2u);
  auto objects = objects_by_name(legacy.objects);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(legacy_entries(objects.begin()->second, false).at(big), std::vector<uint64_t>{2})
      << "the legacy map still holds the long value";

  UniqueSidecarBuild paged = build_unique_index_sidecar(
      unique_plan({{"L", 0, "p"}}, records), kSidecarPaths, 0, kTableId, legacy_env("0"));
  // With neither form possible there is no descriptor to carry the flag, so a note is the one
  // trace of the property.
  EXPECT_TRUE(paged.descriptors.empty());
  EXPECT_TRUE(paged.objects.empty());
  EXPECT_EQ(paged.notes.size(), 1u);
}

// The same key "b:1" is also pushed under ordinal 1, so the expected posting shows that properties
// are kept apart.
TEST(EqualitySidecarBuild, PostingsDecodeThroughTheEqualityReader) {
  // Three nodes share "b:1" (the 3-node posting); every property gets its side-car.
  EqualitySidecarBuild built = build_equality_index_sidecar(
      equality_plan({{"flag", false}, {"n", true}, {"unused", false}},
                    {{0, "b:1", 7}, {0, "b:1", 2}, {0, "b:1", 4}, {0, "b:0", 1}, {1, "b:1", 3}}),
      kSidecarPaths, 0, kTableId, "", legacy_env(std::nullopt));
  // Unlike the unique build, this one also describes a property without rows: "unused" gets a
  // side-car with zero values, so a lookup can learn that the table holds none.
  ASSERT_EQ(built.descriptors.size(), 3u);
  const std::string hex = sst_id_hex(kTableId);
  const auto& flag = built.descriptors[0];
  EXPECT_EQ(flag.path, "sst/level0/" + hex + "-nodes-.eqidx_flag.bin");
  ASSERT_TRUE(flag.paged.has_value());
  EXPECT_EQ(flag.paged->path, "sst/level0/" + hex + "-nodes-.eqidx_flag.pidx");
  EXPECT_EQ(flag.distinct_values, 2u);
  EXPECT_EQ(flag.key_encoding, catalog::EqualityKeyEncoding::ScalarV1);
  EXPECT_TRUE(flag.mixed_type_complete);
  // Carried over from the bool given with the property in the plan: false for "flag", true for
  // "n".
  EXPECT_FALSE(flag.numeric_complete);
  EXPECT_TRUE(built.descriptors[1].numeric_complete);
  EXPECT_EQ(built.descriptors[2].distinct_values, 0u) << "a property no row matched";

  auto objects = objects_by_name(built.objects);
  // Three properties, each with a legacy map and a paged index.
  ASSERT_EQ(objects.size(), 6u);
  const std::string paged = objects[name_of(flag.paged->path)];
  EXPECT_EQ(paged.size(), flag.paged->size_bytes);
  StringRangeSource source(paged);
  const std::vector<std::string> keys{"b:1", "b:0", "b:9"};
  const EqualityPostings postings = EqualityIndexReader::postings(source, "flag", keys);
  // The two checks count different things: entry_count is the number of keys in the index, while
  // the map holds the requested keys that were found. "b:9" is missing and gets no element, not an
  // empty posting.
  EXPECT_EQ(postings.entry_count, 2u);
  ASSERT_EQ(postings.postings.size(), 2u);
  const auto& three = postings.postings.at("b:1");
  ASSERT_EQ(three.size(), 3u) << "one posting of 48 bytes";
  // The ids were pushed as 7, 2, 4 and come back ascending.
  EXPECT_EQ(test_node_number(three[0]), 2u);
  EXPECT_EQ(test_node_number(three[1]), 4u);
  EXPECT_EQ(test_node_number(three[2]), 7u);
  EXPECT_EQ(legacy_entries(objects[name_of(flag.path)], true),
            (std::map<std::string, std::vector<uint64_t>>{{"b:0", {1}}, {"b:1", {2, 4, 7}}}));
  // An empty map is just its zero entry count; legacy_entries also checks that nothing follows
  // those 8 bytes.
  EXPECT_EQ(legacy_entries(objects[name_of(built.descriptors[2].path)], true).size(), 0u);
}

TEST(EqualitySidecarBuild, LongPostingsSpillAndMatchTheShortOnes) {
  // 10,000 ids (160,000 bytes) go through a spool file; the neighbours stay in memory.
  std::vector<Scratch> records{{0, "a", 1}};
  // Node numbers run from 100 to 10099, so the last id of the sorted posting is known in advance.
  for (uint64_t n = 0; n < 10000; ++n) records.push_back({0, "big", 100 + n});
  records.push_back({0, "z", 2});
  EqualitySidecarBuild built =
      build_equality_index_sidecar(equality_plan({{"p", false}}, records), kSidecarPaths, 0,
                                   kTableId, "", legacy_env(std::nullopt));
  auto objects = objects_by_name(built.objects);
  const auto& d = built.descriptors.at(0);
  StringRangeSource source(objects[name_of(d.paged->path)]);
  // The small postings lie on both sides of the large one in key order. Reading "z" correctly
  // shows that what follows the spilled posting is still placed right.
  const std::vector<std::string> keys{"a", "big", "z"};
  const EqualityPostings postings = EqualityIndexReader::postings(source, "p", keys);
  ASSERT_EQ(postings.postings.at("big").size(), 10000u);
  EXPECT_EQ(test_node_number(postings.postings.at("big").back()), 10099u);
  EXPECT_EQ(test_node_number(postings.postings.at("z").at(0)), 2u);
  const auto legacy = legacy_entries(objects[name_of(d.path)], true);
  EXPECT_EQ(legacy.at("big").size(), 10000u);
  EXPECT_EQ(legacy.at("a"), std::vector<uint64_t>{1});
}

// Sets two kinds of excess side by side. A key that is too long costs a property its paged index,
// while a posting that is too long costs it the legacy map as well.
TEST(EqualitySidecarBuild, OversizeKeyAndOversizePosting) {
  const std::string long_key(4063, 'k');
  // The last argument of the builds lowers the posting limit to 48 bytes. The three ids under "v"
  // of ordinal 1 take 3 x 16 = 48 and are refused, so reaching the limit is already too much; the
  // other postings are 16 bytes each.
  const std::vector<Scratch> records{{0, long_key, 1}, {1, "v", 1}, {1, "v", 2},
                                     {1, "v", 3},      {1, "w", 4}, {2, "v", 5}};
  // Legacy maps on: the long key's property keeps its map, flagged.
  EqualitySidecarBuild legacy = build_equality_index_sidecar(
      equality_plan({{"long", false}, {"crowded", false}, {"fine", false}}, records), kSidecarPaths,
      0, kTableId, "", legacy_env(std::nullopt), 48);
  ASSERT_EQ(legacy.descriptors.size(), 2u) << "the over-long posting leaves its property out";
  EXPECT_EQ(legacy.descriptors[0].property, "long");
  EXPECT_FALSE(legacy.descriptors[0].paged.has_value());
  EXPECT_TRUE(legacy.descriptors[0].paged_build_unsupported);
  EXPECT_EQ(legacy.descriptors[1].property, "fine");
  // The long key leaves no note here, since its descriptor survives and carries the flag.
  ASSERT_EQ(legacy.notes.size(), 1u);
  EXPECT_EQ(legacy.notes[0],
            "equality side-car of crowded left out: one equality posting exceeds the 4 GiB "
            "PagedV2 wire limit");

  // Legacy maps off: the long key's property gets nothing.
  EqualitySidecarBuild paged = build_equality_index_sidecar(
      equality_plan({{"long", false}, {"crowded", false}, {"fine", false}}, records), kSidecarPaths,
      0, kTableId, "", legacy_env("0"), 48);
  ASSERT_EQ(paged.descriptors.size(), 1u);
  EXPECT_EQ(paged.descriptors[0].property, "fine");
  EXPECT_EQ(paged.descriptors[0].format, catalog::SidecarFormat::PagedV1);
  // One note for the long key, which now has no descriptor to be flagged on, and one for the
  // crowded posting.
  EXPECT_EQ(paged.notes.size(), 2u);
}

// Covers the naming of composite objects, the separation of definitions by property order, and a
// definition whose key does not fit the paged form.
TEST(CompositeSidecarBuild, TagsPostingsAndOverflow) {
  const std::string name48(47, 'a');  // two of them joined: 47 + 1 + 47 = 95 bytes
  // The third and fourth definitions sit on the two sides of the name limit: 47 + 1 + 48 = 96
  // bytes are used as they are, 47 + 1 + 49 = 97 are replaced by a hash.
  const std::vector<std::vector<std::string>> definitions{
      {"city", "zip"}, {"zip", "city"}, {name48, name48 + "b"}, {name48, name48 + "bc"}, {"x"}};
  CompositeSidecarPlan plan{definitions, ExternalPairSorter(1 << 20)};
  // The key "k1" goes to both orders of city and zip with different nodes, so a mix-up between the
  // definitions would show in the posting. The 4063-byte key belongs to the last definition.
  push_all(plan.sorter, {{0, "k1", 3}, {0, "k1", 1}, {1, "k1", 2}, {4, std::string(4063, 'q'), 1}});
  CompositeSidecarBuild built = build_composite_index_sidecar(
      std::move(plan), kSidecarPaths, 0, kTableId, "", legacy_env(std::nullopt));
  ASSERT_EQ(built.descriptors.size(), 5u);
  const std::string hex = sst_id_hex(kTableId);
  EXPECT_EQ(built.descriptors[0].path, "sst/level0/" + hex + "-nodes-.eqtix_city+zip.pidx");
  EXPECT_EQ(built.descriptors[1].path, "sst/level0/" + hex + "-nodes-.eqtix_zip+city.pidx");
  const std::string joined96 = name48 + "+" + name48 + "b";
  ASSERT_EQ(joined96.size(), 96u);
  EXPECT_EQ(built.descriptors[2].path, "sst/level0/" + hex + "-nodes-.eqtix_" + joined96 + ".pidx");
  EXPECT_EQ(built.descriptors[3].path, fmt::format("sst/level0/{}-nodes-.eqtix_{:016x}.pidx", hex,
                                                   core::xxh3_64(name48 + "+" + name48 + "bc")))
      << "97 bytes: the hash";
  EXPECT_EQ(built.descriptors[2].distinct_values, 0u);
  // The overflowing definition keeps its place in the list, with an empty path and no object.
  // select_composite_sidecars passes over descriptors without a path.
  const auto& overflow = built.descriptors[4];
  EXPECT_TRUE(overflow.path.empty());
  EXPECT_EQ(overflow.size_bytes, 0u);
  EXPECT_TRUE(overflow.paged_build_unsupported);
  // One object for each definition except the overflowing one. Composite side-cars have no legacy
  // map, even with the limit unset.
  EXPECT_EQ(built.objects.size(), 4u);

  auto objects = objects_by_name(built.objects);
  const auto& d = built.descriptors[0];
  EXPECT_EQ(d.properties, (std::vector<std::string>{"city", "zip"}));
  EXPECT_EQ(d.key_encoding, catalog::CompositeKeyEncoding::TupleV1);
  EXPECT_EQ(d.format, catalog::SidecarFormat::PagedV1);
  EXPECT_TRUE(d.mixed_type_complete);
  EXPECT_EQ(d.distinct_values, 1u);
  const auto found = lookup(objects[name_of(d.path)], PagedIndexKind::Equality, {"k1"});
  // Node 2 is absent because it was pushed for the reverse order of the properties.
  EXPECT_EQ(numbers(found.at("k1")), (std::vector<uint64_t>{1, 3}));
}

TEST(SidecarBuilds, EntriesLeftOutByTheirPushesGetANoteAndNoObject) {
  UniqueSidecarPlan unique =
      unique_plan({{"L", 0, "p"}, {"L", 0, "q"}}, {{0, "a", 1}, {1, "b", 1}});
  // Marks position 0 with a reason although the sorter still holds a record for it. The build has
  // to pass over that record and still reach "q" at position 1.
  unique.left_out.emplace(0, "too long");
  UniqueSidecarBuild u =
      build_unique_index_sidecar(std::move(unique), kSidecarPaths, 0, kTableId, legacy_env("0"));
  ASSERT_EQ(u.descriptors.size(), 1u);
  EXPECT_EQ(u.descriptors[0].property, "q");
  EXPECT_EQ(u.notes, std::vector<std::string>{"unique side-car of L.p left out: too long"});

  EqualitySidecarPlan equality = equality_plan({{"p", false}, {"q", false}}, {{0, "a", 1}});
  // Without this mark "q" would get an empty side-car, since it has no records; being left out
  // takes precedence.
  equality.left_out.emplace(1, "too long");
  EqualitySidecarBuild e = build_equality_index_sidecar(std::move(equality), kSidecarPaths, 0,
                                                        kTableId, "", legacy_env("0"));
  ASSERT_EQ(e.descriptors.size(), 1u);
  EXPECT_EQ(e.objects.size(), 1u);
  EXPECT_EQ(e.notes, std::vector<std::string>{"equality side-car of q left out: too long"});

  CompositeSidecarPlan composite{{{"p", "q"}}, ExternalPairSorter(1 << 20)};
  composite.left_out.emplace(0, "too long");
  CompositeSidecarBuild c = build_composite_index_sidecar(std::move(composite), kSidecarPaths, 0,
                                                          kTableId, "", legacy_env("0"));
  EXPECT_TRUE(c.descriptors.empty());
  EXPECT_TRUE(c.objects.empty());
  EXPECT_EQ(c.notes, std::vector<std::string>{"composite side-car of (p, q) left out: too long"});
}

// The first position past the end is the one tested: 1 for a plan with one entry, 0 for an empty
// plan. Accepting it would index beyond the plan's list.
TEST(SidecarBuilds, OrdinalsBeyondThePlanAreRefused) {
  EXPECT_THROW_MESSAGE(
      build_unique_index_sidecar(unique_plan({{"L", 0, "p"}}, {{1, "x", 1}}), kSidecarPaths, 0,
                                 kTableId, legacy_env("0")),
      StorageError, "invariant violation: unique-index scratch property ordinal is out of range");
  EXPECT_THROW_MESSAGE(
      build_equality_index_sidecar(equality_plan({}, {{0, "x", 1}}), kSidecarPaths, 0, kTableId, "",
                                   legacy_env("0")),
      StorageError, "invariant violation: equality-index scratch property ordinal is out of range");
  CompositeSidecarPlan plan{{}, ExternalPairSorter(1 << 20)};
  push_all(plan.sorter, {{0, "x", 1}});
  EXPECT_THROW_MESSAGE(build_composite_index_sidecar(std::move(plan), kSidecarPaths, 0, kTableId,
                                                     "", legacy_env("0")),
                       StorageError,
                       "invariant violation: composite-index scratch ordinal is out of range");
}

}  // namespace
}  // namespace zelkra::storage
